"""Cases of kdat mount and unmount: real mounts through FUSE (Linux), and
kdat.exe's refusal (Windows).  run_mount.py runs them.

Each case has a "name", an optional "only" ("native" or "wine"), a "kind"
that says what run_mount.py does, and the fields of that kind:

  like_extract  "archive" (a description for tools/kdat.py, or "sample"
                for examples/sample.json): the mounted tree must be the tree
                kdat extract writes of it, each file's mode 0444, each
                folder's 0555, all owned by the user who mounted, of the
                archive's time; "hidden": the names (as messages print them)
                that are not shown, each named once on standard error;
                "copy": the tree is first copied out with cp -r, whose walk
                has each listed folder's files offered to the kernel before
                they are read, and the copy must be extract's tree too.
  stack         "archives" (descriptions, base first), "want" (the tree,
                paths with slashes, folders ending in "/", in the spelling
                the listing must have), "open" (paths in another letter case,
                each with the bytes it must read).
  writes        "archive": every kind of change fails with EROFS, and the
                tree is as it was.
  damaged       "archive", "bad" (the damaged entry's path), "cache" (MB):
                the bad entry reads as EIO each time, is named once on
                standard error, and every other file reads whole.
  readers       "archive", "entry" (a large compressed one), "cache" (MB):
                two readers at once, and one that reads it backwards from
                its end first, all get its bytes (served in the foreground,
                its status checked: a sanitizer's report fails the case).
  lifetime      "archive", "end" ("unmount" or "sigterm"), "relative" (the
                folder named relative to the current one), "busy"
                (optional, seconds: a process works in the folder that long
                as kdat unmount starts, which waits it out): in the
                background, kdat unmount, or SIGTERM to the server, ends the
                serving process and the mount; a second unmount is refused.
  interrupt     "archive": in the foreground, Ctrl-C (SIGINT) ends it with
                status 0 and the folder unmounted.
  refused       "files" (name: bytes, or a description), "args" (the
                command's arguments, with {work}), "status", "message": the
                command fails and nothing is mounted.
  windows       "args", "status", "message": kdat.exe says mounting is not
                available and what to use instead.
"""

BIG = 3 * 1024 * 1024 + 12345

BASE = {"entries": [
    {"name": "Maps\\City\\gate.bsp", "text": "base gate"},
    {"name": "maps\\city\\wall.bsp", "repeat": ["brick ", 500], "zlib": 6},
    {"name": "scripts\\intro.ks", "text": "base intro"},
    {"name": "readme.txt", "text": "base readme"},
]}

MOD = {"entries": [
    {"name": "MAPS\\CITY\\GATE.BSP", "text": "mod gate"},
    {"name": "\\Scripts\\\\Intro.KS", "text": "mod intro", "zlib": 9},
    {"name": "maps\\harbor\\dock.bsp", "text": "mod dock"},
]}

SECOND_MOD = {"entries": [
    {"name": "maps\\city\\gate.bsp", "text": "second gate"},
    {"name": "..\\escape.txt", "text": "never shown"},
]}

HOSTILE = {"entries": [
    {"name": "kept\\good.txt", "text": "the one good file"},
    {"name": "..\\up.txt", "text": "out"},
    {"name": "a\\..\\..\\b.txt", "text": "out"},
    {"name": "dir\\CON", "text": "device"},
    {"name": "nul.txt", "text": "device"},
    {"name": "", "text": "no name"},
    {"name": "folder\\", "text": "names a folder"},
    {"name": "with/slash.txt", "text": "slash"},
    {"name": "C:\\drive.txt", "text": "colon"},
    {"name_hex": "41" * 128, "text": "no end"},
    {"name": "past\\end.bin", "text": "x", "data_offset": 0x7FFFFFF0},
    {"name": "claims\\much.bin", "text": "tiny", "zlib": 6, "size": 0x7FFFFFFF},
    {"name": "dup.txt", "text": "first of two"},
    {"name": "dup.txt", "text": "second of two"},
    {"name": "\\\\leading\\\\runs.txt", "text": "levels from runs of separators"},
]}

DAMAGED = {"entries": [
    {"name": "good\\stored.txt", "text": "stored and sound"},
    {"name": "good\\packed.txt", "repeat": ["sound ", 20000], "zlib": 6},
    {"name": "bad\\cut.bin", "random": [3, 200000], "zlib": 6, "stream_cut": 50},
    {"name": "good\\after.bin", "random": [4, 100000], "zlib": 1},
]}

LARGE = {"entries": [
    {"name": "small.txt", "text": "small"},
    {"name": "data\\large.bin", "random": [5, BIG], "zlib": 1},
]}

