"""What unpacker must print and leave on disk, case by case.

Each case writes its archive with the project's archive writer into a fresh
folder, runs the real program on it (natively, or the .exe under Wine) and
compares standard output after the banner byte for byte, and the whole
folder file by file: anything made outside the output folder shows up as
"unexpected".

Fields of a case:
  archive   description for tools/kdat.py, or raw bytes; none: no file.
            An entry given without contents holds the text "hello".
  at        where the archive lies, relative to the case's folder
  args      the command line after the program, "{archive}" standing for
            the archive's full path
  cwd       the folder the program starts in, relative to the case's folder
  stdin     what is typed in answer to the (terminal) dialog
  setup     paths made before the run: bytes for a file, None for a folder,
            ("symlink", target) for a link, ("fifo",) for a named pipe,
            ("hardlink", path) for a second name of a file of the setup
  out       the lines printed after the banner; "{archive}" is the full path
            as the program names it, "{S}" the platform's separator
  tree      what the run leaves beyond the archive and the setup: bytes for
            a file, None for a folder, GONE for a setup path that is removed
  only      "native" or "wine" when the case belongs to one build
  drive     (Wine) the letter under which the case's folder "drive" is
            mapped, so that an archive can lie in the root of a drive
  terminal  (Linux) standard output is a pseudo-terminal, as at a console
  file_size_limit  (Linux) bytes a file may grow to, as on a full disk
  small_disk  the archive's folder is a disk of its own (a tmpfs, root only)
            with this many bytes of room left once the archive is on it
  one_core  the program may run on one processor only
  held      standard output is held until the file of this path (of the
            tree) is on disk, or a file is being written ahead: the workers
            are then ahead of the writer (run_unpacker.py's run_held)
  killed    the run is killed once stuck on its output (run_unpacker.py's
            run_killed); out and tree are then what the whole run would
            print and leave, of which it may have done only the first part
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
import kdat  # noqa: E402  (the project's archive writer: its MAGIC)

GONE = "gone"

HELLO = b"hello"
SCRIPT = b"// gate script\nopen(); wait(3); close();\n" * 40
NOISE = bytes((i * 7919 + (i >> 3)) & 0xFF for i in range(3000))


def what(name, folder="pak0"):
    return folder + "{S}" + name.replace("\\", "{S}")


def stored(i, name, folder="pak0"):
    return "Writing File #%d %s ..." % (i, what(name, folder))


def packed(i, name, folder="pak0"):
    return "Writing Compressed File #%d %s ..." % (i, what(name, folder))


def loading():
    return ["Loading File {archive} ...", ""]


CONTENT_KEYS = ("text", "hex", "repeat", "random", "file", "file_bytes", "stream_hex")


def one(name, **entry):
    entry["name"] = name
    return {"entries": [entry]}


CASES = []


def case(name, **fields):
    fields["name"] = name
    CASES.append(fields)


# ---- the run: paths, folders, arguments ------------------------------------

case("stored_and_compressed",
     archive={"entries": [
         {"name": "maps\\city\\gate.bsp", "text": "hello"},
         {"name": "scripts\\gate.txt", "file_bytes": SCRIPT, "zlib": 6},
         {"name": "textures\\noise.raw", "file_bytes": NOISE, "zlib": 9},
         {"name": "readme.txt", "text": "read me"}]},
     out=loading() + [stored(0, "maps\\city\\gate.bsp"), packed(1, "scripts\\gate.txt"),
                      packed(2, "textures\\noise.raw"), stored(3, "readme.txt")],
     tree={"data/pak0/maps/city/gate.bsp": HELLO, "data/pak0/scripts/gate.txt": SCRIPT,
           "data/pak0/textures/noise.raw": NOISE, "data/pak0/readme.txt": b"read me"})

# On a console the lines are held and shown in batches: every one of them
# must still come out, in order, whether the run ends normally or on an
# error, with more lines than one batch holds and an entry big enough to be
# shown before it is written.
BIG = b"gate " * (1024 * 1024)
MANY = ["scripts\\harbor\\line%03d.ks" % i for i in range(300)]
case("terminal_shows_every_line", only="native", terminal=True,
     archive={"entries": [{"name": n, "text": n} for n in MANY[:150]] +
              [{"name": "maps\\big.bsp", "file_bytes": BIG, "zlib": 6}] +
              [{"name": n, "text": n} for n in MANY[150:]]},
     out=loading() + [stored(i, n) for i, n in enumerate(MANY[:150])] +
     [packed(150, "maps\\big.bsp")] + [stored(i + 151, n) for i, n in enumerate(MANY[150:])],
     tree=dict({"data/pak0/maps/big.bsp": BIG},
               **{"data/pak0/" + n.replace("\\", "/"): n.encode() for n in MANY}))
case("terminal_error_after_held_lines", only="native", terminal=True,
     archive={"entries": [{"name": "a.txt"}, {"name": "b.txt", "stream_hex": "0011"},
                          {"name": "never.txt"}]},
     out=loading() + [stored(0, "a.txt"), packed(1, "b.txt"),
                      "ERROR : Bad Compressed Data for File " + what("b.txt")],
     tree={"data/pak0/a.txt": HELLO})

for label, folder in [("blanks", "Program Files/Game data"), ("apostrophe", "bob's mods"),
                      ("dot_in_folder", "my.games")]:
    case("folder_with_" + label, at=folder + "/pak0.dat",
         archive=one("maps\\a.txt"),
         out=loading() + [stored(0, "maps\\a.txt")],
         tree={folder + "/pak0/maps/a.txt": HELLO})

case("apostrophe_in_name", at="mods/bob's.dat", archive=one("a.txt"),
     out=loading() + [stored(0, "a.txt", "bob's")], tree={"mods/bob's/a.txt": HELLO})

case("several_dots", at="data/objects.big.dat", archive=one("a.txt"),
     out=loading() + [stored(0, "a.txt", "objects")], tree={"data/objects/a.txt": HELLO})

# The output folder would bear the archive's own name: it cannot be made,
# and the first entry cannot be opened.
case("no_dot_in_name", at="data/objects", archive=one("a.txt"),
     out=loading() + [stored(0, "a.txt", "objects"),
                      "ERROR : Unable to Open Specified File " + what("a.txt", "objects")])

case("further_arguments_ignored", args=["{archive}", "second.dat", "-x"],
     archive=one("a.txt"), out=loading() + [stored(0, "a.txt")],
     tree={"data/pak0/a.txt": HELLO})

case("bare_file_name", args=["pak0.dat"], cwd="data", archive=one("a.txt"),
     out=loading() + [stored(0, "a.txt")], tree={"data/pak0/a.txt": HELLO})

case("relative_path", args=["data{S}pak0.dat"], archive=one("a.txt"),
     out=loading() + [stored(0, "a.txt")], tree={"data/pak0/a.txt": HELLO})

case("dot_relative_path", args=[".{S}data{S}pak0.dat"], archive=one("a.txt"),
     out=loading() + [stored(0, "a.txt")], tree={"data/pak0/a.txt": HELLO})

case("existing_output_folder_used", archive=one("a.txt"),
     setup={"data/pak0/old.txt": b"old"},
     out=loading() + [stored(0, "a.txt")], tree={"data/pak0/a.txt": HELLO})

case("path_too_long", args=["{long}"], archive=None,
     out=["ERROR : Path too long (more than 511 characters): {long}"])

case("empty_base_name", at="data/.dat", archive=one("a.txt"),
     out=["ERROR : File name of {archive} gives no name for the output folder"])

case("empty_argument", args=[""], archive=None,
     out=["ERROR : No archive chosen, nothing extracted"])

# Under Wine there is no display, so the dialog fails; natively the terminal
# stand-in reads the end of input.  Both are the cancel button.
case("no_argument_cancelled", args=[], archive=one("a.txt"),
     out=["ERROR : No archive chosen, nothing extracted"])

case("no_argument_chosen_on_terminal", only="native", args=[], cwd="data",
     stdin=b"nowhere.dat\npak0.dat\n", archive=one("a.txt"),
     out=loading() + [stored(0, "a.txt")], tree={"data/pak0/a.txt": HELLO})

case("archive_in_drive_root", only="wine", drive="M", at="drive/pak0.dat",
     args=["M:\\pak0.dat"],
     archive={"entries": [{"name": "maps\\city\\gate.bsp", "text": "hello"},
                          {"name": "top.txt", "text": "top"}]},
     out=["Loading File M:\\pak0.dat ...", "", stored(0, "maps\\city\\gate.bsp"),
          stored(1, "top.txt")],
     tree={"drive/pak0/maps/city/gate.bsp": HELLO, "drive/pak0/top.txt": b"top"})

case("network_path_refused", only="wine", args=["\\\\fileserver\\mods\\pak0.dat"],
     archive=None,
     out=["ERROR : Path \\\\fileserver\\mods\\pak0.dat is not on a drive; copy the archive to a "
          "drive, or map the share to a drive letter"])

# ---- the reader ---------------------------------------------------------------

case("missing_archive", at="data/missing.dat", archive=None,
     out=loading() + ["ERROR : Unable to Open Specified File {archive}"],
     tree={"data/missing/": None})

for label, raw in [("lower_case_magic", b"kdat" + bytes(12) + b"rest"),
                   ("three_letters", b"KDA\0" + bytes(12)),
                   ("other_data", b"PK\3\4" + bytes(40)),
                   ("two_bytes", b"KD")]:
    case("not_a_dat_file_" + label, archive=raw,
         out=loading() + ["ERROR : File {archive} is not a DAT file"],
         tree={"data/pak0/": None})

# What is not a regular file is refused at once, without waiting for a
# writer to come to a named pipe.
case("archive_is_fifo", only="native", archive=None, setup={"data/pak0.dat": ("fifo",)},
     out=loading() + ["ERROR : Unable to Open Specified File {archive}"],
     tree={"data/pak0/": None})

case("archive_is_folder", archive=None, setup={"data/pak0.dat/": None},
     out=loading() + ["ERROR : Unable to Open Specified File {archive}"],
     tree={"data/pak0/": None})

case("empty_archive", archive=b"",
     out=loading() + ["ERROR : File {archive} is empty"], tree={"data/pak0/": None})

case("header_cut_short", archive=kdat.MAGIC + bytes(6),
     out=loading() + ["ERROR : File {archive} is cut short inside its header"],
     tree={"data/pak0/": None})

case("no_entries", archive={"entries": []}, out=loading(), tree={"data/pak0/": None})

case("minimal_archive", archive=one("a.txt"), out=loading() + [stored(0, "a.txt")],
     tree={"data/pak0/a.txt": HELLO})

for where in ["start", "middle", 16 + 200]:
    case("directory_at_%s" % where,
         archive={"directory": where, "entries": [
             {"name": "a.txt", "text": "first"}, {"name": "b.txt", "text": "second"},
             {"name": "c.txt", "text": "third", "zlib": 6}]},
         out=loading() + [stored(0, "a.txt"), stored(1, "b.txt"), packed(2, "c.txt")],
         tree={"data/pak0/a.txt": b"first", "data/pak0/b.txt": b"second",
               "data/pak0/c.txt": b"third"})

case("directory_past_end", archive={"entries": [{"name": "a.txt"}], "truncate": 16 + 5 + 100},
     out=loading() + ["ERROR : File {archive} is damaged: its directory runs past the end of the file"],
     tree={"data/pak0/": None})

case("directory_offset_unreachable", archive={"entries": [{"name": "a.txt"}],
                                              "directory_offset": 0xFFFFFF00},
     out=loading() + ["ERROR : File {archive} is damaged: its directory runs past the end of the file"],
     tree={"data/pak0/": None})

# The whole records are the directory; the partial one after them is dropped.
case("directory_length_not_whole_records",
     archive={"entries": [{"name": "a.txt"}, {"name": "b.txt", "text": "bee"}],
              "directory_extra": 100},
     out=loading() + [stored(0, "a.txt"), stored(1, "b.txt")],
     tree={"data/pak0/a.txt": HELLO, "data/pak0/b.txt": b"bee"})

case("unused_fields_ignored",
     archive={"header_unused": 0xDEADBEEF,
              "entries": [{"name": "a.txt", "unused": 0xFFFFFFFF}]},
     out=loading() + [stored(0, "a.txt")], tree={"data/pak0/a.txt": HELLO})

case("bytes_after_name_ignored",
     archive={"entries": [{"name_hex": ("a.txt".encode() + b"\0" + b"\xAA" * 122).hex()}]},
     out=loading() + [stored(0, "a.txt")], tree={"data/pak0/a.txt": HELLO})

case("name_without_end",
     archive={"entries": [{"name": "first.txt"}, {"name_hex": (b"n" * 128).hex()}]},
     out=loading() + [stored(0, "first.txt"),
                      "ERROR : Entry #1 has no end to its name: " + "n" * 128],
     tree={"data/pak0/first.txt": HELLO})

case("name_of_127_characters", archive=one("d" * 60 + "\\" + "f" * 66),
     out=loading() + [stored(0, "d" * 60 + "\\" + "f" * 66)],
     tree={"data/pak0/" + "d" * 60 + "/" + "f" * 66: HELLO})

# ---- the folder builder and the writers ---------------------------------------

case("leading_backslash", archive=one("\\maps\\gate.bsp"),
     out=loading() + ["Writing File #0 pak0{S}{S}maps{S}gate.bsp ..."],
     tree={"data/pak0/maps/gate.bsp": HELLO})

case("doubled_backslash", archive=one("maps\\\\city\\gate.bsp"),
     out=loading() + ["Writing File #0 pak0{S}maps{S}{S}city{S}gate.bsp ..."],
     tree={"data/pak0/maps/city/gate.bsp": HELLO})

case("two_leading_backslashes", archive=one("\\\\maps\\gate.bsp"),
     out=loading() + ["Writing File #0 pak0{S}{S}{S}maps{S}gate.bsp ..."],
     tree={"data/pak0/maps/gate.bsp": HELLO})

case("name_ends_in_backslash",
     archive={"entries": [{"name": "ok.txt"}, {"name": "maps\\city\\"}, {"name": "late.txt"}]},
     out=loading() + [stored(0, "ok.txt"), stored(1, "maps\\city\\"),
                      "ERROR : Unable to Open Specified File " + what("maps\\city\\")],
     tree={"data/pak0/ok.txt": HELLO, "data/pak0/maps/city/": None})

case("forward_slashes_make_no_folders", archive=one("maps/gate.bsp"),
     out=loading() + ["Writing File #0 pak0{S}maps/gate.bsp ...",
                      "ERROR : Unable to Open Specified File pak0{S}maps/gate.bsp"],
     tree={"data/pak0/": None})

case("forward_slashes_into_existing_folder", archive=one("maps/gate.bsp"),
     setup={"data/pak0/maps/": None},
     out=loading() + ["Writing File #0 pak0{S}maps/gate.bsp ..."],
     tree={"data/pak0/maps/gate.bsp": HELLO})

case("level_exists_as_file", archive=one("maps\\gate.bsp"),
     setup={"data/pak0/maps": b"in the way"},
     out=loading() + [stored(0, "maps\\gate.bsp"),
                      "ERROR : Unable to Open Specified File " + what("maps\\gate.bsp")])

case("shared_folders_and_empty_file",
     archive={"entries": [{"name": "maps\\a\\one.txt", "text": "1"},
                          {"name": "maps\\a\\two.txt", "text": "2"},
                          {"name": "maps\\empty.txt", "text": ""}]},
     out=loading() + [stored(0, "maps\\a\\one.txt"), stored(1, "maps\\a\\two.txt"),
                      stored(2, "maps\\empty.txt")],
     tree={"data/pak0/maps/a/one.txt": b"1", "data/pak0/maps/a/two.txt": b"2",
           "data/pak0/maps/empty.txt": b""})

case("later_entry_replaces_earlier",
     archive={"entries": [{"name": "a.txt", "text": "first and longer"},
                          {"name": "a.txt", "text": "second", "zlib": 6}]},
     setup={"data/pak0/a.txt": b"from an earlier run, longest of all"},
     out=loading() + [stored(0, "a.txt"), packed(1, "a.txt")],
     tree={"data/pak0/a.txt": b"second"})

# A stream may inflate to less than the recorded size: the file gets what it
# holds.  That holds for a 4 GiB claim on a few bytes of stream too, which
# must not make the program ask for 4 GiB.
for label, size in [("shorter", 1000), ("4_gib_claim", 0xFFFFFFFF)]:
    case("compressed_size_" + label, archive=one("a.txt", text="abc" * 10, zlib=6, size=size),
         out=loading() + [packed(0, "a.txt")], tree={"data/pak0/a.txt": b"abc" * 10})

case("compressed_padded_stream", archive=one("a.txt", text="abc" * 10, zlib=6, stream_pad=7),
     out=loading() + [packed(0, "a.txt")], tree={"data/pak0/a.txt": b"abc" * 10})

case("compressed_empty_file", archive=one("a.txt", text="", zlib=6),
     out=loading() + [packed(0, "a.txt")], tree={"data/pak0/a.txt": b""})

for label, entry in [("not_zlib", {"stream_hex": "00112233445566778899"}),
                     ("truncated", {"zlib": 6, "stream_cut": 5})]:
    case("bad_compressed_data_" + label,
         archive={"entries": [{"name": "good.txt", "text": "good", "zlib": 6},
                              dict({"name": "maps\\bad.txt", "repeat": ["xyz", 50]}, **entry),
                              {"name": "never.txt"}]},
         out=loading() + [packed(0, "good.txt"), packed(1, "maps\\bad.txt"),
                          "ERROR : Bad Compressed Data for File " + what("maps\\bad.txt")],
         tree={"data/pak0/good.txt": b"good", "data/pak0/maps/": None})

# A stream that is not good is found before the file is opened: a good file
# of that name from an earlier extraction stays as it was.
GOOD = b"extracted by an earlier run"
for label, entry in [("bad_stream", {"stream_hex": "00112233445566778899"}),
                     ("holds_more", {"repeat": ["xyz", 50], "zlib": 6, "size": 10})]:
    case("existing_file_kept_on_" + label,
         archive={"entries": [dict({"name": "maps\\a.txt"}, **entry), {"name": "never.txt"}]},
         setup={"data/pak0/maps/a.txt": GOOD, "data/pak0/never.txt": GOOD},
         out=loading() + [packed(0, "maps\\a.txt"),
                          "ERROR : Bad Compressed Data for File " + what("maps\\a.txt")
                          if label == "bad_stream" else
                          "ERROR : Compressed File " + what("maps\\a.txt") +
                          " holds more than its recorded 10 bytes"])

case("compressed_larger_than_recorded", archive=one("a.txt", repeat=["xyz", 50], zlib=6, size=10),
     out=loading() + [packed(0, "a.txt"),
                      "ERROR : Compressed File " + what("a.txt") + " holds more than its recorded 10 bytes"],
     tree={"data/pak0/": None})

# ---- entries that would leave the output folder --------------------------------

for i, name in enumerate(["..\\evil.txt", "maps\\..\\..\\evil.txt", "...\\evil.txt",
                          ".\\evil.txt", ". .\\evil.txt", "maps\\..", "C:\\evil.txt",
                          "C:evil.txt", "a/../../evil.txt", "../evil.txt",
                          "good.txt:hidden", "maps\\.. \\evil.txt"]):
    case("unsafe_name_%02d" % i,
         archive={"entries": [{"name": "first.txt"}, {"name": name}, {"name": "never.txt"}]},
         out=loading() + [stored(0, "first.txt"),
                          "ERROR : Entry #1 " + name + " leads outside the output folder"],
         tree={"data/pak0/first.txt": HELLO})

# Names that Windows opens as devices: their data would go to the device (a
# serial port, the printer, nowhere), not to a file.  Refused on both builds.
for i, name in enumerate(["NUL", "nul.txt", "x\\nul", "AUX", "src\\aux.h", "COM1", "com1.bin",
                          "CON", "lpt9.txt", "Prn .log", "conout$", "COM\xb9", "maps\\nul.\\a"]):
    case("device_name_%02d" % i,
         archive={"entries": [{"name": "first.txt"}, {"name_hex": name.encode("latin-1").ljust(128, b"\0").hex()},
                              {"name": "never.txt"}]},
         out=loading() + [stored(0, "first.txt"),
                          "ERROR : Entry #1 " + name + " names a device, not a file"],
         tree={"data/pak0/first.txt": HELLO})

# ---- data that are not in the archive -------------------------------------------

for label, entry in [("stored", {}), ("compressed", {"zlib": 6})]:
    case("data_past_end_" + label,
         archive={"directory": "start", "entries": [{"name": "ok.txt"},
                                                    dict({"name": "cut.txt", "random": [1, 400]}, **entry)],
                  "truncate": 16 + 2 * 144 + 5 + 30},
         out=loading() + [stored(0, "ok.txt"),
                          ("Writing Compressed File" if entry else "Writing File") + " #1 " + what("cut.txt") + " ...",
                          "ERROR : Data for File " + what("cut.txt") + " runs past the end of the archive"],
         tree={"data/pak0/ok.txt": HELLO})

case("data_offset_unreachable", archive=one("a.txt", data_offset=0xFFFFFFF0),
     out=loading() + [stored(0, "a.txt"),
                      "ERROR : Data for File " + what("a.txt") + " runs past the end of the archive"],
     tree={"data/pak0/": None})

case("stored_size_past_end", archive=one("a.txt", size=0xFFFFFFFF),
     out=loading() + [stored(0, "a.txt"),
                      "ERROR : Data for File " + what("a.txt") + " runs past the end of the archive"],
     tree={"data/pak0/": None})

# ---- the output cannot take the data ----------------------------------------------

# A disk that takes no more than 4000 bytes of a file: the file cannot be
# written whole, and is not left looking complete.
case("disk_full", only="native", file_size_limit=4000,
     archive={"entries": [{"name": "ok.txt"}, {"name": "full.txt", "repeat": ["z", 5000]}]},
     out=loading() + [stored(0, "ok.txt"), stored(1, "full.txt"),
                      "ERROR : Unable to Write File " + what("full.txt")],
     tree={"data/pak0/ok.txt": HELLO})

# A write that fails, even at its first byte, is reported and its file
# removed, on one processor and on all alike: no file size allowed at all,
# a limit in the middle of a large file, a disk with no room (its own
# tmpfs, which needs root: skipped elsewhere), a disk with room for the
# small files only.  The small files reach the disk through one write each
# and the large one fails in its last blocks.
LARGE_NOISE = bytes((i * 2654435761 >> 13) & 0xFF for i in range(300000))
WRITES = {"entries": [{"name": "a.txt"}, {"name": "b\\c.txt", "file_bytes": SCRIPT, "zlib": 6},
                      {"name": "big.bin", "file_bytes": LARGE_NOISE}, {"name": "after.txt"}]}
FIRST_FAILS = dict(out=loading() + [stored(0, "a.txt"), "ERROR : Unable to Write File " + what("a.txt")],
                   tree={"data/pak0/": None})
LARGE_FAILS = dict(out=loading() + [stored(0, "a.txt"), packed(1, "b\\c.txt"), stored(2, "big.bin"),
                                    "ERROR : Unable to Write File " + what("big.bin")],
                   tree={"data/pak0/a.txt": HELLO, "data/pak0/b/c.txt": SCRIPT})
for limit_label, limit, expect in [("size_limit_0", {"file_size_limit": 0}, FIRST_FAILS),
                                   ("size_limit_in_large_file", {"file_size_limit": 100000}, LARGE_FAILS),
                                   ("full_disk", {"small_disk": 0}, FIRST_FAILS),
                                   ("disk_full_in_large_file", {"small_disk": 64 * 1024}, LARGE_FAILS)]:
    for cores_label, one_core in [("one_core", True), ("all_cores", False)]:
        where = {} if "small_disk" in limit else {"only": "native"}
        case("write_fails_%s_%s" % (limit_label, cores_label), archive=WRITES, one_core=one_core,
             **where, **limit, **expect)

# ---- files of later entries ------------------------------------------------------
# With several processors, the files of entries of 32 KiB and more are
# written ahead of their turn (Linux).  What the run leaves is still what it
# would leave writing every file in its turn: no file of an entry after the
# one where it stopped, an existing file replaced in place (a second name of
# it sees the new bytes), a folder in the way met in its turn, and a file
# over the size limit stopping the run at that entry.
def large(i):
    return bytes(("%d-" % i) * (20000 + i), "ascii")


FIRST = b"0123456789abcdef" * 65536
ahead = [{"name": "first.bin", "text": FIRST.decode(), "zlib": 9}] + \
        [{"name": "later\\f%d.bin" % i, "text": large(i).decode(), "zlib": 9} for i in range(8)]
case("later_files_absent_after_stop",
     archive={"entries": ahead[:1] + [{"name": "bad.bin", "stream_hex": "00112233445566778899"}] + ahead[1:]},
     setup={"data/pak0/later/f3.bin": GOOD},
     out=loading() + [packed(0, "first.bin"), packed(1, "bad.bin"),
                      "ERROR : Bad Compressed Data for File " + what("bad.bin")],
     tree={"data/pak0/first.bin": FIRST})
case("existing_file_replaced_in_place",
     archive={"entries": ahead},
     setup={"data/pak0/later/f5.bin": GOOD, "data/pak0/twin.bin": ("hardlink", "data/pak0/later/f5.bin")},
     out=loading() + [packed(0, "first.bin")] + [packed(i + 1, "later\\f%d.bin" % i) for i in range(8)],
     tree=dict({"data/pak0/first.bin": FIRST, "data/pak0/twin.bin": large(5)},
               **{"data/pak0/later/f%d.bin" % i: large(i) for i in range(8)}))
case("later_folder_in_the_way",
     archive={"entries": ahead[:4]},
     setup={"data/pak0/later/f1.bin/": None},
     out=loading() + [packed(0, "first.bin"), packed(1, "later\\f0.bin"), packed(2, "later\\f1.bin"),
                      "ERROR : Unable to Open Specified File " + what("later\\f1.bin")],
     tree={"data/pak0/first.bin": FIRST, "data/pak0/later/f0.bin": large(0)})
case("later_file_over_size_limit", only="native", file_size_limit=len(FIRST),
     archive={"entries": ahead[:3] + [{"name": "big.bin", "text": (FIRST + b"+").decode(), "zlib": 9}] + ahead[3:]},
     out=loading() + [packed(0, "first.bin"), packed(1, "later\\f0.bin"), packed(2, "later\\f1.bin"),
                      packed(3, "big.bin"), "ERROR : Unable to Write File " + what("big.bin")],
     tree={"data/pak0/first.bin": FIRST, "data/pak0/later/f0.bin": large(0), "data/pak0/later/f1.bin": large(1)})

# A run that stops part of the way leaves what one core leaves, however far
# the workers were ahead of it: every file and folder they made for a later
# entry is taken back, and a folder the entry that stops the run needed
# stays (one core makes it before it meets the fault).  The run's output is
# held until a later entry's file is on disk, so the workers are ahead.
HELD_FIRST = [{"name": "shared\\f%03d.txt" % i, "text": ("%04d;" % i) * 200, "zlib": 6} for i in range(40)]
HELD_LATER = [{"name": "%s\\later%03d.txt" % (("shared\\new", "fresh\\deep", "shared", "shared\\stops")[i % 4], i),
               "text": ("%05d," % i) * 300, "zlib": 6} for i in range(300)]
HELD_TREE = {"data/pak0/" + e["name"].replace("\\", "/"): e["text"].encode() for e in HELD_FIRST}
for _label, _entry, _line, _left in [
        ("bad_data", dict({"name": "shared\\stops\\here.bin", "stream_hex": "00112233445566778899"}),
         "ERROR : Bad Compressed Data for File " + what("shared\\stops\\here.bin"), {"data/pak0/shared/stops/": None}),
        ("refused_name", {"name": "shared\\stops\\..\\..\\..\\out.txt", "zlib": 6},
         "ERROR : Entry #40 shared\\stops\\..\\..\\..\\out.txt leads outside the output folder", {})]:
    case("stop_takes_back_what_workers_named_" + _label, held="data/pak0/fresh/deep/later001.txt",
         archive={"entries": HELD_FIRST + [_entry] + HELD_LATER},
         out=loading() + [packed(i, e["name"]) for i, e in enumerate(HELD_FIRST)]
         + ([packed(len(HELD_FIRST), _entry["name"])] if _label == "bad_data" else []) + [_line],
         tree=dict(HELD_TREE, **_left))

# A run killed part of the way through (SIGKILL, as by a crash or the task
# manager) while its workers hold files of later entries written ahead: it
# leaves its entries' own files and nothing else, no file of an entry it
# had not come to, no temporary name beside the output folder.  Its
# standard output is a pipe that no one reads, full after a few dozen of
# these long lines, so the run cannot have come far past what it printed.
KILLED = [{"name": "killed\\folder_%02d\\%s%04d.bin" % (i // 50, "f" * 100, i),
           "text": ("%05d," % i) * 6000, "zlib": 6} for i in range(400)]
case("killed_part_of_the_way", killed=True, archive={"entries": KILLED},
     out=loading() + [packed(i, e["name"]) for i, e in enumerate(KILLED)],
     tree={"data/pak0/" + e["name"].replace("\\", "/"): e["text"].encode() for e in KILLED})

# ---- links left inside the output folder (Linux) ----------------------------------
# No level beneath the output folder, and no file, is reached through a
# symbolic link: nothing is made or written where the link leads.
for label, name, link, target in [
        ("level", "maps\\a.txt", "data/pak0/maps", "../../outside"),
        ("deeper_level", "maps\\city\\a.txt", "data/pak0/maps", "../../outside"),
        ("inner_level", "maps\\city\\a.txt", "data/pak0/maps/city", "../../../outside"),
        ("file", "maps\\a.txt", "data/pak0/maps/a.txt", "../../../outside/victim.txt"),
        ("dangling_file", "a.txt", "data/pak0/a.txt", "../../outside/new.txt")]:
    case("link_as_" + label, only="native",
         archive={"entries": [{"name": "first.txt"}, {"name": name}, {"name": "never.txt"}]},
         setup={"outside/victim.txt": b"precious", link: ("symlink", target)},
         out=loading() + [stored(0, "first.txt"), stored(1, name),
                          "ERROR : Entry #1 " + name + " is reached through a symbolic link"],
         tree={"data/pak0/first.txt": HELLO})

# The output folder itself may be a link: the user chose where it leads.
case("output_folder_is_link", only="native", archive=one("maps\\a.txt"),
     setup={"elsewhere/": None, "data/pak0": ("symlink", "../elsewhere")},
     out=loading() + [stored(0, "maps\\a.txt")],
     tree={"elsewhere/maps/a.txt": HELLO})

# A named pipe in a file's place is not waited on.
case("fifo_in_files_place", only="native", archive=one("a.txt"),
     setup={"data/pak0/a.txt": ("fifo",)},
     out=loading() + [stored(0, "a.txt"), "ERROR : Unable to Open Specified File " + what("a.txt")])

# The archive's folder ("{deep}", about 420 characters from the root) is deep
# enough that it, the output folder and a long name no longer fit in a path
# of 511 characters, while the archive's own path still does.
case("entry_path_too_long", only="native", at="{deep}/pak0.dat",
     archive=one("m" * 60 + "\\" + "f" * 60),
     out=loading() + ["ERROR : Path too long for Entry #0 " + "m" * 60 + "\\" + "f" * 60],
     tree={"{deep}/pak0/": None})


def finish(c):
    """Gives entries without contents the text "hello", and turns contents
    given as file_bytes into the writer's hex form."""
    desc = c.get("archive")
    if isinstance(desc, dict):
        for e in desc.get("entries", []):
            if not any(k in e for k in CONTENT_KEYS):
                e["text"] = "hello"
            if "file_bytes" in e:
                e["hex"] = e.pop("file_bytes").hex()
    return c


CASES = [finish(c) for c in CASES]
BY_NAME = {c["name"]: c for c in CASES}
assert len(BY_NAME) == len(CASES), "two cases share a name"
