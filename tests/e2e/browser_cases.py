"""kdatview.exe, the archive browser, case by case: the window opened under
Wine on a virtual display of the case's own, its controls read by
read_controls.exe (tests/browser/) from another process, as a user sees
them, never from a log of what the program put there.

Fields of a case:
  archive   the description (tools/kdat.py) of the archive the case's folder
            holds as NAME.dat; "sample" is examples/sample.json
  file      the archive's file name (default sample.dat)
  filter    text typed into the filter box before the window is read; the
            list then shows every entry whose name a pattern chooses
  keys      keys pressed after the filter is typed
  preview   the text the preview must show, CR LF line ends, once the keys
            have chosen a line; {"hex_of": NAME}: the hex form of that
            entry's first 64 KiB (of the sample, or of the case's archive)
  preview_has  pieces the preview's text must hold
  image     the preview shows a picture in the preview's place:
            {"size": [W, H]} its size, or "fit": as large as the place
            allows (less a margin of 4 pixels a side) with the shape of
            "of": [W, H]; "pixel": [R, G, B] at its middle ("near": how far
            each may be off, for a lossy JPEG)
  sort      the columns clicked, in turn, before the window is read (each
            a column's number; a second click on one sorts it downwards)
  want_rows the names the list shows in the top folder, in order, where a
            filter or a sort is given
  extract   "all" or "selection" (the lines chosen by select_keys): the
            extraction through the keys alone, into the archive's folder
            (where the folder dialog opens); the folder must then hold
            what kdat.exe extract makes of the archive (with patterns,
            for a selection)
  cancel    with extract "all": Esc pressed once the progress bar has
            moved; the status bar must then say the extraction was
            cancelled after N of the entries, N fewer than all, and the
            folder hold what kdat extract interrupted leaves: the files of
            the first N entries in the order it writes them, each whole,
            their folders, and nothing else (no temporary file)
  open      {"keys": what chooses the line and opens it, "type": an
             extension the case hands to the tests' opener (opener.exe,
             tests/doubles) in the user's classes, "want": the entry}: the
            opener must be started on a copy of the entry under its own
            name, beneath the temporary folder, with its bytes; with
            "message_has" in place of "type", no program has the type and
            the message box must hold each piece
  drag      {"select_keys", "items": the names of the lines chosen, as
             paths of the archive}: the lines dragged with the mouse from
            the focused one onto a window of read_controls.exe that takes
            dropped files; it must be handed one path for each line, named
            as the line, beneath the temporary folder, holding what kdat
            extract makes of it (a file's bytes, a folder's whole tree)
  verb      "--extract-here" or "--test": the window started as Explorer's
            verbs start it, kdatview.exe VERB ARCHIVE; the message at the
            end must hold each of "says" ({HERE}: the archive's folder), and
            after --extract-here the folder named after the archive beside
            it must hold what kdat.exe extract makes without -C
  drop      {"onto": a folder of the tree as read_controls names it,
             "files": {name: bytes}}: the files dropped there
            (WM_DROPFILES); the archive must then be what kdat.exe update
            makes of it and the same files under that folder's levels --
            or, where kdat update refuses, unchanged, with a message
            holding each of "message_has"
  status_said  the status bar's second part after the case's action
  delete    {"select_keys", "question": a piece of the confirmation,
             "patterns"}: the lines chosen deleted with the Delete key and
            Enter on the question; the archive must then be what kdat.exe
            delete makes of it with the patterns
  test      Ctrl+T: the message box that follows must hold each of these
  settings  {"before": values put under HKCU\\Software\\Lumivane\\Archive
             Browser first, "shown": what read_controls --geometry must
             give, "kept": the values there once the window is closed}
            (the case ends there); without "before" the key is removed
  shot      a screenshot of the display goes to the shots folder under
            this name

What the window must show is worked out by the runner from the archive's
own bytes, by its own reading of the directory: the title, every folder of
the names in the tree, each folder's subfolders and entries in the list
(folders first, then by name without regard to case), and the status bar.
"""

import struct
import zlib

