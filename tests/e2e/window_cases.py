"""A Windows console program started by a double-click, case by case.

Started from Explorer, a console program is the only process on a console
window of its own, which closes the moment the program ends.  Under Wine a
program whose standard input and output are a terminal gets such a console
of its own; started through cmd it shares cmd's, as from a prompt.

Each case runs unpacker.exe or kdat.exe on a pseudo-terminal, in one of
three ways:
  alone       the program alone on its console, as from a double-click
  prompt      through `cmd /c`, as typed at a prompt or run by a script
  redirected  alone on its console, its standard output going to a file

Fields of a case:
  program   "unpacker" or "kdat"
  args      its arguments; the case's folder holds pak0.dat, one entry
  start     one of the three ways above
  waits     whether the program must end with PROMPT and wait for Enter
  screen    what it shows (or writes to its file: both its outputs go
            there) before that; {dir} is
            the case's folder as Windows names it
  status    its exit status
"""

from run_unpacker import BANNER

PROMPT = "Press Enter to close this window."

EXTRACTED = BANNER + "Loading File {dir}\\pak0.dat ...\n\nWriting File #0 pak0\\a.txt ...\n"
NOT_FOUND = (BANNER + "Loading File {dir}\\nowhere.dat ...\n\n"
             "ERROR : Unable to Open Specified File {dir}\\nowhere.dat\n")
# Without a display the open-file dialog fails, which is its cancel button.
NOT_CHOSEN = BANNER + "ERROR : No archive chosen, nothing extracted\n"
KDAT_NO_COMMAND = ("kdat: a command is needed: list, test, extract, pack, update, delete, diff, cat, sum, merge, "
                   "conflicts, which, patch, mount, unmount, register, unregister, help\n"
                   "Run 'kdat --help' for what each does.\n")
# Double-clicked, kdat has nowhere to be typed to: it says what it is, its
# commands and how to open a prompt in its folder.
KDAT_HOW_TO_USE = ("kdat is a command-line tool: it does nothing on its own, but is run from a\n"
                   "command prompt, with a command and an archive, e.g.  kdat list pak0.dat\n\n"
                   "Its commands: list, test, extract, pack, update, delete, diff, cat, sum,\n"
                   "  merge, conflicts, which, patch, mount, unmount, register, unregister\n\n"
                   "To open a prompt in this folder: in Explorer's window of the folder that holds\n"
                   "kdat.exe, click the address bar, type cmd and press Enter.  Then type\n"
                   "  kdat help\n"
                   "for the whole usage, or  kdat help COMMAND  for one command's.\n\n")
KDAT_LIST = ("  index         size       packed  ratio  name\n"
             "      0            5       stored     0%  a.txt\n"
             "                   5            5     0%  1 entry\n")

CASES = [
    # A double-click on the program: its last line stays until Enter.
    {"name": "extracted_alone", "program": "unpacker", "args": ["pak0.dat"], "start": "alone",
     "waits": True, "screen": EXTRACTED, "status": 0},
    # The line most worth reading: what went wrong.
    {"name": "error_alone", "program": "unpacker", "args": ["nowhere.dat"], "start": "alone",
     "waits": True, "screen": NOT_FOUND, "status": 0},
    {"name": "no_archive_chosen_alone", "program": "unpacker", "args": [], "start": "alone",
     "waits": True, "screen": NOT_CHOSEN, "status": 0},
    # From a prompt or a script the window stays anyway: nothing changes.
    {"name": "extracted_from_a_prompt", "program": "unpacker", "args": ["pak0.dat"],
     "start": "prompt", "waits": False, "screen": EXTRACTED, "status": 0},
    {"name": "error_from_a_prompt", "program": "unpacker", "args": ["nowhere.dat"],
     "start": "prompt", "waits": False, "screen": NOT_FOUND, "status": 0},
    # Output to a file: no one reads a prompt there.
    {"name": "extracted_redirected", "program": "unpacker", "args": ["pak0.dat"],
     "start": "redirected", "waits": False, "screen": EXTRACTED, "status": 0},
    # kdat double-clicked has no arguments: its usage stays until read.
    {"name": "kdat_no_arguments_alone", "program": "kdat", "args": [], "start": "alone",
     "waits": True, "screen": KDAT_HOW_TO_USE, "status": 0},
    {"name": "kdat_no_arguments_from_a_prompt", "program": "kdat", "args": [], "start": "prompt",
     "waits": False, "screen": KDAT_NO_COMMAND, "status": 2},
    {"name": "kdat_no_arguments_redirected", "program": "kdat", "args": [], "start": "redirected",
     "waits": False, "screen": KDAT_NO_COMMAND, "status": 2},
    # With a command it was typed somewhere that stays open.
    {"name": "kdat_command_alone", "program": "kdat", "args": ["list", "pak0.dat"],
     "start": "alone", "waits": False, "screen": KDAT_LIST, "status": 0},
]
