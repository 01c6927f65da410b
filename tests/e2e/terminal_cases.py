"""The Linux dialog asked on a terminal, case by case.

Each case runs the real unpacker without an archive and without a desktop,
its standard input, output and error all on a pseudo-terminal that the test
opens, as in a terminal window.  The test waits for each prompt, types the
answer as a person would (the terminal echoes it; Ctrl-D is the end of
input) and at the end compares everything the terminal showed, byte for
byte with CR LF read as LF, and the folder afterwards.

Fields of a case:
  archive   KDAT description of data/pak0.dat beneath the case's folder
  setup     further paths made before the run: None for a folder, bytes for
            a file
  answers   what is typed at each prompt, in order
  screen    what the terminal shows after the banner; {dir} is the folder
            the program starts in (the case's data/), {S} the separator
  tree      what the run leaves beyond the archive and the setup
"""

PROMPT = "File (empty to cancel): "
ASK = "Load .dat\n  Kestovar DAT Files (*.dat)\n  All Files<bad idea>(*.*)\n" + PROMPT
NOT_FOUND = "{dir}/%s\nFile not found. Check the name and try again.\n" + PROMPT
EOF = "\x04"
LOADED = "Loading File {dir}/pak0.dat ...\n\nWriting File #0 pak0/a.txt ...\n"
NOT_CHOSEN = "ERROR : No archive chosen, nothing extracted\n"
ARCHIVE = {"entries": [{"name": "a.txt", "text": "hello"}]}
EXTRACTED = {"data/pak0/": None, "data/pak0/a.txt": b"hello"}
LONG = "x" * 600

CASES = [
    # A name that names no file is refused and asked for again; the archive
    # named next, relative to the current folder, is extracted.
    {"name": "no_such_file_then_chosen", "answers": ["nowhere.dat\n", "pak0.dat\n"],
     "screen": ASK + "nowhere.dat\n" + NOT_FOUND % "nowhere.dat" + "pak0.dat\n" + LOADED,
     "tree": EXTRACTED},
    # A folder is no file; Ctrl-D at the prompt then cancels.
    {"name": "folder_then_end_of_input", "setup": {"data/maps/": None}, "answers": ["maps\n", EOF],
     "screen": ASK + "maps\n" + NOT_FOUND % "maps" + "\n" + NOT_CHOSEN, "tree": {}},
    # Ctrl-D straight away: the end of input is the cancel button.
    {"name": "end_of_input", "answers": [EOF], "screen": ASK + "\n" + NOT_CHOSEN, "tree": {}},
    # An empty answer cancels too.
    {"name": "empty_answer", "answers": ["\n"], "screen": ASK + "\n" + NOT_CHOSEN, "tree": {}},
    # A line longer than a path can be is dropped whole, not cut into a name.
    {"name": "answer_too_long", "answers": [LONG + "\n", "pak0.dat\n"],
     "screen": ASK + LONG + "\nThat path is longer than 511 characters.\n" + PROMPT + "pak0.dat\n" + LOADED,
     "tree": EXTRACTED},
]