# Folders listed while cp -r reads its way through them, files stored and
# compressed in each.
WALKED = {"entries": [
    {"name": "first.txt", "text": "read before any folder is listed"},
    {"name": "d\\one.txt", "repeat": ["stored one ", 700]},
    {"name": "d\\two.txt", "repeat": ["compressed two ", 900], "zlib": 6},
    {"name": "d\\sub\\three.bin", "repeat": ["stored three ", 9000]},
    {"name": "d\\sub\\four.txt", "repeat": ["compressed four ", 500], "zlib": 9},
    {"name": "e\\five.txt", "text": "five"},
    {"name": "e\\six.txt", "repeat": ["compressed six ", 300], "zlib": 6},
]}

CASES = [
    {"name": "sample_like_extract", "only": "native", "kind": "like_extract", "archive": "sample",
     "hidden": []},
    {"name": "copied_like_extract", "only": "native", "kind": "like_extract", "archive": WALKED, "hidden": [],
     "copy": True},
    {"name": "hostile_like_extract", "only": "native", "kind": "like_extract", "archive": HOSTILE,
     "hidden": ["..\\up.txt", "a\\..\\..\\b.txt", "dir\\CON", "nul.txt", "#5  ", "folder\\",
                "with/slash.txt", "C:\\drive.txt", "A" * 128, "past\\end.bin", "claims\\much.bin"]},
    {"name": "stack_last_wins_any_case", "only": "native", "kind": "stack",
     "archives": [BASE, MOD, SECOND_MOD],
     "want": {"maps/": None, "maps/city/": None, "maps/city/gate.bsp": b"second gate",
              "maps/city/wall.bsp": b"brick " * 500, "maps/harbor/": None,
              "maps/harbor/dock.bsp": b"mod dock", "Scripts/": None, "Scripts/Intro.KS": b"mod intro",
              "readme.txt": b"base readme"},
     "open": {"MAPS/City/GATE.bsp": b"second gate", "scripts/INTRO.ks": b"mod intro",
              "README.TXT": b"base readme"},
     "hidden": ["..\\escape.txt"]},
    {"name": "writes_refused", "only": "native", "kind": "writes", "archive": BASE},
    {"name": "damaged_entry_cached", "only": "native", "kind": "damaged", "archive": DAMAGED,
     "bad": "bad/cut.bin", "cache": 256},
    {"name": "damaged_entry_streamed", "only": "native", "kind": "damaged", "archive": DAMAGED,
     "bad": "bad/cut.bin", "cache": 0},
    {"name": "two_readers_cached", "only": "native", "kind": "readers", "archive": LARGE,
     "entry": "data/large.bin", "cache": 64},
    {"name": "two_readers_streamed", "only": "native", "kind": "readers", "archive": LARGE,
     "entry": "data/large.bin", "cache": 1},
    {"name": "unmount_ends_the_server", "only": "native", "kind": "lifetime", "archive": BASE,
     "end": "unmount", "relative": False},
    {"name": "unmount_waits_out_a_moment_busy", "only": "native", "kind": "lifetime", "archive": BASE,
     "end": "unmount", "relative": False, "busy": 0.3},
    {"name": "sigterm_unmounts_a_relative_folder", "only": "native", "kind": "lifetime", "archive": BASE,
     "end": "sigterm", "relative": True},
    {"name": "interrupt_in_foreground", "only": "native", "kind": "interrupt", "archive": BASE},
    {"name": "refuses_no_archive", "only": "native", "kind": "refused",
     "files": {"notes.txt": b"not an archive at all"},
     "args": ["notes.txt", "{work}/mnt"], "status": 2, "message": "is not a KDAT archive; nothing mounted"},
    {"name": "refuses_missing_folder", "only": "native", "kind": "refused",
     "files": {"base.dat": BASE},
     "args": ["base.dat", "{work}/nowhere"], "status": 2, "message": "is not a folder; nothing mounted"},
    {"name": "refuses_one_bad_of_a_stack", "only": "native", "kind": "refused",
     "files": {"base.dat": BASE, "mod.dat": b"KDA"},
     "args": ["base.dat", "mod.dat", "{work}/mnt"], "status": 2, "message": "mod.dat is not a KDAT archive"},
    {"name": "refuses_a_folder_alone", "only": "native", "kind": "refused", "files": {},
     "args": ["{work}/mnt"], "status": 2, "message": "mount takes the archives, then the folder"},
    {"name": "windows_says_not_available", "only": "wine", "kind": "windows",
     "args": ["mount", "base.dat", "mnt"], "status": 2,
     "message": "mounting an archive as a folder is not available on Windows; extract the archive instead"},
    {"name": "windows_unmount_not_available", "only": "wine", "kind": "windows",
     "args": ["unmount", "mnt"], "status": 2,
     "message": "mounting an archive as a folder is not available on Windows"},
]
