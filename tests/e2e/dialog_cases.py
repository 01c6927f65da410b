"""The open-file dialog driven as a person drives it, case by case.

Each case starts the real program without an archive (unpacker) or with the
game's record missing (preflight) on a virtual display of its own, waits
for the dialog by its title, works it with the keyboard and then compares
what the program printed, what it left on disk or in the registry, and
whether the installer ran and where.  Under Wine the dialog is Windows' own
(GetOpenFileNameA); natively it is the desktop's chooser, zenity.

Fields of a case:
  program   "unpacker" or "preflight"
  only      "wine" or "native" when the case belongs to one build
  files     paths made beneath the case's folder before the run: a KDAT
            description (dict) for an archive, bytes for any other file
  cwd       the folder the program starts in, relative to the case's folder
            (unpacker; preflight starts in a folder of its own)
  steps     what the person does, in order:
              ("filters",)    looks at the filter list: a screenshot of it
                              is saved under the build folder, and natively
                              the chooser's command is checked
              ("refuse", P)   types the name P and confirms: the dialog
                              refuses it and stays open
              ("choose", P)   types the name P and confirms: the dialog
                              closes on it
              ("cancel",)     presses Escape
            P is a path beneath the case's folder, "/" separated; it is
            typed in full (Z:\\... under Wine), since Wine's dialog opens in
            the folder it last showed.
  out       what is printed after the banner; {P} stands for the path P as
            the program names it, {S} for the separator
  tree      (unpacker) what the run leaves beyond the files: bytes for a
            file, None for a folder
  repaired  (preflight) the game's program whose path and folder the record
            must hold afterwards; None: the record stays missing
"""

import preflight_cases as pc

HELLO = b"hello"
ARCHIVE = {"entries": [{"name": "maps\\gate.bsp", "text": "hello"},
                       {"name": "scripts\\intro.ks", "text": "wait(2)\n" * 50, "zlib": 6}]}
PAK = "My Mods/pak0.dat"
GAME = "Program Files/Halcyra Games/Kestovar/Kestovar.exe"


def loading(p):
    return "Loading File {%s} ...\n\n" % p


def written(i, name, compressed=False):
    return "Writing %sFile #%d pak0{S}%s ...\n" % ("Compressed " if compressed else "", i,
                                                 name.replace("\\", "{S}"))


EXTRACTED = (loading(PAK) + written(0, "maps\\gate.bsp") + written(1, "scripts\\intro.ks", True))
EXTRACTED_TREE = {"My Mods/pak0/": None, "My Mods/pak0/maps/": None, "My Mods/pak0/maps/gate.bsp": HELLO,
                  "My Mods/pak0/scripts/": None, "My Mods/pak0/scripts/intro.ks": b"wait(2)\n" * 50}
NOT_CHOSEN = "ERROR : No archive chosen, nothing extracted\n"

CASES = [
    # Started without an archive: the dialog asks, the archive chosen in a
    # folder with a blank in its name is extracted beside it.
    {"name": "unpacker_chosen", "program": "unpacker", "files": {PAK: ARCHIVE},
     "steps": [("filters",), ("choose", PAK)], "out": EXTRACTED, "tree": EXTRACTED_TREE},
    # Escape: nothing is chosen, nothing made.
    {"name": "unpacker_cancelled", "program": "unpacker", "files": {PAK: ARCHIVE},
     "steps": [("cancel",)], "out": NOT_CHOSEN, "tree": {}},
    # Only an existing file in an existing folder can be chosen: a missing
    # file and a missing folder are refused by the dialog, which stays open
    # for the name that exists.
    {"name": "unpacker_missing_names_refused", "program": "unpacker", "files": {PAK: ARCHIVE},
     "steps": [("refuse", "My Mods/pak9.dat"), ("refuse", "No Such Folder/pak0.dat"), ("choose", PAK)],
     "out": EXTRACTED, "tree": EXTRACTED_TREE},
    # The record missing: the game's program is chosen in a folder with
    # blanks, the record written, the folder printed, and the installer
    # started in that folder.
    {"name": "preflight_chosen", "program": "preflight", "files": {GAME: b"the game\n"},
     "steps": [("filters",), ("choose", GAME)],
     "out": pc.MISSING + pc.ADDED + pc.FOUND + pc.RAN, "repaired": GAME},
    {"name": "preflight_cancelled", "program": "preflight", "files": {GAME: b"the game\n"},
     "steps": [("cancel",)], "out": pc.MISSING + pc.CANCELLED, "repaired": None},
]

TITLES = {"unpacker": "Load .dat", "preflight": "Select location and filename of Kestovar."}

# The chooser's command on Linux, as the filter lists become its filters.
ZENITY_FILTERS = {
    "unpacker": ["--file-filter=Kestovar DAT Files (*.dat) | *.[dD][aA][tT]",
                 "--file-filter=All Files<bad idea>(*.*) | *"],
    "preflight": ["--file-filter=Executables (*.exe) | *.[eE][xX][eE]",
                  "--file-filter=All Files<bad idea>(*.*) | *"],
}
