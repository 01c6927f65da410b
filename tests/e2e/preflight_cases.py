"""What preflight must print, leave in the registry and start, case by case.

Each case sets up the registry (the Linux store's file natively, Wine's
registry in its 32-bit view under Wine), runs the real program from a
folder of its own, beside the "Installer.exe" double when the case has an
installer, and compares standard output after the banner byte for byte,
the registry afterwards, and whether the installer ran and where.

Fields of a case:
  record     the game's key before the run: None for no key, {} for the key
             alone, else {value name: folder}, each folder a template (below)
             stored as a REG_EXPAND_SZ string with its NUL
  choose     (native) the game's program, made beneath the case's folder and
             typed into the terminal dialog; without it the dialog is
             cancelled (under Wine there is no display: the dialog fails)
  unwritable (native) the store lies where nothing can be written
  store      (native) what lies at the store's path, if not a store file
             made from record: "relative" (that file, named to preflight
             relative to the folder it starts in), "fifo" (a FIFO), "link"
             (a symbolic link to such a file elsewhere), "text" (a text
             file holding the record as earlier versions wrote it)
  installer  whether the "Installer.exe" double lies beside the program
  out        the text after the banner
  after      the registry afterwards: "same" (as before the run), or the
             four values of a repair, "repaired"
  ran_in     None: the installer must not run; "start": it runs in the
             folder preflight was started in; "game": in the game's folder
  only       "native" or "wine"

Templates: in a record's folders {root} is the root of a drive ("C:\\" or
"/"), {S} the separator, and ("long", n) a folder of exactly n characters;
in out, {folder} is the game's folder as stored.
"""

CONTACT = "maintainers@lumivane.example"

MISSING = ("Kestovar registry keys not found!\n"
           "Registry modification required for Lumivane to work\n")
CANCELLED = ("You are missing the Kestovar Registry Entries.\n"
             "The installation and operation of Lumivane require these keys to be present.\n"
             "Please install Kestovar, and/or retry the Lumivane installation again.\n")
ADDED = "Kestovar Regitry Keys added.\nContinueing with installation.\n"
FOUND = "\nFound Registry Keys.\nKestovar Installation located at: {folder}\n\nInstalling Lumivane.\n"
RAN = "[Installer.exe started]\n[Installer.exe ended]\n"
NOT_FOUND = ("Kestovar registry key: \"SOFTWARE\\Halcyra\\Kestovar\" notfound!\n"
             "Please report a bug to " + CONTACT)
WRITES_FAILED = ("Could not create the registry key."
                 "Could not set the event message file.Could not set the event message file."
                 "Could not set the supported types.Could not set the supported types.")

GAME = "{root}Games{S}Kestovar{S}"

CASES = [
    # The record is there: no dialog, the folder, the installer in the
    # folder preflight was started in.
    {"name": "record_present", "record": {"SourcePath": GAME, "Executable": GAME + "Kestovar.exe"},
     "installer": True, "out": FOUND + RAN, "after": "same", "ran_in": "start"},
    # The record is missing and the game's program is chosen in a folder
    # with spaces: the whole folder is stored and printed, and the installer
    # starts in it.
    {"name": "missing_chosen", "only": "native", "record": None,
     "choose": "Program Files/Halcyra Games/Kestovar/Kestovar.exe",
     "installer": True, "out": MISSING + ADDED + FOUND + RAN, "after": "repaired", "ran_in": "game"},
    # The dialog cancelled (under Wine: no display, the dialog fails).
    {"name": "missing_cancelled", "record": None, "installer": True,
     "out": MISSING + CANCELLED, "after": "same", "ran_in": None},
    # The key without "SourcePath" is not repaired and no dialog is offered.
    {"name": "key_without_sourcepath", "record": {}, "installer": True,
     "out": NOT_FOUND, "after": "same", "ran_in": None},
    {"name": "key_with_other_values_only", "record": {"Executable": GAME + "Kestovar.exe"},
     "installer": True, "out": NOT_FOUND, "after": "same", "ran_in": None},
    # 511 characters and the NUL fill the 512 bytes exactly: accepted.
    {"name": "sourcepath_512_bytes", "record": {"SourcePath": ("long", 511)}, "installer": True,
     "out": FOUND + RAN, "after": "same", "ran_in": "start"},
    # One byte more does not fit.
    {"name": "sourcepath_513_bytes", "record": {"SourcePath": ("long", 512)}, "installer": True,
     "out": NOT_FOUND, "after": "same", "ran_in": None},
    # Per-cent signs in the folder are data, printed as they are.
    {"name": "percent_in_folder", "record": {"SourcePath": "{root}Games{S}100% %s%n%d{S}"},
     "installer": True, "out": FOUND + RAN, "after": "same", "ran_in": "start"},
    # No installer to be found: the run ends quietly after its last line.
    {"name": "no_installer", "record": {"SourcePath": GAME}, "installer": False,
     "out": FOUND, "after": "same", "ran_in": None},
    # A repair where the hive cannot be written: every message, then the
    # read that fails, and no installer.
    {"name": "repair_unwritable", "only": "native", "record": None, "unwritable": True,
     "choose": "Games/Kestovar/Kestovar.exe", "installer": True,
     "out": MISSING + WRITES_FAILED + ADDED + "Couldnt open key\n" + NOT_FOUND,
     "after": "same", "ran_in": None},
    # A relative store is taken from the folder preflight was started in,
    # also for the writes, which come after the change into the game's
    # folder.
    {"name": "store_relative", "only": "native", "store": "relative", "record": None,
     "choose": "Games/Kestovar/Kestovar.exe", "installer": True,
     "out": MISSING + ADDED + FOUND + RAN, "after": "repaired", "ran_in": "game"},
    # What is not a store file is neither read nor written, nor waited on,
    # and stays as it was: the run goes as where nothing can be written.
    # A link is not followed, even to a store that holds the record.
    {"name": "store_fifo", "only": "native", "store": "fifo", "record": None,
     "choose": "Games/Kestovar/Kestovar.exe", "installer": True,
     "out": MISSING + WRITES_FAILED + ADDED + "Couldnt open key\n" + NOT_FOUND,
     "after": "same", "ran_in": None},
    {"name": "store_link", "only": "native", "store": "link", "record": {"SourcePath": GAME},
     "choose": "Games/Kestovar/Kestovar.exe", "installer": True,
     "out": MISSING + WRITES_FAILED + ADDED + "Couldnt open key\n" + NOT_FOUND,
     "after": "same", "ran_in": None},
    {"name": "store_text", "only": "native", "store": "text", "record": None,
     "choose": "Games/Kestovar/Kestovar.exe", "installer": True,
     "out": MISSING + WRITES_FAILED + ADDED + "Couldnt open key\n" + NOT_FOUND,
     "after": "same", "ran_in": None},
]