# an entry whose data lie past the end of the archive: opened, but kdat
# update refuses to copy it, and test names it
PAST_END = {"entries": [{"name": "maps\\a.txt", "text": "aaaa"},
                        {"name": "maps\\b.txt", "text": "bbbb", "data_offset": 100000}]}
# a compressed entry whose stream is broken
BROKEN = {"entries": [{"name": "ok.txt", "text": "fine"},
                      {"name": "maps\\bad.map", "text": "x" * 400, "zlib": 6, "stream_cut": 4}]}


# ---- small pictures, written here byte by byte ------------------------------

def png(width, height, rgba):
    """A PNG, 8-bit RGBA: rgba(x, y) gives each pixel."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"".join(bytes(rgba(x, y)) for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def bmp(width, height, rgb):
    """A BMP of one colour, 24-bit, rows padded to four bytes."""
    row = bytes((rgb[2], rgb[1], rgb[0])) * width
    row += b"\0" * (-len(row) % 4)
    pixels = row * height
    return (b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0) + pixels)


def gif(width, height, rgb):
    """A GIF of one colour: a palette of two, each pixel an LZW code of
    its own (a clear code before every second pixel keeps the codes at 3
    bits)."""
    codes = []
    for k in range(width * height):
        if k % 2 == 0:
            codes.append(4)  # clear
        codes.append(0)
    codes.append(5)  # end
    data, bits, n = bytearray(), 0, 0
    for c in codes:
        bits |= c << n
        n += 3
        while n >= 8:
            data.append(bits & 0xFF)
            bits >>= 8
            n -= 8
    if n:
        data.append(bits)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + bytes(data[i:i + 255]) for i in range(0, len(data), 255))
    return (b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0) + bytes(rgb) + b"\0\0\0" +
            b"," + struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x02" + blocks + b"\0;")


# 16 x 16 of rgb(200, 100, 50), as ImageMagick writes it at quality 90
JPEG = bytes.fromhex(
    "ffd8ffe000104a46494600010100000100010000ffdb0043000302020302020303030304030304050805050404050a07"
    "0706080c0a0c0c0b0a0b0b0d0e12100d0e110e0b0b1016101113141515150c0f171816141812141514ffdb0043010304"
    "0405040509050509140d0b0d141414141414141414141414141414141414141414141414141414141414141414141414"
    "1414141414141414141414141414ffc00011080010001003011100021101031101ffc400150001010000000000000000"
    "0000000000000004ffc40014100100000000000000000000000000000000ffc400160101010100000000000000000000"
    "000000000708ffc40014110100000000000000000000000000000000ffda000c03010002110311003f00910f69000001"
    "ffd9")

# red across, green down: the middle's colour says the rows and columns are
# where they belong
def sunset(x, y):
    return (255 * x // 119, 255 * y // 79, 160, 255)


SUNSET_PNG = png(120, 80, sunset)
GREEN_GIF = gif(20, 10, (0, 160, 0))
PICTURES = {"entries": [
    {"name": "pics\\sunset.png", "hex": SUNSET_PNG.hex(), "zlib": 6},
    {"name": "pics\\wide.bmp", "hex": bmp(1600, 40, (0, 0, 255)).hex(), "zlib": 6},
    {"name": "pics\\green.gif", "hex": GREEN_GIF.hex()},
    {"name": "pics\\brown.jpg", "hex": JPEG.hex()},
    # a PNG's first bytes, then nothing a decoder can read
    {"name": "pics\\broken.png", "hex": (b"\x89PNG\r\n\x1a\n" + b"not a picture").hex()},
]}

# files to open with their programs: one of a type the case gives a
# program, one of a type none has
OPENED = {"entries": [{"name": "docs\\notes\\read me.kdvopen", "repeat": ["open me\n", 300], "zlib": 6},
                      {"name": "docs\\plain.kdvnone", "text": "no program\n"}]}

# many small entries: an extraction still under way when Esc is pressed
MANY = {"entries": [{"name": "f%03d\\e%05d.txt" % (i // 200, i), "repeat": ["entry %d " % i, 40], "zlib": 6}
                    for i in range(30000)]}

CASES = [
    {"name": "sample_shown", "archive": "sample", "shot": "kdatview-sample"},
    {"name": "nested_and_case_folded",
     # one folder though spelt twice, a run of backslashes one separator,
     # a leading one belonging to no level; an empty entry's ratio is "-"
     "archive": {"entries": [
         {"name": "Maps\\a.map", "text": "a" * 300, "zlib": 9},
         {"name": "maps\\\\deep\\b.txt", "text": "b"},
         {"name": "\\top.txt", "text": ""},
         {"name": "maps\\Deep\\c.txt", "text": "c" * 50}]},
     "file": "mixed.dat"},
    {"name": "extract_all_by_keyboard", "archive": "sample", "extract": "all"},
    # the first two lines of the top folder, two folders: all beneath them
    {"name": "extract_selection_by_keyboard", "archive": "sample", "extract": "selection",
     "select_keys": ["Home", "shift+Down"], "patterns": ["maps", "scripts"]},
    {"name": "extract_cancelled_by_escape", "archive": MANY, "file": "many.dat", "extract": "all",
     "cancel": True},
    # Enter on a file: its copy opened with the program of its type
    {"name": "open_with_its_program", "archive": OPENED, "file": "opened.dat", "filter": "*.kdvopen",
     "open": {"keys": ["Tab", "Tab", "Home", "Return"], "type": ".kdvopen",
              "want": "docs\\notes\\read me.kdvopen"},
     "want_rows": ["docs\\notes\\read me.kdvopen"], "status_said": "1 selected, 2,400 bytes"},
    {"name": "open_without_a_program", "archive": OPENED, "file": "opened.dat", "filter": "*.kdvnone",
     "open": {"keys": ["Tab", "Tab", "Home", "Return"],
              "message_has": ["docs\\plain.kdvnone cannot be opened: Windows has no program for .kdvnone files"]},
     "want_rows": ["docs\\plain.kdvnone"], "status_said": "1 selected, 11 bytes"},
    # a folder and a file of the top folder, dragged out
    {"name": "drag_out_to_a_target", "archive": "sample",
     "drag": {"select_keys": ["End", "Up", "shift+Down"], "items": ["textures", "readme.txt"]}},
    # Explorer's verbs, run in the window
    {"name": "extract_here_verb", "archive": "sample", "verb": "--extract-here",
     "says": ["Extracted into {HERE}\\sample."], "status_said": "Extracted into {HERE}\\sample"},
    {"name": "test_archive_verb", "archive": "sample", "verb": "--test",
     "says": ["Tested: no damage found."], "status_said": "Tested: no damage found"},
    {"name": "drop_adds_and_replaces", "archive": "sample",
     "drop": {"onto": "sample.dat\\maps\\harbor", "files": {"lights.txt": b"lamp 1 1 cold\n",
                                                             "new.txt": b"a new file\n"}},
     "status_said": "Updated sample.dat"},
    {"name": "drop_on_damaged_changes_nothing", "archive": PAST_END, "file": "past.dat",
     "drop": {"onto": "past.dat\\maps", "files": {"c.txt": b"cccc"}, "message_has": [
         "maps\\b.txt", "Update failed: the archive is as it was"]},
     "status_said": "Update failed: the archive is as it was"},
    # a folder and the entry after it: all beneath the folder goes
    {"name": "delete_after_a_question", "archive": "sample",
     "delete": {"select_keys": ["End", "Up", "shift+Down"], "question": "Delete these 2 items from sample.dat?",
                "patterns": ["textures", "readme.txt"]},
     "status_said": "Deleted from sample.dat"},
    {"name": "test_names_the_damage", "archive": BROKEN, "file": "broken.dat",
     "test": ["maps\\bad.map", "Tested: damage found"]},
    {"name": "preview_of_text", "archive": "sample", "keys": ["End"],
     "preview": "Sample data for the Lumivane tools.\r\n"},
    {"name": "preview_of_compressed_text", "archive": "sample", "filter": "*.ks", "keys": ["Tab", "Tab", "Home"],
     "preview": "// the ferry arrives\r\nwait(2)\r\nspawn(\"ferryman\", 12, 40)\r\n"
                "say(\"ferryman\", \"Mind the gap.\")\r\n",
     "want_rows": ["scripts\\harbor\\intro.ks"], "status_said": "1 selected, 88 bytes"},
    {"name": "preview_of_png", "archive": PICTURES, "file": "pics.dat", "filter": "*.png",
     "keys": ["Tab", "Tab", "End"], "image": {"size": [120, 80], "pixel": list(sunset(60, 40)[:3])},
     "want_rows": ["pics\\broken.png", "pics\\sunset.png"],
     "status_said": "1 selected, {:,} bytes".format(len(SUNSET_PNG)), "shot": "kdatview-picture"},
    # wider than the pane: shrunk to its width, its shape kept
    {"name": "preview_of_bmp_shrunk", "archive": PICTURES, "file": "pics.dat", "filter": "*.bmp",
     "keys": ["Tab", "Tab", "Home"], "image": {"size": "fit", "of": [1600, 40], "pixel": [0, 0, 255]},
     "want_rows": ["pics\\wide.bmp"], "status_said": "1 selected, 192,054 bytes"},
    {"name": "preview_of_gif", "archive": PICTURES, "file": "pics.dat", "filter": "*.gif",
     "keys": ["Tab", "Tab", "Home"], "image": {"size": [20, 10], "pixel": [0, 160, 0]},
     "want_rows": ["pics\\green.gif"], "status_said": "1 selected, {:,} bytes".format(len(GREEN_GIF))},
    {"name": "preview_of_jpeg", "archive": PICTURES, "file": "pics.dat", "filter": "*.jpg",
     "keys": ["Tab", "Tab", "Home"], "image": {"size": [16, 16], "pixel": [200, 100, 50], "near": 8},
     "want_rows": ["pics\\brown.jpg"], "status_said": "1 selected, {:,} bytes".format(len(JPEG))},
    # what Windows cannot decode is shown in hex, with why
    {"name": "preview_of_broken_image", "archive": PICTURES, "file": "pics.dat", "filter": "*.png",
     "keys": ["Tab", "Tab", "Home"], "preview_has": ["pics\\broken.png cannot be decoded as an image (0x"],
     "preview": {"hex_of": "pics\\broken.png"}, "want_rows": ["pics\\broken.png", "pics\\sunset.png"],
     "status_said": "1 selected, 21 bytes"},
    {"name": "preview_in_hex", "archive": "sample", "filter": "*.ogg", "keys": ["Tab", "Tab", "Home"],
     "preview": {"hex_of": "sounds\\gulls.ogg"}, "want_rows": ["sounds\\gulls.ogg"],
     "status_said": "1 selected, 2,048 bytes"},
    # the size and the columns of the last run, kept in the user's registry
    {"name": "kept_between_runs", "archive": "sample",
     "settings": {"before": {"Window": "20 30 720 530 0", "Columns": "300,80,70,50,100"},
                  "shown": "window 700 500\ncolumns 300,80,70,50,100\n",
                  "kept": {"Window": "20 30 720 530 0", "Columns": "300,80,70,50,100"}}},
    {"name": "first_run_keeps_defaults", "archive": "sample",
     "settings": {"shown": "window 900 600\ncolumns 260,90,90,60,90\n",
                  "kept": {"Columns": "260,90,90,60,90"}}},
    {"name": "filter_takes_patterns", "archive": "sample", "filter": "*.txt",
     "want_rows": ["maps\\harbor\\lights.txt", "readme.txt"]},
    {"name": "filter_anchored_pattern", "archive": "sample", "filter": "maps\\**",
     "want_rows": ["maps\\harbor\\layout.map", "maps\\harbor\\lights.txt"]},
    {"name": "sorted_by_size_downwards", "archive": "sample", "sort": [1, 1],
     "want_rows": ["textures", "sounds", "maps", "scripts", "readme.txt"]},
]
