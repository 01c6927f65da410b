"""What aftercare must start and print, case by case.

Each case runs the real program from a folder of its own, beside the
"explorer" double unless the case says otherwise, and compares standard
output byte for byte (the double's two lines show that the closing line
came after the child had ended), what the child was started with, and that
the case's folder is left as it was.

Fields of a case:
  args     the command line after the program; {root} is the root of a
           drive ("D:\\" or "/"), {S} the separator, ("long", n) a folder of
           exactly n characters ending in the separator
  page     the page's path that the child must be given, as a template;
           None: no child may start
  opener   (native) no "explorer" anywhere, and the desktop's opener
           (the xdg-open double) alone on PATH; "none": not that either
  out      what aftercare prints around the child's lines
  only     "native" or "wine"
"""

CLOSING = "Cleaning up installation files\n"
CHILD = "[explorer started]\n[explorer ended]\n"
PAGE = "docs{S}Lumivaneframe.html"

CASES = [
    {"name": "folder_with_separator", "args": ["{root}Suite{S}"],
     "page": "{root}Suite{S}" + PAGE, "out": CHILD + CLOSING},
    # nothing is put between the folder and the page
    {"name": "folder_without_separator", "args": ["{root}Suite"],
     "page": "{root}Suite" + PAGE, "out": CHILD + CLOSING},
    # no quotes are added around a folder with spaces
    {"name": "folder_with_spaces", "args": ["{root}Lumivane Suite{S}"],
     "page": "{root}Lumivane Suite{S}" + PAGE, "out": CHILD + CLOSING},
    {"name": "further_arguments", "args": ["{root}Suite{S}", "{root}Other{S}", "--quiet"],
     "page": "{root}Suite{S}" + PAGE, "out": CHILD + CLOSING},
    # 479 characters fill the command line's 512 bytes exactly
    {"name": "folder_of_479", "args": [("long", 479)],
     "page": ("long", 479), "out": CHILD + CLOSING},
    # one more would not fit: said, and nothing started
    {"name": "folder_of_480", "args": [("long", 480)], "page": None,
     "out": "Installation folder longer than 479 characters: the documentation was not opened.\n"
            + CLOSING},
    {"name": "no_folder", "args": [], "page": None,
     "out": "No installation folder given: the documentation was not opened.\n" + CLOSING},
    # no explorer: the desktop's opener gets the page's path as one argument
    {"name": "opener_without_explorer", "only": "native", "opener": "xdg-open",
     "args": ["{root}Lumivane Suite{S}"], "page": "{root}Lumivane Suite{S}" + PAGE,
     "out": "[xdg-open started]\n[xdg-open ended]\n" + CLOSING},
    # nothing to open the page with: the closing line all the same
    {"name": "nothing_to_open_with", "only": "native", "opener": "none",
     "args": ["{root}Suite{S}"], "page": None, "out": CLOSING},
]
