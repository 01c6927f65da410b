"""What kdat must print, return and leave on disk, case by case.

Each case makes its folder (files to pack, an archive written by the
project's archive writer), runs one or more steps -- kdat, or unpacker for
the round trips and the comparisons -- and then compares the whole folder
file by file: a temporary file left behind, or an archive changed by a run
that failed, shows up as a difference.

The archives that kdat writes are compared byte for byte with the layout
docs/archive-format.md gives, rebuilt here independently (written(), updated()): the
header, the entries' data in directory order, the directory, unused fields
zero, each file compressed with zlib at the level, or stored when that
does not make it smaller.

Fields of a case:
  setup    paths made first: bytes for a file, None for a folder,
           ("symlink", target), ("fifo",), ("sparse", size)
  archive  a description for tools/kdat.py, written to "at" (pak0.dat)
  chmod    modes set after the setup (restored before the comparison)
  chown    {path: (uid, gid)} set after the setup (root only: skipped elsewhere)
  stat_after  {path: (mode, uid, gid)} each must have at the end (None: any)
  small_disk  the case's folder is a disk of its own (a tmpfs, root only)
           with this many bytes of room left once the setup is on it
  steps    each: args; prog ("unpacker" for the extractor); rc (0);
           out (the exact lines), out_has, err_has (pieces that must be
           there), err_once (pieces that must be there once), err_lacks
           (pieces that must not), err_no_repeat (no line said twice),
           err_empty; cwd; file_size_limit (Linux); as_nobody
           (Linux: run as an unprivileged user when root, so that a
           mode of 000 is obeyed; the case then runs in a folder of its
           own under the system's temporary folder, which that user can
           reach wherever the build lies); kill_when (a glob, relative to
           the case's folder, or a list of them, whose appearance ends the
           run: by SIGTERM on Linux, by the console's Ctrl-C under Wine;
           "unnamed:DIR" is a file the process holds open without a name
           in DIR or beneath it, Linux), with names_files_in (every file
           left there named by a line printed), within_note (the folder
           holds the first N entries' files of the note "interrupted after
           N of ...") and alone_by_default (on one processor under Wine
           the program ends by Wine's own Ctrl-C handling, status 0);
           signal_rounds, signal_seconds, watch, whole (Linux: after one
           run to its end, up to signal_rounds runs more, as many as start
           within signal_seconds, each ended by SIGINT, SIGTERM or SIGHUP in
           turn at a moment within the first run's length; after each the
           folder watch may hold only the files of whole, {path: bytes or a
           list of the contents allowed});
           unpacker_error (whether unpacker must print an ERROR line);
           one_core (the program may run on one processor only);
           json_names (the names, as Latin-1 text, that the --json listing
           must give, read by a strict UTF-8 and JSON parser); Linux:
           fail_close (close() of a file whose path matches this glob
           reports EIO, after closing it; no descriptor may be closed twice), ahead_closes_fail (a file
           written ahead must be among those whose close failed), appear_on_close ((glob, path):
           once a file whose path matches the glob is closed, a file
           appears at path, relative to the case's folder, as if another
           program made it), open_files_limit (the descriptors the
           program may hold), flushed_before_rename (the new archive must be
           put on disk before it is renamed into place), stdout_full
           (standard output is /dev/full); out_bytes (the exact bytes of
           standard output, CR LF as written: the Windows build's too);
           stdout_to (standard output's bytes are saved to this file of
           the case's folder); stdin (bytes given as standard input); stdin_from (this file of the case's folder
           is standard input, through a pipe); stdout_terminal (Linux:
           standard output is a terminal); tool (a program of the system run natively
           in either mode instead of kdat, e.g. "sha256sum")
  archive_ranges  {path: bytes}: the archive there must be these bytes,
           compared range by range (the header, each record, each entry's
           data) so that a failure names the entry
  tree     what the folder holds beyond the setup and the archive: bytes,
           None for a folder, GONE for a path the run removes
  ignore   path prefixes left out of the comparison
  only     "native" or "wine"
"{S}" in args and texts is the platform's separator.
"""

import hashlib
import random
import struct
import sys
import os
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
import kdat  # noqa: E402

GONE = "gone"
CASES = []


def case(name, **fields):
    fields["name"] = name
    if "steps" not in fields:
        step = {k: fields.pop(k) for k in list(fields) if k in STEP_KEYS}
        fields["steps"] = [step]
    if fields.get("only", "") is None:
        del fields["only"]
    if fields.get("archive") is not None:
        a = fields["archive"]
        for e in a.get("entries", []) if isinstance(a, dict) else []:
            if not any(k in e for k in CONTENT_KEYS):
                e["text"] = "hello"
        fields["archive_bytes"] = a if isinstance(a, bytes) else kdat.build(a)
    CASES.append(fields)


CONTENT_KEYS = ("text", "hex", "repeat", "random", "file", "stream_hex")
STEP_KEYS = ("stderr_terminal", "args", "prog", "rc", "out", "out_has", "err_has", "err_empty", "cwd",
             "file_size_limit", "as_nobody", "kill_when", "unpacker_error", "one_core", "json_names", "temp_mode", "fail_close",
             "ahead_closes_fail", "flushed_before_rename", "stdout_full", "out_bytes", "stdout_to", "tool", "env",
             "err_once", "err_lacks", "err_no_repeat", "open_files_limit", "appear_on_close",
             "signal_rounds", "signal_seconds", "watch", "whole", "names_files_in", "within_note", "alone_by_default",
             "json_equals",
             "stdin", "stdin_from", "stdout_terminal")


def written(files, level=6):
    """The archive kdat pack makes of files ({archive name: bytes})."""
    regions, table = [], []
    offset = 16
    for name in sorted(files, key=lambda n: n.encode("latin-1")):
        data = files[name]
        region, packed = data, 0
        if level and data:
            z = zlib.compress(data, level)
            if len(z) < len(data):
                region, packed = z, len(z)
        table.append(struct.pack("<128sIIII", name.encode("latin-1"), offset, len(data), packed, 0))
        regions.append(region)
        offset += len(region)
    return (struct.pack("<4sIII", kdat.MAGIC, offset, 144 * len(table), 0) + b"".join(regions)
            + b"".join(table))


def contents(old, at, size, packed):
    """An entry's contents, or None where its stream does not inflate."""
    if not packed:
        return old[at:at + size]
    try:
        return zlib.decompressobj().decompress(old[at:at + packed])
    except zlib.error:
        return None


def updated(old, files, level=6, delete=False):
    """The archive kdat update makes of the old archive's bytes and files
    ({archive name: bytes}): an entry that a file's name matches (letter
    case and runs of backslashes aside) gets its data, unless they are its
    contents already; every other entry keeps its record's name field and
    its raw bytes, or with delete, one that no file matches is left out;
    the files left are added at the end, in name order."""
    def key(n):
        return "\\".join(p for p in n.lower().split("\\") if p)
    magic, dir_off, dir_len, _ = struct.unpack_from("<4sIII", old)
    by_key = {}
    for n in sorted(files, key=lambda n: n.encode("latin-1")):
        by_key.setdefault(key(n), n)
    regions, table, used = [], [], set()
    offset = 16

    def add(field, data, size, packed):
        nonlocal offset
        table.append(struct.pack("<128sIIII", field, offset, size, packed, 0))
        regions.append(data)
        offset += len(data)

    def from_file(field, data):
        if level and data:
            z = zlib.compress(data, level)
            if len(z) < len(data):
                return add(field, z, len(data), len(z))
        add(field, data, len(data), 0)

    for i in range(dir_len // 144):
        field, at, size, packed, _ = struct.unpack_from("<128sIIII", old, dir_off + 144 * i)
        name = field.split(b"\0")[0].decode("latin-1")
        hit = by_key.get(key(name))
        if hit is not None:
            used.add(hit)
        if hit is not None and contents(old, at, size, packed) != files[hit]:
            from_file(name.encode("latin-1").ljust(128, b"\0"), files[hit])
        elif hit is None and delete:
            continue
        else:
            add(field, old[at:at + (packed or size)], size, packed)
    for n in sorted(files, key=lambda n: n.encode("latin-1")):
        if n not in used:
            from_file(n.encode("latin-1").ljust(128, b"\0"), files[n])
    return (struct.pack("<4sIII", kdat.MAGIC, offset, 144 * len(table), 0) + b"".join(regions)
            + b"".join(table))


def under(folder, files):
    """files ({archive name: bytes}) as setup paths beneath folder."""
    return {folder + "/" + n.replace("\\", "/"): b for n, b in files.items()}


def sum_line(data, name):
    """sha256sum's line for the file an entry name becomes: levels split by
    "/", and a name with a backslash, a newline or a carriage return
    escaped, the line then starting with a backslash."""
    path = "/".join(p for p in name.split("\\") if p)
    escaped = path.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
    return ("\\" if escaped != path else "") + hashlib.sha256(data).hexdigest() + "  " + escaped


SCRIPT = b"// gate script\nopen(); wait(3); close();\n" * 400
NOISE = random.Random(7).randbytes(5000)
BIG = random.Random(8).randbytes(3 << 20) + b"tail " * (300 << 10)   # several MB, half compressible

# ---- pack: the layout, determinism, the round trip ----------------------------------------

TREE = {"maps\\city\\gate.bsp": b"hello", "maps\\city\\wall.bsp": NOISE,
        "scripts\\harbor\\intro.ks": SCRIPT, "empty.txt": b"", "textures\\big.raw": BIG,
        "with blank\\a b.txt": b"blank", "deep\\" + "\\".join("l%d" % i for i in range(20)) + "\\x":
        b"deep", "Zebra.txt": b"upper case sorts first", "apple.txt": b"lower"}
for i in range(150):
    TREE["many\\small%03d.txt" % i] = b"small file %d\n" % i

# The same folder gives the same archive on one thread and on many, and on
# either build: each is compared with the one layout.
case("pack_layout_and_threads", setup=under("pak0", TREE),
     steps=[{"args": ["pack", "pak0", "-j", "1", "-q"]},
            {"args": ["pack", "pak0", "-o", "many.dat", "-j", "8", "-q"]},
            {"args": ["pack", "pak0", "-o", "nine.dat", "-9", "-q"]},
            {"args": ["pack", "pak0", "-o", "stored.dat", "--store"]}],
     tree={"pak0.dat": written(TREE), "many.dat": written(TREE), "nine.dat": written(TREE, 9),
           "stored.dat": written(TREE, 0)})

# kdat pack D, then unpacker D.dat (and kdat extract) give D back.
case("round_trip_with_unpacker", setup=under("src", TREE),
     steps=[{"args": ["pack", "src", "-o", "pak0.dat"]},
            {"prog": "unpacker", "args": ["pak0.dat"]},
            {"args": ["extract", "pak0.dat", "-C", "again"]},
            {"args": ["test", "pak0.dat"], "out": ["pak0.dat: %d entries, no damage found" % len(TREE)]}],
     tree=dict({"pak0.dat": written(TREE)}, **under("pak0", TREE), **under("again", TREE)))

# Names beyond ASCII are the bytes the system's file names give: the
# file system's on Linux, the ANSI code page under Windows.  The round trip
# gives the same names back either way.
ODD = {"caf\u00e9\\cr\u00e8me.txt": b"utf-8 on Linux, cp1252 on Windows", "na\u00efve.txt": b"x"}
case("round_trip_non_ascii_names", setup=under("src", ODD),
     steps=[{"args": ["pack", "src", "-o", "pak0.dat"]},
            {"prog": "unpacker", "args": ["pak0.dat"]}],
     tree=dict(**under("pak0", ODD)), ignore=["pak0.dat"])

# Latin-1 bytes that are no UTF-8 (Linux only: Wine's names are Unicode).
RAW = {"\udce9t\udce9.txt": b"latin-1 bytes"}
case("round_trip_raw_bytes_in_names", only="native", setup=under("src", RAW),
     steps=[{"args": ["pack", "src", "-o", "pak0.dat"]},
            {"prog": "unpacker", "args": ["pak0.dat"]},
            {"args": ["list", "pak0.dat"], "out_has": ["\xe9t\xe9.txt"]}],
     tree=dict({"pak0.dat": written({"\xe9t\xe9.txt": b"latin-1 bytes"})}, **under("pak0", RAW)))

case("pack_default_output_beside_folder", setup={"mods/lvl/a.txt": b"a"},
     steps=[{"args": ["pack", "mods{S}lvl{S}"]}],
     tree={"mods/lvl.dat": written({"a.txt": b"a"})})

# A link given as the folder is not followed to name the archive: it goes
# beside the link, never beside the folder two levels away, where it would
# replace a file of that name.  An archive reached through a link is
# extracted beside the link, where unpacker extracts it too.
case("pack_link_to_folder_names_archive_after_link", only="native",
     setup={"far/away/data/a.txt": b"a", "far/away/data.dat": b"the user's own file",
            "work/mylink": ("symlink", "../far/away/data")},
     steps=[{"args": ["pack", "mylink"], "cwd": "work"}],
     tree={"work/mylink.dat": written({"a.txt": b"a"})})
case("extract_link_to_archive_beside_link", only="native",
     setup={"far/away/pak0.dat": kdat.build({"entries": [{"name": "a.txt", "text": "a"}]}),
            "work/linked.dat": ("symlink", "../far/away/pak0.dat")},
     steps=[{"args": ["extract", "linked.dat"], "cwd": "work"},
            {"prog": "unpacker", "args": ["linked.dat"], "cwd": "work"}],
     tree={"work/linked/a.txt": b"a"})

case("pack_empty_folder", setup={"src/": None},
     steps=[{"args": ["pack", "src", "-o", "pak0.dat"]}],
     tree={"pak0.dat": written({})})

# The first entry in name order is the smallest, so it is compressed last:
# the others wait for it, more than the 64 MiB window holds, and go to the
# spill file beside the archive; they must come back from it whole, in
# their places, and the spill file must be gone.
SPILL = dict({"a_first.txt": b"first"},
             **{"b%02d.raw" % i: random.Random(40 + i).randbytes(8 << 20) for i in range(10)})
case("pack_spills_waiting_streams", setup=under("src", SPILL),
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "--store", "-j", "3", "-q"]}],
     tree={"pak0.dat": written(SPILL, 0)})

# ---- pack: skipped and refused ----------------------------------------------------------

case("pack_skips_links_and_fifos", only="native",
     setup={"src/a.txt": b"a", "src/link.txt": ("symlink", "a.txt"),
            "src/dir_link": ("symlink", "/etc"), "src/pipe": ("fifo",), "src/hollow/": None,
            "src/sub/b.txt": b"b"},
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-v"],
             "err_has": ["skipped src/link.txt: a symbolic link is not followed",
                         "skipped src/dir_link: a symbolic link is not followed",
                         "skipped src/pipe: not a regular file",
                         "skipped src/hollow: an empty folder"]},
            # without -v, one line counts each kind
            {"args": ["pack", "src", "-o", "again.dat"],
             "err_has": ["kdat: skipped 2 symbolic links (-L follows them), 1 file that is no regular file "
                         "(a device, socket or FIFO) and 1 empty folder; -v names each\n"],
             "err_lacks": ["skipped src/"]}],
     tree={"pak0.dat": written({"a.txt": b"a", "sub\\b.txt": b"b"}),
           "again.dat": written({"a.txt": b"a", "sub\\b.txt": b"b"})})

OLD = kdat.build({"entries": [{"name": "old.txt", "text": "the old archive"}]})
REFUSALS = [
    ("name_128_bytes", {"src/" + "n" * 128: b"x"}, "its name is 128 bytes or longer"),
    ("name_128_bytes_across_levels", {"src/" + "d" * 60 + "/" + "f" * 67: b"x"},
     "its name is 128 bytes or longer"),
    ("colon", {"src/a:b.txt": b"x"}, "its name leads outside the output folder"),
    ("only_dots_and_blanks", {"src/. ./a.txt": b"x"}, "its name leads outside the output folder"),
    ("device_name", {"src/maps/aux.txt": b"x"}, "its name names a device, not a file"),
    ("backslash_in_name", {"src/a\\b.txt": b"x"}, "its name holds a backslash"),
]
for label, files, message in REFUSALS:
    native_only = label in ("colon", "backslash_in_name", "only_dots_and_blanks", "device_name")
    case("pack_refuses_" + label, only="native" if native_only else None,
         archive=OLD, setup=dict({"src/good.txt": b"good"}, **files),
         steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-f"], "rc": 2,
                 "err_has": [message, "pak0.dat is left as it was"]}])

# Names that differ only in letter case would be one file on Windows:
# refused before anything is written, both named, by pack and by update.
# The pair among other names, sorting last, alone; letters beyond ASCII
# folded as the Windows build's code page folds them (Windows-1252: on
# Linux the bytes 0xC9 and 0xE9, under Wine the file system's E acute).
CASE_TWINS = [
    ("", {"src/html/Index.html": b"upper", "src/html/index.html": b"lower", "src/ok.txt": b"ok"},
     "src/html/Index.html and src/html/index.html", "native"),
    ("_sorting_last", {"src/a.txt": b"a", "src/zz/Last.txt": b"upper", "src/zz/last.txt": b"lower"},
     "src/zz/Last.txt and src/zz/last.txt", "native"),
    ("_alone", {"src/Only.txt": b"upper", "src/only.txt": b"lower"}, "src/Only.txt and src/only.txt", "native"),
    ("_beyond_ascii", {"src/a.txt": b"a", "src/\udcc9t\udce9.txt": b"upper", "src/\udce9t\udcc9.txt": b"lower"},
     "src/\xc9t\xe9.txt and src/\xe9t\xc9.txt", "native"),
    ("_beyond_ascii", {"src/a.txt": b"a", "src/\u00c9t\u00e9.txt": b"upper", "src/\u00e9t\u00c9.txt": b"lower"},
     "src\\\xc9t\xe9.txt and src\\\xe9t\xc9.txt", "wine"),
]
for label, args in [("pack", ["pack", "src", "-o", "pak0.dat", "-f"]), ("update", ["update", "pak0.dat", "src"])]:
    for twins, files, named, mode in CASE_TWINS:
        case(label + "_refuses_names_differing_in_case" + twins + ("_" + mode if twins == "_beyond_ascii" else ""),
             only=mode, archive=OLD, setup=files,
             steps=[{"args": args, "rc": 2,
                     "err_has": [named + " differ only in letter case", "pak0.dat is left as it was"]}])

# pack and update take -x on the name a file would get (a folder's name
# leaves out all beneath it; one that matches nothing is no error), and -T:
# only the files of a list, relative to the folder, a line each (CR LF,
# "./" and a name given twice too) or NUL-separated from standard input;
# a name of the list that -x leaves out is not looked for.
CHOICE_SRC = {"a.txt": b"a", "keep.txt": b"keep", "build\\x.o": b"x", "sub\\y.o": b"y", "sub\\z.txt": b"z"}
CHOICE_ROWS = [
    (["-x", "build", "-x", "*.o", "-x", "nothing*"], None, ["a.txt", "keep.txt", "sub\\z.txt"]),
    (["-x", "SUB/*"], None, ["a.txt", "build\\x.o", "keep.txt"]),
    (["-T", "list.txt"], None, ["a.txt", "sub\\y.o"]),
    (["-T", "-", "--null", "-x", "*.o"], b"keep.txt\0sub/y.o\0gone.o\0sub/z.txt\0", ["keep.txt", "sub\\z.txt"]),
]
case("pack_exclude_and_files_from", archive=OLD,
     setup=dict(under("src", CHOICE_SRC), **{"list.txt": b"a.txt\r\n./sub/y.o\nsub//y.o\n\n"}),
     steps=[dict({"args": ["pack", "src", "-o", "out%d.dat" % k, "-q"] + extra, "err_empty": True},
                 **({"stdin": stdin} if stdin else {})) for k, (extra, stdin, _) in enumerate(CHOICE_ROWS)] +
           [{"args": ["update", "pak0.dat", "src", "-x", "build", "-T", "list.txt", "-q"], "err_empty": True}],
     tree=dict({"out%d.dat" % k: written({n: CHOICE_SRC[n] for n in want})
                for k, (_, _, want) in enumerate(CHOICE_ROWS)},
               **{"pak0.dat": updated(OLD, {n: CHOICE_SRC[n] for n in ["a.txt", "sub\\y.o"]})}))

# A name of the list that is missing, no regular file or outside the
# folder is named, and nothing is written; so is a list that is missing.
case("pack_files_from_refused", archive=OLD, setup=dict(under("src", CHOICE_SRC), **{
         "list.txt": b"a.txt\nmissing.txt\nsub\n../a.txt\n./\n"}),
     steps=[{"args": ["pack", "src", "-o", "out.dat", "-T", "list.txt"], "rc": 2,
             "err_has": ["src{S}missing.txt, named in the list, does not exist",
                         "src{S}sub, named in the list, is not a regular file",
                         "../a.txt, named in the list, does not lie inside src",
                         "src{S}., named in the list, is not a regular file", "nothing written; out.dat is not made"]},
            {"args": ["update", "pak0.dat", "src", "-T", "nolist.txt"], "rc": 2,
             "err_has": ["nolist.txt does not exist", "pak0.dat is left as it was"]}])

# An excluded file is never looked at: its name is not refused.
case("pack_exclude_lifts_refusal", only="native", setup={"src/ok.txt": b"ok", "src/c*d.txt": b"x"},
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-x", "c*d.txt", "-q"], "err_empty": True}],
     tree={"pak0.dat": written({"ok.txt": b"ok"})})

# --skip-unfit: each name the archive or Windows cannot hold is skipped and
# named once, the later ones of names that differ only in letter case too,
# the rest packed, and the summary counts them.  Without it, the refusals
# above stay.
UNFIT_KEPT = {"ok.txt": b"ok", "READ.TXT": b"upper"}
case("pack_skip_unfit", only="native",
     setup=dict(under("src", UNFIT_KEPT), **{"src/a?b.txt": b"x", "src/" + "n" * 128: b"x",
                                             "src/Read.txt": b"mixed", "src/read.txt": b"lower"}),
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "--skip-unfit"],
             "err_once": ["skipped src/a?b.txt: its name holds one of",
                          "skipped src/" + "n" * 128 + ": its name is 128 bytes or longer",
                          "skipped src/Read.txt: its name differs from src/READ.TXT only in letter case",
                          "skipped src/read.txt: its name differs from src/Read.txt only in letter case"],
             "out_has": ["packed 2 files (4 files skipped for a name Windows or the archive cannot hold), "]},
            {"args": ["update", "pak0.dat", "src", "--skip-unfit"],
             "out_has": ["pak0.dat: nothing to update (0 added, 0 replaced, 2 unchanged, "
                         "4 skipped for a name Windows or the archive cannot hold)"]}],
     tree={"pak0.dat": updated(written(UNFIT_KEPT), UNFIT_KEPT)})
case("pack_skip_unfit_long_name", setup={"src/good.txt": b"good", "src/" + "n" * 128: b"x"},
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "--skip-unfit"],
             "err_once": ["skipped src{S}" + "n" * 128 + ": its name is 128 bytes or longer"],
             "out_has": ["packed 1 file (1 file skipped for a name Windows or the archive cannot hold), "]}],
     tree={"pak0.dat": written({"good.txt": b"good"})})

# A name in UTF-8 is packed as its bytes, which the Windows build reads as
# Windows-1252: E acute and e acute become two names there, told apart
# still (0xC3 0x89 and 0xC3 0xA9), so Linux packs them both.
UTF8_TWINS = {"\u00c9.txt": b"upper", "\u00e9.txt": b"lower"}
case("pack_keeps_utf8_letters_windows_tells_apart", only="native", setup=under("src", UTF8_TWINS),
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-q"]}],
     tree={"pak0.dat": written({n.encode().decode("latin-1"): b for n, b in sorted(UTF8_TWINS.items())})})

case("pack_refuses_file_of_4_gib", only="native", archive=OLD,
     setup={"src/a.txt": b"a", "src/huge.bin": ("sparse", 1 << 32)},
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-f"], "rc": 2,
             "err_has": ["huge.bin is 4 GiB or larger"]}])

case("pack_refuses_archive_past_4_gib", only="native", archive=OLD,
     setup={"src/a.bin": ("sparse", 3 << 30), "src/b.bin": ("sparse", 3 << 30)},
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "--store", "-f"], "rc": 2,
             "err_has": ["pak0.dat would pass 4 GiB"]}])

case("pack_refuses_archive_inside_folder", setup={"src/a.txt": b"a"},
     steps=[{"args": ["pack", "src", "-o", "src{S}self.dat"], "rc": 2,
             "err_has": ["lies inside src; the archive would pack itself"]}])

case("pack_refuses_missing_folder",
     steps=[{"args": ["pack", "nothing", "-o", "pak0.dat"], "rc": 2,
             "err_has": ["nothing does not exist"]}])

# A folder the user may not reach is named as such, not as "no folder".
case("pack_refuses_folder_out_of_reach", only="native",
     setup={"closed/src/a.txt": b"a"}, chmod={"closed": 0o000},
     steps=[{"args": ["pack", "closed{S}src", "-o", "pak0.dat"], "as_nobody": True, "rc": 2,
             "err_has": ["closed{S}src cannot be reached: Permission denied"]}])
case("pack_refuses_file_as_folder", setup={"src": b"a file"},
     steps=[{"args": ["pack", "src", "-o", "pak0.dat"], "rc": 2, "err_has": ["src is not a folder"]}])

case("pack_refuses_folder_as_output", setup={"src/a.txt": b"a", "out.dat/": None},
     steps=[{"args": ["pack", "src", "-o", "out.dat"], "rc": 2, "err_has": ["out.dat is a folder"]}])

# The output name leads to a device: nothing is written to it, and the
# link stays as it was.
case("pack_refuses_link_to_dev_full", only="native",
     setup={"src/a.txt": b"a", "out.dat": ("symlink", "/dev/full")},
     steps=[{"args": ["pack", "src", "-o", "out.dat"], "rc": 2,
             "err_has": ["out.dat is not a regular file"]}])

# A link to an archive is followed: the archive it names is replaced.
case("pack_through_link_to_archive", only="native",
     archive=OLD, setup={"src/a.txt": b"a", "out.dat": ("symlink", "pak0.dat")},
     steps=[{"args": ["pack", "src", "-o", "out.dat", "-f"]}],
     tree={"pak0.dat": written({"a.txt": b"a"})})

# ---- failing and interrupted runs leave the old archive as it was ---------------------------

case("pack_unreadable_file", only="native", archive=OLD,
     setup={"src/a.txt": b"a", "src/secret.txt": b"no entry"}, chmod={"src/secret.txt": 0},
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-f"], "as_nobody": True, "rc": 2,
             "err_has": ["secret.txt cannot be opened for reading", "pak0.dat is left as it was"]}])

case("pack_disk_full", only="native", archive=OLD, setup=under("src", TREE),
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-f"], "file_size_limit": 100000, "rc": 2,
             "err_has": ["is the disk full?", "pak0.dat is left as it was"]}])

case("update_disk_full", only="native",
     archive={"entries": [{"name": "keep.raw", "hex": NOISE.hex() * 40}, {"name": "a.txt"}]},
     setup={"src/a.txt": NOISE * 30},
     steps=[{"args": ["update", "pak0.dat", "src", "-0"], "file_size_limit": 300000, "rc": 2,
             "err_has": ["is the disk full?", "pak0.dat is left as it was"]}])

case("delete_disk_full", only="native",
     archive={"entries": [{"name": "keep.raw", "hex": NOISE.hex() * 40}, {"name": "a.txt"}]},
     steps=[{"args": ["delete", "pak0.dat", "a.txt"], "file_size_limit": 100000, "rc": 2,
             "err_has": ["is the disk full?", "pak0.dat is left as it was"]}])

LARGE = {"big%d.raw" % i: random.Random(i).randbytes(6 << 20) for i in range(6)}
# The new file is for its owner's eyes only while it fills (Linux).  Interrupted
# (SIGTERM; the console's Ctrl-C under Windows), the run removes it and ends
# as interrupted.
case("pack_killed_mid_run", archive=OLD, setup=under("src", LARGE),
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-9", "-j", "1", "-f"],
             "kill_when": ".pak0.dat.*.tmp", "temp_mode": 0o600,
             "err_has": ["kdat: interrupted; ", "pak0.dat is as it was\n"]}])

# ---- a replaced archive keeps its owner, group and permissions (Linux) ----------------------
UMASK = os.umask(0)
os.umask(UMASK)
case("update_keeps_owner_group_and_mode", only="native", archive=OLD, setup={"src/a.txt": b"a"},
     chown={"pak0.dat": (65534, 65534)}, chmod={"pak0.dat": 0o600},
     steps=[{"args": ["update", "pak0.dat", "src"]}],
     stat_after={"pak0.dat": (0o600, 65534, 65534)}, ignore=["pak0.dat"])
case("pack_over_archive_keeps_mode", only="native", archive=OLD, setup={"src/a.txt": b"a"},
     chmod={"pak0.dat": 0o600},
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-f"]}],
     stat_after={"pak0.dat": (0o600, None, None)}, tree={"pak0.dat": written({"a.txt": b"a"})})
case("pack_new_archive_has_a_new_files_mode", only="native", setup={"src/a.txt": b"a"},
     steps=[{"args": ["pack", "src", "-o", "new.dat"]}],
     stat_after={"new.dat": (0o666 & ~UMASK, None, None)},
     tree={"new.dat": written({"a.txt": b"a"})})

# ---- the progress line on a terminal (Linux: standard error on a pseudo-terminal) -----------
# "stderr_terminal": the start of the line that must be shown and wiped,
# or "" for none at all.
# Four bits of noise a byte: streams that take a while to inflate.
NIBBLES = {"half%d.raw" % i: random.Random(20 + i).randbytes(20 << 20).translate(
    bytes(b & 15 for b in range(256))) for i in range(4)}
SHOW_AT_ONCE = {"LUMIVANE_PROGRESS_MS": "0"}
case("progress_on_terminal", only="native", setup=dict(under("src", LARGE), **under("half", NIBBLES)),
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-9", "-j", "2"],
             "stderr_terminal": "packing: "},
            {"args": ["pack", "src", "-o", "quiet.dat", "-9", "-j", "2", "--quiet"],
             "stderr_terminal": ""},
            {"args": ["pack", "half", "-o", "half.dat", "-1", "-q"]},
            # a fast machine tests and extracts it before the line is due:
            # the line is asked for at once
            {"args": ["test", "half.dat", "-j", "1"], "stderr_terminal": "testing: ", "env": SHOW_AT_ONCE},
            {"args": ["extract", "half.dat", "-C", "out", "-j", "1"], "stderr_terminal": "extracting: ",
             "env": SHOW_AT_ONCE},
            {"args": ["extract", "half.dat", "-C", "quiet", "-j", "1", "-q"], "stderr_terminal": "",
             "env": SHOW_AT_ONCE}],
     ignore=["pak0.dat", "quiet.dat", "half.dat", "out/", "quiet/"])

# ---- update -----------------------------------------------------------------------------

# Kept entries keep their bytes: a stream at level 9 with bytes after it,
# fields the format does not use, a name field with bytes after its NUL.
ODD_OLD = {"header_unused": 7, "entries": [
    {"name": "Maps\\Gate.bsp", "text": "old gate"},
    {"name": "scripts\\keep.ks", "hex": SCRIPT.hex(), "zlib": 9, "stream_pad": 3,
     "unused": 0xDEADBEEF},
    {"name_hex": (b"raw\\keep.bin\0" + b"\xAA" * 115).hex(), "hex": NOISE.hex()},
    {"name": "\\\\textures\\\\Wall.raw", "text": "old wall", "zlib": 6},
    {"name": "shorter.txt", "repeat": ["abc", 100], "zlib": 6, "size": 200}]}
ODD_OLD_BYTES = kdat.build(ODD_OLD)
NEW = {"maps\\gate.bsp": b"new gate", "textures\\wall.raw": SCRIPT, "added\\z.txt": b"z",
       "added\\a.txt": b"a"}
case("update_keeps_raw_bytes", archive=ODD_OLD, setup=under("src", NEW),
     steps=[{"args": ["update", "pak0.dat", "src", "-j", "3"]}],
     tree={"pak0.dat": updated(ODD_OLD_BYTES, NEW)})

# The new archive's data are on disk before its name replaces the old one.
for label, args in [("pack", ["pack", "src", "-o", "pak0.dat", "-f"]), ("update", ["update", "pak0.dat", "src"])]:
    case(label + "_flushes_before_rename", only="native", archive=OLD, setup={"src/a.txt": b"a"},
         steps=[{"args": args, "flushed_before_rename": True}], ignore=["pak0.dat"])

# An entry whose file holds its contents keeps its record and raw bytes
# (a stream at level 9 with bytes after it, a name field with bytes after
# its NUL), a file of the same size with other bytes replaces its entry;
# -v names what changed, and only that.
SAME = {"maps\\gate.bsp": b"new gate", "scripts\\keep.ks": SCRIPT, "raw\\keep.bin": NOISE,
        "added\\a.txt": b"a"}
case("update_keeps_unchanged_entries", archive=ODD_OLD, setup=under("src", SAME),
     steps=[{"args": ["update", "pak0.dat", "src", "-v"],
             "out_has": ["M Maps\\Gate.bsp\nA added\\a.txt\nupdated pak0.dat: 1 added, 1 replaced, 2 unchanged, "
                         "2 kept without a file, "]}],
     tree={"pak0.dat": updated(ODD_OLD_BYTES, SAME)})

# An update that changes nothing writes nothing: the archive keeps its bytes
# and its time (set far back first; find names it if it is newer).
case("update_nothing_to_update", archive=ODD_OLD,
     setup=under("src", {"Maps\\Gate.bsp": b"old gate", "scripts\\keep.ks": SCRIPT}),
     steps=[{"tool": "touch", "args": ["-d", "@1000000000", "pak0.dat"]},
            {"args": ["update", "pak0.dat", "src", "-v"],
             "out": ["pak0.dat: nothing to update (0 added, 0 replaced, 2 unchanged, 3 kept without a file)"]},
            {"tool": "find", "args": ["pak0.dat", "-newermt", "@1000000001"], "out": []}],
     tree={"pak0.dat": ODD_OLD_BYTES})

# --delete mirrors the folder: the entries it has no file for go (D);
# -n names what would be done and leaves the archive as it was.
MIRROR = {"maps\\gate.bsp": b"new gate", "scripts\\keep.ks": SCRIPT, "added\\a.txt": b"a"}
MIRRORED = updated(ODD_OLD_BYTES, MIRROR, delete=True)
case("update_delete_mirrors_folder", archive=ODD_OLD, setup=dict(under("src", MIRROR), **{"old.dat": ODD_OLD_BYTES}),
     steps=[{"args": ["update", "pak0.dat", "src", "--delete", "-n"],
             "out": ["M Maps\\Gate.bsp", "D raw\\keep.bin", "D \\\\textures\\\\Wall.raw", "D shorter.txt",
                     "A added\\a.txt",
                     "would update pak0.dat: 1 added, 1 replaced, 1 unchanged, 3 deleted; nothing changed"]},
            {"args": ["update", "pak0.dat", "src", "-n", "-q"],
             "out": ["M Maps\\Gate.bsp", "A added\\a.txt"]},
            {"args": ["pak0.dat", "old.dat"], "tool": "cmp"},
            {"args": ["update", "pak0.dat", "src", "--delete", "-v"],
             "out_has": ["M Maps\\Gate.bsp\nD raw\\keep.bin\nD \\\\textures\\\\Wall.raw\nD shorter.txt\n"
                         "A added\\a.txt\nupdated pak0.dat: 1 added, 1 replaced, 1 unchanged, 3 deleted, "]},
            {"args": ["update", "pak0.dat", "src", "--delete"],
             "out": ["pak0.dat: nothing to update (0 added, 0 replaced, 3 unchanged)"]}],
     tree={"pak0.dat": MIRRORED})

case("update_round_trip", archive={"entries": [{"name": "a.txt", "text": "old"},
                                               {"name": "maps\\b.bsp", "text": "bee", "zlib": 6}]},
     setup={"src/a.txt": SCRIPT, "src/new/c.txt": b"c"},
     steps=[{"args": ["update", "pak0.dat", "src"]},
            {"prog": "unpacker", "args": ["pak0.dat"]}],
     tree={"pak0/a.txt": SCRIPT, "pak0/maps/b.bsp": b"bee", "pak0/new/c.txt": b"c"},
     ignore=["pak0.dat"])

case("update_missing_archive", setup={"src/a.txt": b"a"},
     steps=[{"args": ["update", "none.dat", "src"], "rc": 2,
             "err_has": ["none.dat does not exist; kdat pack makes a new archive"]}])

case("update_refuses_damaged_archive", archive={"entries": [{"name": "a.txt"}], "truncate": 100},
     setup={"src/a.txt": b"a"},
     steps=[{"args": ["update", "pak0.dat", "src"], "rc": 2,
             "err_has": ["its directory runs past the end of the file; not updated"]}])

case("update_refuses_kept_data_past_end", archive={"entries": [{"name": "a.txt", "data_offset": 9000}]},
     setup={"src/b.txt": b"b"},
     steps=[{"args": ["update", "pak0.dat", "src"], "rc": 2,
             "err_has": ["entry #0 a.txt has its data past the end of the archive",
                         "pak0.dat is left as it was"]}])

case("update_refuses_archive_inside_folder",
     setup={"src/a.txt": b"a", "src/pak0.dat": OLD},
     steps=[{"args": ["update", "src{S}pak0.dat", "src"], "rc": 2,
             "err_has": ["lies inside src"]}])

# ---- standard input and output ----------------------------------------------------------

# pack -o - writes the archive to standard output, its names and summary
# to standard error; the archive is the one pack writes to a file.
PIPED = {"a.txt": SCRIPT, "sub\\b.txt": b"b", "big.bin": BIG}
case("pack_to_stdout", setup=under("src", PIPED),
     steps=[{"args": ["pack", "src", "-o", "-", "-v"], "stdout_to": "out.dat",
             "err_has": ["a.txt\n", "sub\\b.txt\n", "packed 3 files, "]}],
     tree={"out.dat": written(PIPED)})

case("pack_to_stdout_refuses_terminal", only="native", setup={"src/a.txt": b"a"},
     steps=[{"args": ["pack", "src", "-o", "-"], "stdout_terminal": True, "rc": 2, "out_bytes": b"",
             "err_has": ["standard output is a terminal; no archive is written there"]}])

# "-" reads the archive from standard input, a pipe, for every command that
# only reads one: read to its end first, past any one read of the pipe
# (BIG: several MB).
STDIN = {"a.txt": SCRIPT, "sub\\b.txt": b"b", "big.bin": BIG}
for label, args, want in [
        ("list", ["list", "-", "sub/*"], {"out_has": ["sub\\b.txt\n", "1 of 3 entries"]}),
        ("test", ["test", "-"], {"out": ["-: 3 entries, no damage found"]}),
        ("sum", ["sum", "-", "sub"], {"out": [sum_line(b"b", "sub\\b.txt")]}),
        ("cat", ["cat", "-", "big.bin"], {"out_bytes": BIG}),
        ("diff", ["diff", "-", "pak0.dat"], {"out_has": ["0 changed, 3 the same"]}),
        ("extract", ["extract", "-", "-C", "out"], {}),
        ("merge", ["merge", "-", "pak0.dat", "-o", "new.dat"], {"out_has": ["merged "]}),
        ("dev_stdin", ["list", "/dev/stdin"], {"out_has": ["3 entries"]})]:
    case("stdin_" + label, only="native" if label == "dev_stdin" else None, setup={"pak0.dat": written(STDIN)},
         steps=[dict({"args": args, "stdin_from": "pak0.dat"}, **want)],
         tree=under("out", STDIN) if label == "extract" else {},
         ignore=["new.dat"])

# What cannot come through a pipe is named as a pipe; the archive is not
# touched, and no file named "-" appears.
for label, args, err in [
        ("delete", ["delete", "-", "a.txt"],
         "- is standard input, a pipe: kdat delete changes an archive file in place"),
        ("update", ["update", "-", "src"],
         "- is standard input, a pipe: kdat update changes an archive file in place"),
        ("extract_without_folder", ["extract", "-"],
         "standard input is a pipe, with no file name to name the output folder after; give one with -C"),
        ("empty", ["list", "-"], "standard input is empty")]:
    case("stdin_refused_" + label, setup={"pak0.dat": written({"a.txt": b"a"}), "src/a.txt": b"new", "none": b""},
         steps=[{"args": args, "stdin_from": "none" if label == "empty" else "pak0.dat", "rc": 2,
                 "err_has": [err]}])

# A pipe given by name is named as a pipe where it cannot serve (the FIFO
# has no writer: a command that waited on it would hang).
case("delete_names_pipe", only="native", setup={"fifo": ("fifo",)},
     steps=[{"args": ["delete", "fifo", "a.txt"], "rc": 2,
             "err_has": ["fifo is a pipe: kdat delete changes an archive file in place, which a pipe cannot be; "
                         "nothing deleted"]}])

case("pack_refuses_pipe_output", only="native", setup={"src/a.txt": b"a", "fifo": ("fifo",)},
     steps=[{"args": ["pack", "src", "-o", "fifo", "-f"], "rc": 2,
             "err_has": ["fifo is a pipe, where no archive can be put in place; -o - writes it to standard output"]}])

# ---- list -------------------------------------------------------------------------------

LISTED = {"entries": [{"name": "maps\\gate.bsp", "text": "hello"},
                      {"name": "scripts\\a.ks", "repeat": ["abc", 1000], "zlib": 6},
                      {"name": "ctl\x01name", "text": ""}]}
PACKED_LEN = len(zlib.compress(b"abc" * 1000, 6))
case("list_table", archive=LISTED,
     steps=[{"args": ["list", "pak0.dat"], "err_empty": True, "out": [
         "  index         size       packed  ratio  name",
         "      0            5       stored     0%  maps\\gate.bsp",
         "      1         3000 %12d    %2d%%  scripts\\a.ks" % (PACKED_LEN, round(100 - 100 * PACKED_LEN / 3000)),
         "      2            0       stored      -  ctl\\x01name",
         "%7s %12d %12d    %2d%%  3 entries" % ("", 3005, PACKED_LEN + 5,
                                                          round(100 - 100 * (PACKED_LEN + 5) / 3005))]}])

case("list_json", archive=LISTED,
     steps=[{"args": ["list", "--json", "pak0.dat"], "out_has": [
         '{"index": 1, "size": 3000, "packed_size": %d, "stored": false, "data_offset": 21, '
         '"name": "scripts\\\\a.ks", "name_hex": "736372697074735c612e6b73"}' % PACKED_LEN,
         '"name": "ctl\\u0001name"', '"totals": {"entries": 3, "size": 3005, "packed_size": %d}'
         % (PACKED_LEN + 5)]}])

# Names are bytes: the JSON listing stays strict UTF-8 whatever they hold.
# Valid UTF-8 is kept; the rest (surrogates, overlong forms, past U+10FFFF,
# stray and cut-short sequences) is read as Latin-1, name_hex exact.
NAME_BYTES = [b"caf\xc3\xa9.txt", b"smile\xf0\x9f\x98\x80", b"top\xf4\x8f\xbf\xbf",
              b"below\xed\x9f\xbf", b"surrogate\xed\xa0\x80", b"over\xc0\xaf", b"over3\xe0\x80\x80",
              b"past\xf4\x90\x80\x80", b"f5\xf5\x80\x80\x80", b"stray\x80", b"cut\xe2\x82",
              b"latin\xe9t\xe9", b"quote\"back\\slash"]
case("list_json_strict_utf8", archive={"entries": [
    {"name_hex": n.ljust(128, b"\0").hex(), "text": "x"} for n in NAME_BYTES]},
     steps=[{"args": ["list", "--json", "pak0.dat"],
             "json_names": [n.decode("latin-1") for n in NAME_BYTES]}])

case("list_many_entries", archive={"entries": [{"name": "f%05d" % i, "text": ""} for i in range(20000)]},
     steps=[{"args": ["list", "pak0.dat"], "out_has": ["  19999            0       stored      -  f19999\n",
                                                       "20,000 entries\n"]}])

# A listing that cannot be written is a failure, said on standard error.
for flags in ([], ["--json"]):
    case("list_to_full_output" + "_json" * bool(flags), only="native", archive=LISTED,
         steps=[{"args": ["list", "pak0.dat"] + flags, "stdout_full": True, "rc": 2,
                 "err_has": ["cannot write to standard output (No space left on device)"]}])

for label, raw, rc, message in [
        ("missing", None, 2, "nothing.dat does not exist"),
        ("not_kdat", b"PK\3\4" + bytes(40), 2, "pak0.dat is not a KDAT archive"),
        ("not_kdat_text", b"just some text\n", 2, "pak0.dat is not a KDAT archive"),
        ("empty", b"", 2, "pak0.dat is empty"),
        ("cut_header", kdat.MAGIC + bytes(6), 1, "pak0.dat is cut short inside its header")]:
    case("list_refuses_" + label, archive=raw,
         steps=[{"args": ["list", "nothing.dat" if raw is None else "pak0.dat"], "rc": rc,
                 "err_has": [message]}])

# ---- test: each kind of damage, and unpacker's word on the same archive -------------------

GOOD2 = {"name": "good.txt", "text": "good", "zlib": 6}
DAMAGE = [
    ("sound", [GOOD2, {"name": "maps\\b.txt", "text": "b"}], None),
    ("name_without_end", [GOOD2, {"name_hex": (b"n" * 128).hex()}], "has no end to its name"),
    ("name_leads_out", [GOOD2, {"name": "..\\evil.txt"}], "leads outside the output folder"),
    ("device_name", [GOOD2, {"name": "x\\COM1.txt"}], "names a device, not a file"),
    ("name_ends_in_backslash", [GOOD2, {"name": "maps\\"}], "names a folder, not a file (its name ends in a backslash)"),
    ("slash_in_name", [GOOD2, {"name": "maps/a.txt"}], "has a slash in its name, which is no separator in an archive"),
    ("data_past_end", [GOOD2, {"name": "b.txt", "data_offset": 0xFFFFFF00}],
     "has its data past the end of the archive"),
    ("bad_stream", [GOOD2, {"name": "b.txt", "stream_hex": "00112233445566778899"}],
     "has bad compressed data"),
    ("cut_stream", [GOOD2, {"name": "b.txt", "repeat": ["xyz", 500], "zlib": 6, "stream_cut": 4}],
     "has a compressed stream that is cut short"),
    ("bad_checksum", [GOOD2, {"name": "b.txt", "stream_hex":
                              (zlib.compress(b"xyz" * 50)[:-1] + b"\0").hex(), "size": 150}],
     "has bad compressed data"),
    ("holds_more", [GOOD2, {"name": "b.txt", "repeat": ["xyz", 50], "zlib": 6, "size": 10}],
     "holds more than its recorded 10 bytes"),
]
for label, entries, fault in DAMAGE:
    n = len(entries)
    out = (["pak0.dat: %d entries, no damage found" % n] if fault is None else
           ["pak0.dat: entry #1 %s %s" % (kdat.name_field(entries[1]).split(b"\0")[0][:128]
                                          .decode("latin-1"), fault),
            "pak0.dat: 1 of %d entries damaged" % n])
    case("test_" + label, archive={"entries": entries}, ignore=["pak0/"],
         steps=[{"args": ["test", "pak0.dat", "-j", "4"], "rc": 0 if fault is None else 1, "out": out},
                {"prog": "unpacker", "args": ["pak0.dat"], "unpacker_error": fault is not None}])

# What is no KDAT archive at all is a failure (status 2), not damage.
case("test_archive_not_kdat", archive=b"KDA\0" + bytes(12), ignore=["pak0/"],
     steps=[{"args": ["test", "pak0.dat"], "rc": 2, "out": [], "err_has": ["pak0.dat is not a KDAT archive"]},
            {"prog": "unpacker", "args": ["pak0.dat"], "unpacker_error": True}])

# Damage of the archive as a whole; unpacker refuses these too.
for label, raw, said in [("cut_header", kdat.MAGIC + bytes(6), "is cut short inside its header"),
                         ("directory_past_end", kdat.build({"entries": [{"name": "a.txt", "text": "a"}],
                                                           "truncate": 100}),
                          "is damaged: its directory runs past the end of the file")]:
    case("test_archive_" + label, archive=raw, ignore=["pak0/"],
         steps=[{"args": ["test", "pak0.dat"], "rc": 1, "out": ["pak0.dat " + said]},
                {"prog": "unpacker", "args": ["pak0.dat"], "unpacker_error": True}])

# Where test is stricter than unpacker: a stream that inflates to less than
# its recorded size is written short by unpacker, and is damage here.
# With workers (two entries, so that they start) and without: a worker
# hands over only a stream that inflates to its recorded size.
SHORT_STREAM = {"name": "a.txt", "text": "abc" * 10, "zlib": 6, "size": 1000}
SHORT_OUT = ["pak0.dat: entry #0 a.txt inflates to 30 bytes, not its recorded 1000",
             "pak0.dat: 1 of 2 entries damaged"]
case("test_stream_shorter_than_recorded",
     archive={"entries": [SHORT_STREAM, GOOD2]},
     steps=[{"args": ["test", "pak0.dat"], "rc": 1, "out": SHORT_OUT},
            {"args": ["test", "pak0.dat", "-j", "4"], "rc": 1, "out": SHORT_OUT},
            {"args": ["test", "pak0.dat", "-j", "1"], "rc": 1, "out": SHORT_OUT}])

case("test_every_fault_reported",
     archive={"entries": [{"name": "..\\a"}, GOOD2, {"name": "b", "stream_hex": "0011"},
                          {"name": "c", "data_offset": 0xFFFFFF00}]},
     steps=[{"args": ["test", "pak0.dat", "-j", "1"], "rc": 1, "out": [
         "pak0.dat: entry #0 ..\\a leads outside the output folder",
         "pak0.dat: entry #2 b has bad compressed data",
         "pak0.dat: entry #3 c has its data past the end of the archive",
         "pak0.dat: 3 of 4 entries damaged"]}])

# ---- extract -------------------------------------------------------------------------------

PICK = {"entries": [{"name": "maps\\city\\gate.bsp", "text": "gate"},
                    {"name": "maps\\Harbor.BSP", "text": "harbor", "zlib": 6},
                    {"name": "scripts\\intro.ks", "text": "intro"},
                    {"name": "readme.txt", "text": "read me"}]}
EXTRACT_PICKS_FROM = len(CASES)
for label, patterns, want in [
        ("one_level_star", ["maps\\*.bsp"], {"maps/Harbor.BSP": b"harbor"}),
        ("across_levels", ["maps\\**\\*.bsp"], {"maps/city/gate.bsp": b"gate", "maps/Harbor.BSP": b"harbor"}),
        ("star_star_inside_a_level", ["maps\\**.bsp"], {"maps/Harbor.BSP": b"harbor"}),
        ("zero_levels", ["**\\harbor.bsp"], {"maps/Harbor.BSP": b"harbor"}),
        ("slash_and_case", ["MAPS/harbor.???"], {"maps/Harbor.BSP": b"harbor"}),
        ("any_depth", ["*.bsp"], {"maps/city/gate.bsp": b"gate", "maps/Harbor.BSP": b"harbor"}),
        ("folder", ["maps"], {"maps/city/gate.bsp": b"gate", "maps/Harbor.BSP": b"harbor"}),
        ("folder_with_separator", ["maps/city/"], {"maps/city/gate.bsp": b"gate"}),
        ("several", ["readme.txt", "scripts\\*"], {"readme.txt": b"read me", "scripts/intro.ks": b"intro"}),
        ("all", [], {"maps/city/gate.bsp": b"gate", "maps/Harbor.BSP": b"harbor",
                     "scripts/intro.ks": b"intro", "readme.txt": b"read me"})]:
    case("extract_" + label, archive=PICK,
         steps=[{"args": ["extract", "pak0.dat"] + patterns,
                 "out": ["extracted %d of %d %s into " % (len(want), len(want), "entry" if len(want) == 1
                                                          else "entries")], "out_has": []}],
         tree={"pak0/" + k: v for k, v in want.items()})
for c in CASES[EXTRACT_PICKS_FROM:]:
    # the folder is named by its full path: only the start is compared
    c["steps"][0]["out_has"] = [c["steps"][0].pop("out")[0]]

# One table of near misses, run through every command that takes patterns:
# a name that holds the pattern's last level as a suffix, as a prefix or
# inside a level, one in another letter case, a folder whose name begins
# like the pattern's.  "**" as a level passes over whole levels only; with
# a separator "*" and "?" stay in one level; each pattern with a separator
# is given with either one.
import hashlib  # noqa: E402
NEAR_NAMES = ["dio.h", "include\\dio.h", "include\\stdio.h", "include\\dio.h.bak", "include\\linux\\mdio.h",
              "includes\\dio.h", "a\\b\\dio.h", "Sys\\Linux\\DIO.H"]
NEAR = {"entries": [dict({"name": n, "text": n + "\n"}, **({"zlib": 6} if i % 2 else {}))
                    for i, n in enumerate(NEAR_NAMES)]}
NEAR_NEW = {"entries": [{"name": n, "text": "new " + n + "\n"} for n in NEAR_NAMES]}
NEAR_ROWS = [
    ("**/dio.h", ["dio.h", "include\\dio.h", "includes\\dio.h", "a\\b\\dio.h", "Sys\\Linux\\DIO.H"]),
    ("include/**/dio.h", ["include\\dio.h"]),
    ("SYS/**/dio.h", ["Sys\\Linux\\DIO.H"]),
    ("include/*dio.h", ["include\\dio.h", "include\\stdio.h"]),
    ("a/?/dio.h", ["a\\b\\dio.h"]),
    ("include/**", ["include\\dio.h", "include\\stdio.h", "include\\dio.h.bak", "include\\linux\\mdio.h"]),
    ("dio.h", ["dio.h"]),
    ("*dio.h", ["dio.h", "include\\dio.h", "include\\stdio.h", "include\\linux\\mdio.h", "includes\\dio.h",
                "a\\b\\dio.h", "Sys\\Linux\\DIO.H"]),
]
NEAR_FORMS = [(pattern, want) for pattern, want in NEAR_ROWS]
NEAR_FORMS += [(pattern.replace("/", "\\"), want) for pattern, want in NEAR_ROWS if "/" in pattern]
assert NEAR_FORMS and all(set(w) <= set(NEAR_NAMES) for _, w in NEAR_FORMS)


def near_step(command, k, pattern, want):
    """The step of one command on one pattern: what it must print or leave."""
    if command == "list":
        return {"args": ["list", "--json", "pak0.dat", pattern], "json_names": want}
    if command == "extract":
        return {"args": ["extract", "pak0.dat", pattern, "-C", "out%d" % k, "-q"], "out": []}
    if command == "delete":
        return {"args": ["delete", "pak0.dat", pattern, "-n", "-q"], "out": want}
    if command == "cat":
        return {"args": ["cat", "pak0.dat", pattern], "out_bytes": "".join(n + "\n" for n in want).encode()}
    if command == "sum":
        return {"args": ["sum", "pak0.dat", pattern, "-q"],
                "out": ["%s  %s" % (hashlib.sha256((n + "\n").encode()).hexdigest(), n.replace("\\", "/"))
                        for n in want]}
    if command == "diff":
        want = sorted(want, key=lambda n: n.lower().encode())  # diff's order: names as the game reads them
        return {"args": ["diff", "pak0.dat", "new.dat", pattern, "--json"], "rc": 1,
                "out": ['{"old": "pak0.dat", "new": "new.dat",', ' "added": [],', ' "removed": [],',
                        ' "changed": ['] +
                       ['  {"name": "%s", "name_hex": "%s", "old_size": %d, "new_size": %d}%s'
                        % (n.replace("\\", "\\\\"), n.encode().hex(), len(n) + 1, len(n) + 5,
                           "," if i + 1 < len(want) else "") for i, n in enumerate(want)] + [' ]}']}
    raise ValueError("no step for the command " + command)


for command in ["list", "extract", "delete", "cat", "sum", "diff"]:
    case("patterns_near_misses_" + command, archive=NEAR, setup={"new.dat": kdat.build(NEAR_NEW)},
         steps=[near_step(command, k, pattern, want) for k, (pattern, want) in enumerate(NEAR_FORMS)],
         tree={"out%d/%s" % (k, n.replace("\\", "/")): (n + "\n").encode()
               for k, (_, want) in enumerate(NEAR_FORMS) for n in want} if command == "extract" else {})

# unpacker into a file, interrupted: each line reached the file before its
# file was begun, and what the workers named ahead of the lines is taken
# back before the signal ends the run, so every file on disk is named.  The
# signal comes once the 700th file is on disk, which the workers name long
# before the writer is done with the 20,000 lines.
case("unpacker_interrupted_names_every_file",
     archive={"entries": [{"name": "f%05d.bin" % i, "random": [i, 300]} for i in range(20000)]},
     steps=[{"prog": "unpacker", "args": ["pak0.dat"], "kill_when": "pak0/f00700.bin", "names_files_in": "pak0",
             "alone_by_default": True}],
     ignore=["pak0/"])

# kdat extract interrupted: what the workers named ahead of the writer is
# taken back before the signal ends the run, so the files on disk are the
# first N entries' of the note "interrupted after N of ...", each whole,
# and no folder of a later entry is left (the later half lie in folders
# of their own; the signal comes once the first of them is on disk).  The
# output folder lies in one the run makes: on Windows a file is written
# ahead only where the folder beside the output folder gives its files
# what the output folder does, which the case's own folder (open to all)
# does not.
INTERRUPTED = {"entries": [{"name": ("f%05d.bin" if i < 10000 else "later%02d\\f%05d.bin" % (i % 50, i)) % (() if i >= 10000 else (i,)),
                            "random": [i, 300]} for i in range(20000)]}
case("extract_interrupted_leaves_the_first_entries", archive=INTERRUPTED,
     steps=[{"args": ["extract", "pak0.dat", "-C", "made/out", "-q"], "kill_when": "made/out/later00/f10000.bin",
             "within_note": ("made/out", INTERRUPTED["entries"])}],
     ignore=["made/"])

# -C makes the folders above it that are missing, as unzip -d and 7z -o do.
case("extract_makes_parent_folders", archive=PICK,
     steps=[{"args": ["extract", "pak0.dat", "readme.txt", "-C", "deep{S}new{S}path", "-q"], "out": []}],
     tree={"deep/new/path/readme.txt": b"read me"})

# A plain name is a name at the top; one that matches nothing there but
# names entries below says so, and what to type: as a last level first,
# as a folder otherwise, counted without regard to letter case (diff: a
# name both archives hold once).
HINTED = {"entries": [{"name": n} for n in ["include\\stdio.h", "include\\sys\\stdio.h", "a\\b\\STDIO.H",
                                              "stdio.hpp", "include\\linux\\types.h", "include\\linux\\x.h"]]}
HINTS = [("stdio.h", "no entry matches stdio.h; 3 entries below are named stdio.h: try '**/stdio.h'"),
         ("linux", "no entry matches linux; 2 entries lie below in folders named linux: try '**/linux'")]
for command in ["list", "extract", "delete", "cat", "sum", "diff"]:
    more = {"diff": ["new.dat"], "extract": ["-C", "out"]}
    case("patterns_plain_name_hint_" + command, archive=HINTED,
         setup={"new.dat": kdat.build(HINTED)},
         steps=[{"args": [command, "pak0.dat"] + (more["diff"] if command == "diff" else []) + [pattern] +
                 (more["extract"] if command == "extract" else []), "rc": 2,
                 "err_has": [("pak0.dat, new.dat: " if command == "diff" else "pak0.dat: ") + hint]}
                for pattern, hint in HINTS] +
                [{"args": [command, "pak0.dat"] + (more["diff"] if command == "diff" else []) + ["nothing"] +
                  (more["extract"] if command == "extract" else []), "rc": 2,
                  "err_has": ["no entry matches nothing\n"]}])

# -x leaves out what it matches, by the rules of patterns, whatever chose
# it; one that matches nothing is no error.  --patterns-from adds the
# patterns of a file or of standard input (-), a line each (CR LF too) or
# NUL-separated with --null, to those given.  The same table of names
# through every command that takes patterns.
FILTER_NAMES = ["maps\\city\\gate.bsp", "maps\\Harbor.BSP", "scripts\\intro.ks", "readme.txt"]
FILTER = {"entries": [dict({"name": n, "text": n + "\n"}, **({"zlib": 6} if i % 2 else {}))
                      for i, n in enumerate(FILTER_NAMES)]}
FILTER_NEW = {"entries": [{"name": n, "text": "new " + n + "\n"} for n in FILTER_NAMES]}
FILTER_ROWS = [
    ("*", ["-x", "maps/city", "-x", "*.ks", "-x", "nothing*"], None, ["maps\\Harbor.BSP", "readme.txt"]),
    ("*", ["-x", "MAPS\\*.bsp"], None, ["maps\\city\\gate.bsp", "scripts\\intro.ks", "readme.txt"]),
    ("readme.txt", ["--patterns-from", "pats.txt"], None, ["scripts\\intro.ks", "readme.txt"]),
    ("readme.txt", ["--patterns-from", "-", "--null", "-x", "**/gate.bsp"], b"maps/city\0*.ks\0",
     ["scripts\\intro.ks", "readme.txt"]),
]
for command in ["list", "extract", "delete", "cat", "sum", "diff"]:
    steps = []
    for k, (pattern, extra, stdin, want) in enumerate(FILTER_ROWS):
        step = near_step(command, k, pattern, want)
        at = step["args"].index(pattern) + 1
        step["args"][at:at] = extra
        if stdin is not None:
            step["stdin"] = stdin
        steps.append(step)
    case("patterns_exclude_and_from_file_" + command, archive=FILTER,
         setup={"new.dat": kdat.build(FILTER_NEW), "pats.txt": b"scripts\r\n\r\nreadme.txt\n"},
         steps=steps,
         tree={"out%d/%s" % (k, n.replace("\\", "/")): (n + "\n").encode()
               for k, (_, _, _, want) in enumerate(FILTER_ROWS) for n in want} if command == "extract" else {})

# A list of patterns that cannot be read or holds none is refused, and so
# is delete or cat with no pattern at all: never "every entry".
case("patterns_from_file_refused", archive=FILTER, setup={"empty.txt": b"\n\n"},
     steps=[{"args": ["delete", "pak0.dat", "--patterns-from", "empty.txt"], "rc": 2,
             "err_has": ["empty.txt holds no pattern"]},
            {"args": ["extract", "pak0.dat", "--patterns-from", "missing.txt", "-C", "out"], "rc": 2,
             "err_has": ["missing.txt does not exist"]},
            {"args": ["delete", "pak0.dat"], "rc": 2, "err_has": ["PATTERN is required (or --patterns-from FILE)"]},
            {"args": ["cat", "pak0.dat", "-x", "maps"], "rc": 2,
             "err_has": ["PATTERN is required (or --patterns-from FILE)"], "out": []}])

case("extract_no_match", archive=PICK,
     steps=[{"args": ["extract", "pak0.dat", "nothing*"], "rc": 2,
             "err_has": ["no entry matches nothing*"]}])

# A pattern that matches nothing is named, and the rest is done all the same.
case("extract_some_patterns_match", archive=PICK,
     steps=[{"args": ["extract", "pak0.dat", "readme.txt", "nothing*", "-C", "out"], "rc": 2,
             "err_has": ["no entry matches nothing*"], "out_has": ["extracted 1 of 1 entry into out"]}],
     tree={"out/readme.txt": b"read me"})

# -n keeps what exists and ends well; the summary counts what it kept.
case("extract_skip_existing", archive=PICK, setup={"out/readme.txt": b"mine"},
     steps=[{"args": ["extract", "pak0.dat", "-C", "out", "-n"],
             "out_has": ["extracted 3 of 4 entries into out, 1 kept as they were, in "]}],
     tree={"out/readme.txt": b"mine", "out/maps/city/gate.bsp": b"gate", "out/maps/Harbor.BSP": b"harbor",
           "out/scripts/intro.ks": b"intro"})

# A file that appears under an entry's name while that entry is written
# (made by another program) is kept by -n, and counted as kept.  The entry
# is written without a name (readme.txt is the one file made in out itself).
case("extract_skip_existing_file_that_appears", only="native", archive=PICK,
     steps=[{"args": ["extract", "pak0.dat", "-C", "out", "-n", "-j", "1"],
             "appear_on_close": ("*/out/#* (deleted)", "out/readme.txt"),
             "out_has": ["extracted 3 of 4 entries into out, 1 kept as they were, in "], "err_empty": True}],
     tree={"out/readme.txt": b"appeared", "out/maps/city/gate.bsp": b"gate", "out/maps/Harbor.BSP": b"harbor",
           "out/scripts/intro.ks": b"intro"})

# Few descriptors: the files the workers write ahead take them, and the
# writer that then cannot create a file takes the step again alone.  What
# it met the first time is not the run's: nothing is said, every file is
# there, as on one core.
AHEAD = {"entries": [{"name": "text%03d.txt" % i, "repeat": ["line %03d of a file written ahead\n" % i, 2000],
                      "zlib": 6} for i in range(12)]}
case("extract_few_descriptors_as_one_core", only="native", archive=AHEAD,
     steps=[{"args": ["extract", "pak0.dat", "-C", "all", "-q", "-j", "6"], "open_files_limit": 6, "err_empty": True},
            {"args": ["extract", "pak0.dat", "-C", "one", "-q", "-j", "1"], "open_files_limit": 6, "err_empty": True}],
     tree={"%s/text%03d.txt" % (d, i): ("line %03d of a file written ahead\n" % i * 2000).encode()
           for d in ("all", "one") for i in range(12)})

# -v names each entry as it is done; -q leaves only errors.
case("extract_verbose_and_quiet", archive=PICK,
     steps=[{"args": ["extract", "pak0.dat", "maps", "-C", "out", "-v"],
             "out_has": ["maps{S}city{S}gate.bsp\n", "maps{S}Harbor.BSP\n", "extracted 2 of 2 entries"]},
            {"args": ["extract", "pak0.dat", "-C", "quiet", "-q"], "out": [], "err_empty": True}],
     tree=dict({"out/maps/city/gate.bsp": b"gate", "out/maps/Harbor.BSP": b"harbor"},
               **{"quiet/" + k: v for k, v in {"maps/city/gate.bsp": b"gate", "maps/Harbor.BSP": b"harbor",
                                                "scripts/intro.ks": b"intro", "readme.txt": b"read me"}.items()}))

# list takes patterns as extract does.
case("list_patterns", archive=PICK,
     steps=[{"args": ["list", "pak0.dat", "*.bsp"], "out_has": ["maps\\city\\gate.bsp\n", "maps\\Harbor.BSP\n",
                                                          "2 of 4 entries\n"]},
            {"args": ["list", "--json", "pak0.dat", "scripts"], "out_has": ['"name": "scripts\\\\intro.ks"',
                                                                          '"totals": {"entries": 1']},
            {"args": ["list", "pak0.dat", "nothing"], "rc": 2, "err_has": ["no entry matches nothing"]}])

case("extract_existing_kept_unless_overwrite", archive=PICK,
     setup={"out/readme.txt": b"mine"},
     steps=[{"args": ["extract", "pak0.dat", "readme.txt", "-C", "out"], "rc": 2,
             "err_has": ["out{S}readme.txt exists; not replaced (--overwrite replaces it"]},
            {"args": ["extract", "pak0.dat", "scripts\\*", "-C", "out"]}],
     tree={"out/scripts/intro.ks": b"intro"})

case("extract_overwrite", archive=PICK, setup={"out/readme.txt": b"mine"},
     steps=[{"args": ["extract", "pak0.dat", "readme.txt", "-C", "out", "--overwrite"]}],
     tree={"out/readme.txt": b"read me"})

# Each refusal is reported and the run goes on; a bad stream leaves an
# existing file as it was.
case("extract_refusals_go_on",
     archive={"entries": [{"name": "first.txt"}, {"name": "..\\evil.txt"}, {"name": "NUL"},
                          {"name": "bad.txt", "stream_hex": "0011"},
                          {"name": "far.txt", "data_offset": 0xFFFFFF00},
                          {"name_hex": (b"n" * 128).hex()}, {"name": "last.txt"}]},
     setup={"out/bad.txt": b"kept"},
     steps=[{"args": ["extract", "pak0.dat", "-C", "out", "--overwrite"], "rc": 1,
             "out_has": ["extracted 2 of 7 entries into out, in "],
             "err_has": ["entry #1 ..\\evil.txt leads outside the output folder; not extracted",
                         "entry #2 NUL names a device, not a file; not extracted",
                         "entry #3 bad.txt has bad compressed data; not extracted",
                         "entry #4 far.txt has its data past the end of the archive; not extracted",
                         "entry #5 " + "n" * 128 + " has no end to its name; not extracted"]}],
     tree={"out/first.txt": b"hello", "out/last.txt": b"hello"})

# A write that fails, even at its first byte, is reported with the
# system's reason, the file removed, and the run ends with status 2: no file
# size allowed at all, a limit in the middle of a large file, a disk with no
# room, a disk with room for the small files only.
LARGE_NOISE = random.Random(9).randbytes(300000)
WRITES = {"entries": [{"name": "a.txt"}, {"name": "b\\c.txt", "hex": SCRIPT.hex(), "zlib": 6},
                      {"name": "big.bin", "hex": LARGE_NOISE.hex()}, {"name": "after.txt"}]}
for limit_label, limit, folder in [
        ("size_limit_0", {"file_size_limit": 0}, {"out/b/": None}),
        ("size_limit_in_large_file", {"file_size_limit": 100000},
         {"out/a.txt": b"hello", "out/b/c.txt": SCRIPT, "out/after.txt": b"hello"}),
        ("full_disk", {"small_disk": 0}, {"out/b/": None}),
        ("disk_full_in_large_file", {"small_disk": 64 * 1024},
         {"out/a.txt": b"hello", "out/b/c.txt": SCRIPT, "out/after.txt": b"hello"})]:
    step = {"args": ["extract", "pak0.dat", "-C", "out"], "rc": 2,
            "err_once": ["out{S}big.bin cannot be written whole (%s); removed"
                         % ("File too large" if "file_size_limit" in limit else "No space left on device")]}
    step.update({k: v for k, v in limit.items() if k == "file_size_limit"})
    case("extract_write_fails_" + limit_label, only=None if "small_disk" in limit else "native",
         archive=WRITES, steps=[step], tree=folder,
         **{k: v for k, v in limit.items() if k == "small_disk"})

# A disk that fills while the workers hold files written ahead: the writer
# takes the failed step again alone, and what the first try met is not
# said; each failure is said once.
case("extract_disk_full_said_once",
     archive={"entries": [{"name": "a.txt"}] + [{"name": "big%d.bin" % i, "random": [i, 100000]} for i in range(8)]
              + [{"name": "z.txt"}]},
     small_disk=150000,
     steps=[{"args": ["extract", "pak0.dat", "-C", "out", "-j", "4"], "rc": 2, "err_no_repeat": True,
             "err_has": ["cannot be written whole (No space left on device); removed"]}],
     ignore=["out/"])

# A close that fails (as a network file system reports a lost write) is a
# failed write: the file is removed and the run ends with status 2.  On one
# thread, whose new files are made without a name in their own folder:
# readme.txt's is the one made in out itself.  Replacing a file goes
# through a temporary name, whose failed close leaves the old file.
case("extract_close_fails", only="native", archive=PICK,
     steps=[{"args": ["extract", "pak0.dat", "-C", "out", "-j", "1"], "fail_close": "*/out/#* (deleted)", "rc": 2,
             "err_has": ["out{S}readme.txt cannot be written whole (Input/output error); removed"]}],
     tree={"out/maps/city/gate.bsp": b"gate", "out/maps/Harbor.BSP": b"harbor",
           "out/scripts/intro.ks": b"intro"})
case("extract_close_fails_replacing", only="native", archive=PICK, setup={"out/readme.txt": b"old"},
     steps=[{"args": ["extract", "pak0.dat", "-C", "out", "-j", "1", "--overwrite"], "fail_close": "*readme.txt*",
             "rc": 2, "err_has": ["out{S}readme.txt cannot be written whole (Input/output error); removed"]}],
     tree={"out/readme.txt": b"old", "out/maps/city/gate.bsp": b"gate", "out/maps/Harbor.BSP": b"harbor",
           "out/scripts/intro.ks": b"intro"})

# A file written ahead whose close fails (made without a name, it reads as
# "(deleted)" to the fault library) is written again by the writer, and its
# descriptor is never closed a second time: by then the number may be a
# worker's new file.  The tree is one core's, for kdat and for unpacker.
# The workers make their files in out itself, kdat's writer its own in
# the entry's folder (no entry lies in out itself), which close well.
AHEAD = {"entries": [{"name": "slow\\first.txt", "repeat": ["slow to inflate ", 1 << 19], "zlib": 6}] +
         [{"name": "ahead\\f%02d.bin" % i, "random": [300 + i, 64 << 10]} for i in range(40)]}
AHEAD_TREE = {e["name"].replace("\\", "/"): kdat.entry_contents(e) for e in AHEAD["entries"]}
case("ahead_close_fails_closed_once", only="native", archive=AHEAD,
     steps=[{"args": ["extract", "pak0.dat", "-C", "out", "-j", "4", "-q"], "fail_close": "*/out/#* (deleted)",
             "ahead_closes_fail": True, "out": []},
            {"prog": "unpacker", "args": ["pak0.dat"], "fail_close": "* (deleted)"}],
     tree=dict(under("out", AHEAD_TREE), **under("pak0", AHEAD_TREE)))

# Patterns that choose the same entry each count as matching.
case("extract_overlapping_patterns", archive=PICK,
     steps=[{"args": ["extract", "pak0.dat", "*.txt", "readme.txt", "-C", "out"],
             "out_has": ["extracted 1 of 1 entry into out, in "]}],
     tree={"out/readme.txt": b"read me"})

case("extract_not_through_links", only="native",
     archive={"entries": [{"name": "maps\\a.txt"}, {"name": "b.txt"}]},
     setup={"out/maps": ("symlink", "../elsewhere"), "elsewhere/": None},
     steps=[{"args": ["extract", "pak0.dat", "-C", "out"], "rc": 2,
             "err_has": ["entry #0 maps\\a.txt is reached through a symbolic link"]}],
     tree={"out/b.txt": b"hello"})

# ---- the command line ---------------------------------------------------------------------

for args, rc, piece in [(["--help"], 0, "Subcommands:"), (["--version"], 0, "kdat (Lumivane) "),
                        (["pack", "--help"], 0, "--store"), (["extract", "--version"], 0, "kdat (Lumivane) "),
                        (["help", "list"], 0, "Usage: kdat list [OPTIONS] ARCHIVE [PATTERN...]"),
                        (["help"], 0, "Subcommands:"), (["help"], 0, "Usage: kdat [OPTIONS] SUBCOMMAND"),
                        (["help", "help"], 0, "Usage: kdat help [OPTIONS] [COMMAND]")]:
    case("command_line_" + "_".join(a.strip("-") for a in args) + ("_command" if args == ["help"] else "")
         + ("_usage" if piece.startswith("Usage") and args == ["help"] else ""),
         steps=[{"args": args, "rc": rc, "out_has": [piece]}])

# Options before the command work as they do after it (their values move
# with them); an option given twice takes the value given last.
for label, args, out in [
        ("verbose_before_command", ["-v", "extract", "pak0.dat", "-C", "out"], "a.txt"),
        ("value_before_command", ["-C", "out", "extract", "pak0.dat"], "extracted 1 of 1 entry into out"),
        ("before_a_command_of_a_group", ["-q", "patch", "create", "pak0.dat", "pak0.dat", "-o", "p.dat"], None),
        ("given_twice_takes_the_last", ["extract", "pak0.dat", "-C", "first", "-C", "out"],
         "extracted 1 of 1 entry into out")]:
    case("command_line_" + label, archive={"entries": [{"name": "a.txt"}]},
         steps=[{"args": args, "rc": 0, "err_empty": True}
                | ({"out_has": [out]} if out else {"out": []})],
         tree={"out/a.txt": b"hello"} if "out" in args else {}, ignore=["p.dat", "first"])

# The completion scripts come from kdat itself (the build's tests drive
# bash's; check_completion.py): here, that each shell's is written.
for shell, piece in [("bash", "complete -F _kdat_complete kdat"), ("zsh", "#compdef kdat"),
                     ("powershell", "Register-ArgumentCompleter -Native -CommandName kdat, kdat.exe")]:
    case("completion_" + shell, steps=[{"args": ["completion", shell], "out_has": [piece, "'extract'"]}])

# A usage error says in one line what was wrong and what to type, on
# standard error, and ends with status 2.
for label, args, said in [
        ("empty", [], "a command is needed: list, test, extract, pack, update"),
        ("unknown_command", ["lsit", "x.dat"], "'lsit' is not a command; did you mean 'list'?"),
        ("unknown_command_far_from_any", ["frobnicate"], "'frobnicate' is not a command\n"),
        ("missing_archive", ["list"], "kdat list: ARCHIVE is required"),
        ("zip_order", ["pack", "pak0.dat", "mymod"], "usage: kdat pack FOLDER [-o ARCHIVE]"),
        ("jobs_negative", ["pack", "src", "-j", "-1"], "kdat pack: -j/--jobs takes 1 to 256\n"),
        ("jobs_not_a_number", ["pack", "src", "-j", "x"], "-j/--jobs takes 1 to 256"),
        ("jobs_too_many", ["test", "pak0.dat", "-j", "257"], "-j/--jobs takes 1 to 256"),
        ("level_out_of_range", ["pack", "src", "--level", "12"], "takes 0 to 9"),
        ("output_empty", ["pack", "src", "-o", ""], "-o/--output takes a path, not ''"),
        ("directory_empty", ["extract", "pak0.dat", "-C", ""], "-C/--directory takes a path, not ''"),
        ("overwrite_and_skip", ["extract", "pak0.dat", "--overwrite", "-n"],
         "kdat extract: --overwrite and -n/--skip-existing conflict: give one of them\n"),
        ("store_and_level", ["pack", "src", "--store", "-3"], "kdat pack: -3 and --store conflict: give one of them\n"),
        ("near_option", ["list", "pak0.dat", "--jsn"], "kdat list: --jsn is not an option of list; did you mean --json?\n"),
        ("near_option_before_command", ["--jsn", "list", "pak0.dat"], "kdat list: --jsn is not an option of list; "
         "did you mean --json?\n"),
        ("option_without_command", ["-v"], "kdat: -v needs a command before or after it: list, test, extract"),
        ("unknown_command_after_option", ["-v", "lsit", "x.dat"], "'lsit' is not a command; did you mean 'list'?"),
        ("option_far_from_any", ["test", "pak0.dat", "--frobnicate"], "kdat test: --frobnicate is not an option of test\n"),
        ("completion_unknown_shell", ["completion", "fish"], "kdat completion: fish not in {bash,zsh,powershell}"),
        ("help_unknown", ["help", "lsit"], "'lsit' is not a command")]:
    case("usage_" + label, steps=[{"args": args, "rc": 2, "err_has": [said], "out": []}])

# pack never replaces a file unless asked; -f replaces it, as a whole.
case("pack_refuses_existing_output", setup={"src/a.txt": b"a", "notes.txt": b"my notes"},
     steps=[{"args": ["pack", "src", "-o", "notes.txt"], "rc": 2,
             "err_has": ["notes.txt exists; not replaced (-f/--force replaces it"]},
            {"args": ["pack", "src"]},
            {"args": ["pack", "src"], "rc": 2, "err_has": ["src.dat exists; not replaced"]},
            {"args": ["pack", "src", "-o", "notes.txt", "--force"]}],
     tree={"src.dat": written({"a.txt": b"a"}), "notes.txt": written({"a.txt": b"a"})})

# What each command says at its end, and -v's names.
case("summary_lines", setup=under("src", {"a.txt": SCRIPT, "sub\\b.txt": b"b"}),
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-v"],
             "out_has": ["a.txt\n", "sub\\b.txt\n", "packed 2 files, 16.4 KB -> 115 B, in "]},
            {"args": ["update", "pak0.dat", "src", "-q"], "out": [], "err_empty": True},
            {"args": ["update", "pak0.dat", "src"],
             "out": ["pak0.dat: nothing to update (0 added, 0 replaced, 2 unchanged)"]},
            {"args": ["test", "pak0.dat", "-v"], "out_has": ["ok a.txt\n", "pak0.dat: 2 entries, no damage found"]},
            {"args": ["test", "pak0.dat", "-q"], "out": []}],
     tree={"pak0.dat": written({"a.txt": SCRIPT, "sub\\b.txt": b"b"})})

# -L stores what a link inside the folder points to; a link out of the
# folder, or round to a folder it lies in, is named and not followed (under
# Wine too, where a link of Linux is a reparse point).
# A loop through another link is told by the folder it reaches, not by
# its path: src/real/deep/hop leads to src/to_real, a link to src/real.
case("pack_follows_links",
     setup={"src/real/a.txt": b"a", "src/file_link": ("symlink", "real/a.txt"),
            "src/folder_link": ("symlink", "real"), "src/loop/back": ("symlink", ".."),
            "src/out_link": ("symlink", "../elsewhere"), "elsewhere/x.txt": b"x",
            "src/real/deep/hop": ("symlink", "../../to_real"), "src/real/deep/b.txt": b"b",
            "src/to_real": ("symlink", "real")},
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-L", "-v"],
             "err_has": ["skipped src{S}out_link: a symbolic link that leads outside the folder is not followed",
                         "skipped src{S}loop{S}back: a symbolic link to a folder it lies in would go round for ever",
                         "skipped src{S}real{S}deep{S}hop: a symbolic link to a folder it lies in would go round for ever",
                         "skipped src{S}to_real{S}deep{S}hop: a symbolic link to a folder it lies in",
                         "skipped src{S}folder_link{S}deep{S}hop: a symbolic link to a folder it lies in"]}],
     tree={"pak0.dat": written({"real\\a.txt": b"a", "file_link": b"a", "folder_link\\a.txt": b"a",
                                "real\\deep\\b.txt": b"b", "folder_link\\deep\\b.txt": b"b",
                                "to_real\\a.txt": b"a", "to_real\\deep\\b.txt": b"b"})})

# update -L stores what a link points to, as pack -L does.
FOLLOWED = {"real\\a.txt": b"a", "file_link": b"a", "folder_link\\a.txt": b"a"}
case("update_follows_links", only="native", archive=OLD,
     setup={"src/real/a.txt": b"a", "src/file_link": ("symlink", "real/a.txt"),
            "src/folder_link": ("symlink", "real"), "src/loop/back": ("symlink", ".."),
            "src/out_link": ("symlink", "../elsewhere"), "elsewhere/x.txt": b"x"},
     steps=[{"args": ["update", "pak0.dat", "src", "-L", "-v"],
             "err_has": ["skipped src/out_link: a symbolic link that leads outside the folder is not followed",
                         "skipped src/loop/back: a symbolic link to a folder it lies in would go round for ever"]}],
     tree={"pak0.dat": updated(OLD, FOLLOWED)})

# Names Windows cannot hold are refused, each named, before anything is
# written (made on Linux, where they are file names like any other).
WINDOWS_REFUSED = ["a?b.txt", "c*d.txt", 'e"f.txt', "g<h.txt", "i>j.txt", "k|l.txt", "tab\there.txt",
                   "trail.", "space ", "dotdir./x.txt"]
case("pack_refuses_names_windows_cannot_hold", only="native", archive=OLD,
     setup=dict({"src/ok.txt": b"ok"}, **{"src/" + n: b"x" for n in WINDOWS_REFUSED}),
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-f"], "rc": 2,
             "err_has": ["src/" + n.replace("\t", "\\x09") for n in WINDOWS_REFUSED] + ["pak0.dat is left as it was"]}])

# On Linux a name beyond ASCII is bytes that the Windows build reads in its
# ANSI code page: said once per name, with what it becomes.
case("pack_notes_names_beyond_ascii", only="native", setup={"src/caf\u00e9.txt": b"x", "src/plain.txt": b"y"},
     steps=[{"args": ["pack", "src", "-o", "pak0.dat"],
             # standard error is read as Latin-1: the UTF-8 bytes of each text
             "err_has": ["note: src/caf\u00e9.txt has a name beyond ASCII".encode().decode("latin-1"),
                         "where it becomes 'caf\u00c3\u00a9.txt'".encode().decode("latin-1")]}],
     ignore=["pak0.dat"])

# kdat test names what an archive made elsewhere holds that Windows cannot
# extract: names that differ only in letter case, names it cannot hold.
case("test_notes_names_windows_cannot_hold",
     archive={"entries": [{"name": "html\\Index.html"}, {"name": "html\\index.html"}, {"name": "a?b.txt"},
                          {"name": "trail."}]},
     steps=[{"args": ["test", "pak0.dat"], "out": ["pak0.dat: 4 entries, no damage found"],
             "err_has": ["entries #0 html\\Index.html and #1 html\\index.html differ only in letter case",
                         "entry #2 a?b.txt holds one of",
                         "entry #3 trail. has a level that ends in a dot or a blank"]}])

# A name given twice, and names that differ only in letter case, in an
# archive made elsewhere: test says which entry wins.  On Windows the
# letters are folded as its code page folds them (0xC9 and 0xE9 are E
# acute and e acute in Windows-1252).
case("test_notes_names_given_twice",
     archive={"entries": [{"name": "a.txt", "text": "1"}, {"name": "\\sub\\\\b.txt"}, {"name": "A.TXT"},
                          {"name": "sub\\b.txt"}, {"name": "a.txt", "text": "2"},
                          {"name": "\xc9t\xe9.txt"}, {"name": "\xe9t\xc9.txt"}, {"name": "\xe9t\xe9.txt"}]},
     steps=[{"args": ["test", "pak0.dat"], "out": ["pak0.dat: 8 entries, no damage found"],
             "err_has": ["entries #0 a.txt and #4 a.txt are a name given twice; the later, #4, is the one "
                         "extraction leaves",
                         "entries #1 \\sub\\\\b.txt and #3 sub\\b.txt are a name given twice; the later, #3,",
                         "entries #0 a.txt and #2 A.TXT differ only in letter case; on Windows they are one file",
                         "entries #2 A.TXT and #4 a.txt differ only in letter case",
                         "entries #5 \xc9t\xe9.txt and #6 \xe9t\xc9.txt differ only in letter case",
                         "entries #6 \xe9t\xc9.txt and #7 \xe9t\xe9.txt differ only in letter case"]}])

# Windows trims a level's trailing dot or blank: kdat.exe extract and sum
# refuse such a name, as pack refuses it, where the file would get another
# name ("dot." as "dot") or another entry's ("data." as "data"), and go on
# with the rest.  On Linux these are names like any other.
TRIMMED = {"entries": [{"name": "a.txt", "text": "a"}, {"name": "dot."}, {"name": "data."},
                       {"name": "data", "text": "data"}]}
case("extract_refuses_names_windows_trims_wine", only="wine", archive=TRIMMED,
     steps=[{"args": ["extract", "pak0.dat", "-C", "out"], "rc": 2,
             "out_has": ["extracted 2 of 4 entries into out, in "],
             "err_has": ["entry #1 dot. has a level that ends in a dot or a blank, which Windows trims away; "
                         "not extracted",
                         "entry #2 data. has a level that ends in a dot or a blank"]},
            {"args": ["sum", "pak0.dat"], "rc": 2,
             "out": [sum_line(b"a", "a.txt"), sum_line(b"data", "data")],
             "err_has": ["entry #1 dot. has a level that ends in a dot or a blank, which Windows trims away; "
                         "not summed", "entry #2 data. has a level"]}],
     tree={"out/a.txt": b"a", "out/data": b"data"})
case("extract_names_windows_trims_native", only="native", archive=TRIMMED,
     steps=[{"args": ["extract", "pak0.dat", "-C", "out"], "err_empty": True,
             "out_has": ["extracted 4 of 4 entries into out, in "]}],
     tree={"out/a.txt": b"a", "out/dot.": b"hello", "out/data.": b"hello", "out/data": b"data"})

# An extraction interrupted leaves nothing under an entry's name, and no
# file of its own after a request to end; a run killed outright leaves at
# most a file with a temporary name.  The signal comes while the large
# file is written, made without a name (on Windows: under a temporary name
# beside the output folder, which goes with the process).  The output
# folder lies in one the run makes, as it must on Windows for that (see
# extract_interrupted_leaves_the_first_entries).
HUGE = {"entries": [{"name": "first.txt"}, {"name": "huge.bin", "random": [5, 60 << 20]}]}
case("extract_interrupted", archive=HUGE,
     steps=[{"args": ["extract", "pak0.dat", "-C", "made/out", "-j", "1"],
             "kill_when": ["made/out.~ahead-*", "unnamed:made/out"],
             "err_has": ["kdat: interrupted after 1 of 2 entries; what was extracted is in made/out\n"]}],
     tree={"made/out/first.txt": b"hello"})

# Interrupted again and again while its threads work (SIGINT, SIGTERM and
# SIGHUP in turn, at moments spread over a run), a run leaves every file
# whole under its name or not there, and no file of its own: the signal
# never comes between the making of a file and its removal.  Many small
# files, replaced each time, keep the run making files; the large ones are
# written ahead by the extraction's workers, or compressed on pack's.
def busy(i):
    rng = random.Random(100 + i)
    words = [b"gate", b"wall", b"harbor", b"city", b"%d" % i]
    return b" ".join(rng.choice(words) for _ in range(rng.randrange(600, 1600)))


BUSY = dict({"many\\f%04d.txt" % i: busy(i) for i in range(1500)},
            **{"large%d.bin" % i: random.Random(i).randbytes(1 << 20) for i in range(3)})
BUSY_ARCHIVE = {"entries": [{"name": n, "hex": d.hex(), "zlib": 6} for n, d in BUSY.items()]}
BUSY_OUT = {"out/" + n.replace("\\", "/"): d for n, d in BUSY.items()}
case("extract_interrupted_again_and_again", archive=BUSY_ARCHIVE,
     steps=[{"args": ["extract", "pak0.dat", "-C", "out", "--overwrite"], "signal_rounds": 150,
             "signal_seconds": 30, "watch": "out", "whole": BUSY_OUT}],
     tree=BUSY_OUT)
BUSY_SRC = {"src/" + n.replace("\\", "/"): d for n, d in BUSY.items()}
case("pack_interrupted_again_and_again", archive=OLD, at="arc/pak0.dat", setup=BUSY_SRC,
     steps=[{"args": ["pack", "src", "-o", "arc/pak0.dat", "-f"], "signal_rounds": 150,
             "signal_seconds": 30, "watch": "arc", "whole": {"arc/pak0.dat": [OLD, written(BUSY)]}}],
     tree={"arc/pak0.dat": written(BUSY)})



# Under Windows a name must have a spelling in the ANSI code page:
# unpacker.exe opens files through the ANSI calls.
case("pack_refuses_name_outside_ansi_code_page", only="wine", archive=OLD,
     setup={"src/ok.txt": b"ok", "src/sub/\u0436.txt": b"zhe"},
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-f"], "rc": 2,
             "err_has": ["its name cannot be written in the ANSI code page", "pak0.dat is left as it was"]}])


# A name with a wildcard character names no file on Windows: it is never
# taken for a pattern that matches one, nor said to exist.
case("extract_wildcard_name_never_exists", only="wine",
     archive={"entries": [{"name": "q?.txt"}, {"name": "s*.txt"}, {"name": "ok.txt"}]},
     setup={"out/qq.txt": b"mine", "out/ss.txt": b"mine"},
     steps=[{"args": ["extract", "pak0.dat", "-C", "out"], "rc": 2, "err_lacks": ["exists"]}],
     tree={"out/ok.txt": b"hello"})


# ---- delete ---------------------------------------------------------------------------------

def deleted(old, gone):
    """The archive kdat delete makes of the old archive's bytes without the
    entries whose indices are in gone: every other entry keeps its place in
    the order, its record's whole name field and its raw data bytes; the
    layout is the writer's (header, data in directory order, directory,
    unused fields zero)."""
    _, dir_off, dir_len, _ = struct.unpack_from("<4sIII", old)
    regions, table = [], []
    offset = 16
    for i in range(dir_len // 144):
        field, at, size, packed, _ = struct.unpack_from("<128sIIII", old, dir_off + 144 * i)
        if i in gone:
            continue
        table.append(struct.pack("<128sIIII", field, offset, size, packed, 0))
        regions.append(old[at:at + (packed or size)])
        offset += len(regions[-1])
    return (struct.pack("<4sIII", b"KDAT", offset, 144 * len(table), 0) + b"".join(regions)
            + b"".join(table))


# Kept entries keep their bytes whatever they hold: a level-9 stream with
# bytes after it and an unused field set, a name field with bytes after its
# NUL, a stream that is bad (copied, never inflated); the folder pattern
# takes names with leading and doubled backslashes in any letter case.  The
# directory lies before the data, so every offset changes.
TRIM = {"directory": "start", "header_unused": 7, "entries": [
    {"name": "Maps\\Gate.bsp", "text": "gate"},
    {"name": "scripts\\keep.ks", "hex": SCRIPT.hex(), "zlib": 9, "stream_pad": 3, "unused": 0xDEADBEEF},
    {"name_hex": (b"raw\\keep.bin\0" + b"\xAA" * 115).hex(), "hex": NOISE.hex()},
    {"name": "\\\\maps\\\\city\\Wall.raw", "text": "wall", "zlib": 6},
    {"name": "bad.ks", "stream_hex": "0011"},
    {"name": "mapsx.txt", "text": "not beneath maps"}]}
TRIM_BYTES = kdat.build(TRIM)
case("delete_keeps_raw_bytes", archive=TRIM,
     steps=[{"args": ["delete", "pak0.dat", "maps", "-v"],
             "out": ["Maps\\Gate.bsp", "\\\\maps\\\\city\\Wall.raw"], "out_has": []}],
     archive_ranges={"pak0.dat": deleted(TRIM_BYTES, {0, 3})}, ignore=["pak0.dat"])
CASES[-1]["steps"][0]["out_has"] = ["Maps\\Gate.bsp\n\\\\maps\\\\city\\Wall.raw\ndeleted 2 of 6 entries from pak0.dat, in "]
del CASES[-1]["steps"][0]["out"]

case("delete_dry_run_changes_nothing", archive=TRIM,
     steps=[{"args": ["delete", "pak0.dat", "*.ks", "--dry-run"],
             "out": ["scripts\\keep.ks", "bad.ks", "would delete 2 of 6 entries from pak0.dat; nothing changed"]},
            {"args": ["delete", "pak0.dat", "*.ks", "-n", "-q"], "out": ["scripts\\keep.ks", "bad.ks"]}])

# One pattern that chooses nothing, and nothing is deleted, not even what
# the others choose.
case("delete_pattern_matching_nothing", archive=TRIM,
     steps=[{"args": ["delete", "pak0.dat", "mapsx.txt", "nothing*"], "rc": 2,
             "err_has": ["pak0.dat: no entry matches nothing*", "nothing deleted; pak0.dat is left as it was"],
             "out": []}])

case("delete_every_entry", archive=TRIM,
     steps=[{"args": ["delete", "pak0.dat", "*", "-q"], "out": [], "err_empty": True},
            {"args": ["test", "pak0.dat"], "out": ["pak0.dat: 0 entries, no damage found"]},
            {"args": ["list", "pak0.dat", "-q"], "out": []}],
     tree={"pak0.dat": struct.pack("<4sIII", b"KDAT", 16, 0, 0)})

# An entry whose data lie past the end can be deleted (which mends the
# archive), not kept.
BROKEN = {"entries": [{"name": "a.txt"}, {"name": "far.txt", "data_offset": 0xFFFFFF00}, {"name": "b.txt"}]}
case("delete_refuses_to_keep_data_past_end", archive=BROKEN,
     steps=[{"args": ["delete", "pak0.dat", "a.txt"], "rc": 2,
             "err_has": ["entry #1 far.txt has its data past the end of the archive; it cannot be kept",
                         "nothing deleted; pak0.dat is left as it was"]}])
case("delete_removes_entry_with_data_past_end", archive=BROKEN,
     steps=[{"args": ["delete", "pak0.dat", "far.txt"], "out_has": ["deleted 1 of 3 entries from pak0.dat"]},
            {"args": ["test", "pak0.dat"], "out": ["pak0.dat: 2 entries, no damage found"]}],
     tree={"pak0.dat": deleted(kdat.build(BROKEN), {1})})

for label, raw, said in [("missing", None, "nothing.dat does not exist"),
                         ("damaged", kdat.build({"entries": [{"name": "a.txt"}], "truncate": 100}),
                          "its directory runs past the end of the file; nothing deleted")]:
    case("delete_refuses_" + label + "_archive", archive=raw,
         steps=[{"args": ["delete", "nothing.dat" if raw is None else "pak0.dat", "a.txt"], "rc": 2,
                 "err_has": [said]}])

case("delete_keeps_owner_group_and_mode", only="native", archive=TRIM,
     chown={"pak0.dat": (65534, 65534)}, chmod={"pak0.dat": 0o600},
     steps=[{"args": ["delete", "pak0.dat", "bad.ks"], "flushed_before_rename": True}],
     stat_after={"pak0.dat": (0o600, 65534, 65534)}, ignore=["pak0.dat"])

# ---- diff ------------------------------------------------------------------------------------

# The same contents packed apart: level 6 against level 9 and 1, stored
# against compressed, names in other letter cases and separators, another
# order, the directory elsewhere.  Nothing differs.
SAME = {"maps\\gate.bsp": SCRIPT, "scripts\\intro.ks": b"intro " * 300, "noise.raw": NOISE,
        "empty.txt": b"", "textures\\wall.raw": BIG}


def packed(files, directory="end", **entry):
    return kdat.build({"directory": directory, "entries": [dict({"name": n, "hex": b.hex()}, **entry)
                                                           for n, b in files.items()]})


RESPELT = {("MAPS/GATE.BSP" if n == "maps\\gate.bsp" else "\\\\" + n.replace("\\", "\\\\")): b
           for n, b in reversed(list(SAME.items()))}
case("diff_same_contents_packed_apart", archive=packed(SAME, zlib=6),
     setup={"nine.dat": packed(SAME, zlib=9), "stored.dat": packed(SAME),
            "respelt.dat": packed(RESPELT, directory="start", zlib=1)},
     steps=[{"args": ["diff", "pak0.dat", "nine.dat"], "out": ["0 added, 0 removed, 0 changed, 5 the same, in 0.0 s"]},
            {"args": ["diff", "pak0.dat", "stored.dat", "-j", "1"],
             "out_has": ["0 added, 0 removed, 0 changed, 5 the same"]},
            {"args": ["diff", "stored.dat", "respelt.dat", "-j", "4", "-q"], "out": []},
            {"args": ["diff", "nine.dat", "pak0.dat", "--json"],
             "out": ['{"old": "nine.dat", "new": "pak0.dat",', ' "added": [],', ' "removed": [],',
                     ' "changed": []}']}])
CASES[-1]["steps"][0]["out_has"] = [CASES[-1]["steps"][0].pop("out")[0][:-8]]

# An archive that holds a name twice is compared by the entry extraction
# leaves, the later one, whichever side holds it.
DOUBLED = kdat.build({"entries": [{"name": "a.txt", "text": "the earlier one"}, {"name": "b.txt"},
                                  {"name": "a.txt", "text": "kept"}]})
case("diff_compares_later_entry_of_a_name", archive=DOUBLED,
     setup={"new.dat": kdat.build({"entries": [{"name": "b.txt"}, {"name": "a.txt", "text": "kept"}]})},
     steps=[{"args": ["diff", "pak0.dat", "new.dat"], "out_has": ["0 added, 0 removed, 0 changed, 2 the same"]},
            {"args": ["diff", "new.dat", "pak0.dat", "-j", "1"],
             "out_has": ["0 added, 0 removed, 0 changed, 2 the same"]}])

# Added, removed and changed, sorted by name: sizes that differ (nothing
# read), stored bytes that differ, streams of one length that differ
# (inflated, as different streams may still be the same contents), a
# stored entry against a stream of other contents.
OLD_SET = {"a.txt": b"same", "changed\\size.txt": b"short", "changed\\stored.txt": b"abc" * 100,
           "gone.txt": b"old", "ctl\x01name": b"x"}
NEW_SET = {"a.txt": b"same", "changed\\size.txt": b"longer now", "changed\\stored.txt": b"abd" * 100,
           "added\\new.txt": b"new!"}
assert len(zlib.compress(b"abc" * 100)) == len(zlib.compress(b"abd" * 100))
DIFF_OUT = ["A\tadded\\new.txt\t4", "M\tchanged\\size.txt\t5 -> 10", "M\tchanged\\stored.txt\t300 -> 300",
            "D\tctl\\x01name\t1", "D\tgone.txt\t3"]
for label, old_level, new_level in [("stored", None, None), ("same_length_streams", 6, 6),
                                    ("stored_against_stream", None, 6)]:
    levels = {} if old_level is None else {"zlib": old_level}
    case("diff_changes_" + label, archive=packed(OLD_SET, **levels),
         setup={"new.dat": packed(NEW_SET, **({} if new_level is None else {"zlib": new_level}))},
         steps=[{"args": ["diff", "pak0.dat", "new.dat"], "rc": 1,
                 "out_has": ["\n".join(DIFF_OUT) + "\n1 added, 2 removed, 2 changed, 1 the same, in "]}])

case("diff_json", archive=packed(OLD_SET), setup={"new.dat": packed(NEW_SET, zlib=6)},
     steps=[{"args": ["diff", "pak0.dat", "new.dat", "--json"], "rc": 1, "out": [
         '{"old": "pak0.dat", "new": "new.dat",',
         ' "added": [',
         '  {"name": "added\\\\new.txt", "name_hex": "%s", "size": 4}' % b"added\\new.txt".hex(),
         ' ],',
         ' "removed": [',
         '  {"name": "ctl\\u0001name", "name_hex": "%s", "size": 1},' % b"ctl\x01name".hex(),
         '  {"name": "gone.txt", "name_hex": "%s", "size": 3}' % b"gone.txt".hex(),
         ' ],',
         ' "changed": [',
         '  {"name": "changed\\\\size.txt", "name_hex": "%s", "old_size": 5, "new_size": 10},'
         % b"changed\\size.txt".hex(),
         '  {"name": "changed\\\\stored.txt", "name_hex": "%s", "old_size": 300, "new_size": 300}'
         % b"changed\\stored.txt".hex(),
         ' ]}']}])

case("diff_patterns", archive=packed(OLD_SET), setup={"new.dat": packed(NEW_SET)},
     steps=[{"args": ["diff", "pak0.dat", "new.dat", "changed\\size.txt", "a.txt"], "rc": 1,
             "out_has": ["M\tchanged\\size.txt\t5 -> 10\n0 added, 0 removed, 1 changed, 1 the same"]},
            {"args": ["diff", "pak0.dat", "new.dat", "a.txt"], "out_has": ["0 changed, 1 the same"]},
            {"args": ["diff", "pak0.dat", "new.dat", "a.txt", "nothing*"], "rc": 2,
             "err_has": ["no entry matches nothing*"]}])

# A pair whose contents cannot be had is named, neither the same nor
# changed, and the run ends with status 2; the rest is compared.
case("diff_damaged_entry", archive=packed(OLD_SET),
     setup={"new.dat": kdat.build({"entries": [
         {"name": "a.txt", "text": "same"}, {"name": "changed\\stored.txt", "stream_hex": "0011", "size": 300},
         {"name": "gone.txt", "text": "old", "data_offset": 0xFFFFFF00}]})},
     steps=[{"args": ["diff", "pak0.dat", "new.dat"], "rc": 2,
             "err_has": ["new.dat: entry #1 changed\\stored.txt has bad compressed data; it cannot be compared",
                         "new.dat: entry #2 gone.txt has its data past the end of the archive; it cannot be compared"],
             "out_has": ["D\tchanged\\size.txt\t5\nD\tctl\\x01name\t1\n0 added, 2 removed, 0 changed, 1 the same"]}])

for label, args, said in [("missing_archive", ["diff", "pak0.dat", "nothing.dat"], "nothing.dat does not exist"),
                          ("damaged_archive", ["diff", "cut.dat", "pak0.dat"],
                           "cut.dat is damaged: its directory runs past the end of the file")]:
    case("diff_" + label, archive=packed(OLD_SET),
         setup={"cut.dat": kdat.build({"entries": [{"name": "a.txt"}], "truncate": 100})},
         steps=[{"args": args, "rc": 2, "err_has": [said], "out": []}])

# ---- cat -------------------------------------------------------------------------------------

# The bytes a text mode would change: LF, CR, CR LF, Ctrl-Z (the end of a
# text file to the Windows C runtime) and NUL, stored and compressed.
BINARY = b"\n\r\r\n\x1a\x00line\r\n\x1a" * 40 + b"\x00\n"
ODD_BYTES = bytes(range(256)) + b"\x1a\n"
CAT = {"entries": [{"name": "first.bin", "hex": BINARY.hex()}, {"name": "maps\\second.bin", "hex": ODD_BYTES.hex(),
                                                                "zlib": 9},
                   {"name": "empty.bin", "text": ""}, {"name": "readme.txt", "text": "no newline at the end"}]}
case("cat_writes_bytes_exactly", archive=CAT,
     steps=[{"args": ["cat", "pak0.dat", "first.bin"], "out_bytes": BINARY, "err_empty": True},
            {"args": ["cat", "pak0.dat", "maps/second.bin"], "out_bytes": ODD_BYTES},
            # archive order, whatever the patterns' order
            {"args": ["cat", "pak0.dat", "readme.txt", "*.bin"],
             "out_bytes": BINARY + ODD_BYTES + b"no newline at the end"},
            {"args": ["cat", "pak0.dat", "empty.bin"], "out_bytes": b""}])

case("cat_nothing_matched", archive=CAT,
     steps=[{"args": ["cat", "pak0.dat", "nothing*"], "rc": 2, "out_bytes": b"",
             "err_has": ["pak0.dat: no entry matches nothing*"]},
            {"args": ["cat", "pak0.dat", "readme.txt", "nothing*"], "rc": 2,
             "out_bytes": b"no newline at the end"}])

# Nothing of a damaged entry is written, not even the bytes before its
# fault; the others are, and the run ends with status 2.
GOOD_A, GOOD_B = b"good one\n", b"good two\n"
DAMAGED_CAT = {"entries": [
    {"name": "a.txt", "hex": GOOD_A.hex()},
    {"name": "bad_checksum.txt", "stream_hex": (zlib.compress(SCRIPT)[:-1] + b"\0").hex(), "size": len(SCRIPT)},
    {"name": "cut.txt", "hex": SCRIPT.hex(), "zlib": 6, "stream_cut": 4},
    {"name": "holds_more.txt", "repeat": ["xyz", 500], "zlib": 6, "size": 10},
    {"name": "far.txt", "data_offset": 0xFFFFFF00},
    {"name": "b.txt", "hex": GOOD_B.hex(), "zlib": 6}]}
case("cat_damaged_entries_not_written", archive=DAMAGED_CAT,
     steps=[{"args": ["cat", "pak0.dat", "*"], "rc": 2, "out_bytes": GOOD_A + GOOD_B,
             "err_has": ["entry #1 bad_checksum.txt has bad compressed data; not written",
                         "entry #2 cut.txt has a compressed stream that is cut short; not written",
                         "entry #3 holds_more.txt holds more than its recorded 10 bytes; not written",
                         "entry #4 far.txt has its data past the end of the archive; not written"]}])

# Past 64 MiB an entry is checked whole before it is written: a stream cut
# short at its end gives nothing; a sound one gives all its bytes.
HUGE_TEXT = ["abcdefghij", 7 << 20]
case("cat_large_entry_checked_first", only="native",
     archive={"entries": [{"name": "cut.bin", "repeat": HUGE_TEXT, "zlib": 6, "stream_cut": 4},
                          {"name": "whole.bin", "repeat": HUGE_TEXT, "zlib": 6}]},
     steps=[{"args": ["cat", "pak0.dat", "cut.bin"], "rc": 2, "out_bytes": b"",
             "err_has": ["entry #0 cut.bin has a compressed stream that is cut short; not written"]},
            {"args": ["cat", "pak0.dat", "whole.bin"], "out_bytes": HUGE_TEXT[0].encode() * HUGE_TEXT[1]}])

# What extract refuses by its name cat refuses too: nothing of it is
# written, it is named, and the run ends with status 2.  So is a clean
# stream that inflates short of its recorded size.
CAT_REFUSED = {"entries": [
    {"name": "a.txt", "hex": GOOD_A.hex()}, {"name": "..\\evil.txt", "text": "evil"},
    {"name": "C:evil.txt", "text": "drive"}, {"name": "nul.txt", "text": "device"},
    {"name": "", "text": "no name"}, {"name_hex": (b"n" * 128).hex(), "text": "no end"},
    dict(SHORT_STREAM, name="short.txt"), {"name": "b.txt", "hex": GOOD_B.hex()}]}
case("cat_refuses_what_extract_refuses", archive=CAT_REFUSED,
     steps=[{"args": ["cat", "pak0.dat", "*"], "rc": 2, "out_bytes": GOOD_A + GOOD_B,
             "err_has": ["entry #1 ..\\evil.txt leads outside the output folder; not written",
                         "entry #2 C:evil.txt leads outside the output folder; not written",
                         "entry #3 nul.txt names a device, not a file; not written",
                         "entry #4  has an empty name; not written",
                         "entry #5 " + "n" * 128 + " has no end to its name; not written",
                         "entry #6 short.txt inflates to 30 bytes, not its recorded 1000; not written"]},
            {"args": ["cat", "pak0.dat", "..\\evil.txt"], "rc": 2, "out_bytes": b"",
             "err_has": ["entry #1 ..\\evil.txt leads outside the output folder; not written"]},
            {"args": ["cat", "pak0.dat", "short.txt"], "rc": 2, "out_bytes": b""}])

case("cat_usage_needs_pattern", steps=[{"args": ["cat", "pak0.dat"], "rc": 2, "err_has": ["PATTERN is required"],
                                        "out": []}])

# ---- sum and list --sha256 ----------------------------------------------------------------------

SUMMED = {"maps\\city\\gate.bsp": SCRIPT, "\\\\lead\\\\double.txt": b"double", "empty.txt": b"",
          "noise.raw": NOISE, "textures\\big.raw": BIG, "Upper.TXT": b"upper"}
SUM_ARCHIVE = {"entries": [dict({"name": n, "hex": b.hex()}, **({"zlib": 6} if i % 2 else {}))
                           for i, (n, b) in enumerate(SUMMED.items())]}
SUM_LINES = [sum_line(b, n) for n, b in SUMMED.items()]
# The same lines from both builds, on one thread and on all, and
# sha256sum -c passes in the folder kdat extract made.
case("sum_checked_by_sha256sum", archive=SUM_ARCHIVE,
     steps=[{"args": ["sum", "pak0.dat"], "out": SUM_LINES, "err_empty": True, "stdout_to": "pak0.sha256"},
            {"args": ["sum", "pak0.dat", "-j", "1"], "out": SUM_LINES},
            {"args": ["sum", "pak0.dat", "maps", "*.txt"],
             "out": [SUM_LINES[0], SUM_LINES[1], SUM_LINES[2], SUM_LINES[5]]},
            {"args": ["extract", "pak0.dat", "-C", "out", "-q"]},
            {"tool": "sha256sum", "args": ["--strict", "-c", "../pak0.sha256"], "cwd": "out",
             "out": [n.lstrip("\\").replace("\\\\", "/").replace("\\", "/") + ": OK" for n in SUMMED]}],
     ignore=["out/", "pak0.sha256"])

# One file, several entries: unpacker writes each in turn, so the later
# overwrites the earlier -- on Windows also where the names differ only in
# letter case, and there the file keeps the first one's spelling.  kdat
# extract leaves the tree unpacker leaves, on each build, without calling
# an entry a later one supersedes a file that "exists"; sum gives the line
# of the file, once, and a file from before the run is kept (-n) or
# refused as ever.
TWICE = {"entries": [{"name": "Read.me", "text": "first"}, {"name": "READ.ME", "text": "upper"},
                     {"name": "\\sub\\\\b.txt", "text": "b1"}, {"name": "sub\\b.txt", "text": "b2"},
                     {"name": "READ.ME", "text": "third"}]}
for mode, left in [("native", {"Read.me": b"first", "sub/b.txt": b"b2", "READ.ME": b"third"}),
                   ("wine", {"sub/b.txt": b"b2", "Read.me": b"third"})]:
    gone = 5 - len(left)
    case("extract_later_entry_of_a_name_wins_" + mode, only=mode, archive=TWICE,
         steps=[{"args": ["extract", "pak0.dat", "-C", "out"], "err_empty": True,
                 "out_has": ["extracted %d of 5 entries into out, %d superseded by a later entry of the same name, in "
                             % (len(left), gone)]},
                {"args": ["extract", "pak0.dat", "-C", "out", "-n"],
                 "out_has": ["extracted 0 of 5 entries into out, %d kept as they were, %d superseded" % (len(left), gone)]},
                {"args": ["extract", "pak0.dat", "-C", "out"], "rc": 2, "err_has": ["Read.me exists; not replaced"]},
                {"prog": "unpacker", "args": ["pak0.dat"]},
                {"args": ["sum", "pak0.dat"], "stdout_to": "pak0.sha256",
                 "out": [sum_line(b, n) for n, b in left.items()]},  # in the order of the entries that win
                {"tool": "sha256sum", "args": ["--strict", "-c", "../pak0.sha256"], "cwd": "out"}],
         tree=dict(under("out", left), **under("pak0", left)), ignore=["pak0.sha256"])

# Names that sha256sum escapes: a newline and a carriage return (Linux:
# Windows holds neither in a file name).
ESCAPED = {"new\nline.txt": b"nl", "carriage\rreturn.txt": b"cr", "plain.txt": b"p"}
case("sum_escapes_names_as_sha256sum", only="native",
     archive={"entries": [{"name": n, "hex": b.hex()} for n, b in ESCAPED.items()]},
     steps=[{"args": ["sum", "pak0.dat"], "out": [sum_line(b, n) for n, b in ESCAPED.items()],
             "stdout_to": "pak0.sha256"},
            {"args": ["extract", "pak0.dat", "-C", "out", "-q"]},
            {"tool": "sha256sum", "args": ["--strict", "-c", "../pak0.sha256"], "cwd": "out",
             "out_has": ["plain.txt: OK"]}],
     ignore=["out/", "pak0.sha256"])
assert sum_line(b"nl", "new\nline.txt").startswith("\\") and "\\n" in sum_line(b"nl", "new\nline.txt")

# What extract refuses has no file to sum: named, status 1; the others are
# summed, and one refused supersedes no earlier entry of its name (b.txt's
# file holds the first one's contents, as extract leaves it).
case("sum_refused_entries",
     archive={"entries": [{"name": "a.txt", "text": "a"}, {"name": "..\\evil.txt"},
                          {"name": "bad.txt", "stream_hex": "0011"},
                          {"name": "far.txt", "data_offset": 0xFFFFFF00}, {"name": "b.txt", "text": "b", "zlib": 6},
                          {"name": "b.txt", "data_offset": 0xFFFFFF00}]},
     steps=[{"args": ["sum", "pak0.dat", "-j", "3"], "rc": 1, "out": [sum_line(b"a", "a.txt"), sum_line(b"b", "b.txt")],
             "err_has": ["entry #1 ..\\evil.txt leads outside the output folder; not summed",
                         "entry #2 bad.txt has bad compressed data; not summed",
                         "entry #3 far.txt has its data past the end of the archive; not summed",
                         "entry #5 b.txt has its data past the end of the archive; not summed"]},
            {"args": ["sum", "pak0.dat", "a.txt", "nothing*"], "rc": 2, "out": [sum_line(b"a", "a.txt")],
             "err_has": ["no entry matches nothing*"]}])

# A file named "-" is standard input to sha256sum -c: its line names ./-.
case("sum_file_named_dash", archive={"entries": [{"name": "-", "text": "dash"}, {"name": "sub\\-", "text": "deeper"}]},
     steps=[{"args": ["sum", "pak0.dat"], "stdout_to": "pak0.sha256",
             "out": [hashlib.sha256(b"dash").hexdigest() + "  ./-", sum_line(b"deeper", "sub\\-")]},
            {"args": ["extract", "pak0.dat", "-C", "out", "-q"]},
            {"tool": "sha256sum", "args": ["--strict", "-c", "../pak0.sha256"], "cwd": "out",
             "out": ["./-: OK", "sub/-: OK"]}],
     ignore=["out/", "pak0.sha256"])

case("list_sha256", archive={"entries": [{"name": "a.txt", "text": "hello"},
                                         {"name": "maps\\b.bsp", "hex": SCRIPT.hex(), "zlib": 6},
                                         {"name": "bad.txt", "stream_hex": "0011"}]},
     steps=[{"args": ["list", "pak0.dat", "--sha256"], "rc": 1, "out": [
         "  index         size       packed  ratio  %-64s  name" % "sha256",
         "      0            5       stored     0%%  %s  a.txt" % hashlib.sha256(b"hello").hexdigest(),
         "      1 %12d %12d    %2d%%  %s  maps\\b.bsp" % (len(SCRIPT), len(zlib.compress(SCRIPT)),
                                                     round(100 - 100 * len(zlib.compress(SCRIPT)) / len(SCRIPT)),
                                                     hashlib.sha256(SCRIPT).hexdigest()),
         "      2            0            2      -  %-64s  bad.txt" % "-",
         "%7s %12d %12d    %2d%%  %66s3 entries" % ("", 5 + len(SCRIPT), 7 + len(zlib.compress(SCRIPT)),
                                                round(100 - 100 * (7 + len(zlib.compress(SCRIPT))) / (5 + len(SCRIPT))),
                                                "")],
             "err_has": ["entry #2 bad.txt has bad compressed data; it has no SHA-256"]},
            {"args": ["list", "pak0.dat", "--json", "--sha256", "a.txt"],
             "out_has": ['"name": "a.txt", "name_hex": "612e747874", "sha256": "%s"}'
                         % hashlib.sha256(b"hello").hexdigest()]},
            {"args": ["list", "pak0.dat", "--json", "--sha256", "bad.txt"], "rc": 1,
             "out_has": ['"sha256": null}']}])



# ---- standard output that cannot be written ----------------------------------------------

# Whatever a command prints on standard output must reach it: where it
# cannot (a full disk, /dev/full), the run says so once and ends with
# status 2, whatever else it did.
FULL_ARCHIVE = {"entries": [{"name": "a.txt", "text": "a"}, {"name": "b.txt", "text": "b", "zlib": 6}]}
for label, args in [
        ("test", ["test", "pak0.dat"]), ("extract_verbose", ["extract", "pak0.dat", "-C", "out", "-v"]),
        ("sum", ["sum", "pak0.dat"]), ("cat", ["cat", "pak0.dat", "a.txt"]),
        ("diff", ["diff", "pak0.dat", "pak0.dat"]), ("delete_dry_run", ["delete", "pak0.dat", "a.txt", "-n"]),
        ("pack_verbose", ["pack", "src", "-o", "new.dat", "-v"]), ("update", ["update", "pak0.dat", "src"]),
        ("help", ["help"]), ("help_command", ["help", "list"]), ("dash_help", ["--help"]),
        ("version", ["--version"]), ("command_version", ["extract", "--version"]),
        ("merge", ["merge", "pak0.dat", "pak0.dat", "-o", "new.dat"]), ("conflicts", ["conflicts", "pak0.dat", "pak0.dat"]),
        ("which", ["which", "a.txt", "pak0.dat"]), ("patch_create", ["patch", "create", "pak0.dat", "pak0.dat", "-o", "new.dat"])]:
    case("output_full_" + label, only="native", archive=FULL_ARCHIVE, setup={"src/a.txt": b"new a"},
         steps=[{"args": args, "stdout_full": True, "rc": 2,
                 "err_once": ["kdat: cannot write to standard output (No space left on device)"]}],
         ignore=["out/", "new.dat", "pak0.dat"])

# ---- names as they are printed ------------------------------------------------------------

# A name's control bytes (a newline, a terminal's escape sequence, a bell)
# are printed as \xHH by every command, in results and in messages alike
# (Linux: Windows holds none of them in a file name).
RAW_NAME = "a\x1b[31mred\x07\nx.txt"
SHOWN_NAME = "a\\x1B[31mred\\x07\\x0Ax.txt"
case("names_printed_escaped", only="native",
     archive={"entries": [{"name": "sub\\" + RAW_NAME, "text": "x"}]},
     setup={"src/" + RAW_NAME: b"y"},
     steps=[{"args": ["extract", "pak0.dat", "-C", "out", "-v"], "out_has": ["sub/" + SHOWN_NAME + "\n"]},
            {"args": ["extract", "pak0.dat", "-C", "out"], "rc": 2,
             "err_has": ["out/sub/" + SHOWN_NAME + " exists; not replaced"]},
            {"args": ["test", "pak0.dat", "-v"], "out_has": ["ok sub\\" + SHOWN_NAME + "\n"]},
            {"args": ["pack", "src", "-o", "new.dat"], "rc": 2, "err_has": ["src/" + SHOWN_NAME]}],
     ignore=["out/"])
BY_NAME = {c["name"]: c for c in CASES}
assert len(BY_NAME) == len(CASES), "two cases share a name"

# ---- merge, conflicts, which: archives stacked as the game stacks them -------------------


def records(archive):
    """The records of an archive's directory: (name field, offset, size, packed, unused)."""
    _, dir_off, dir_len, _ = struct.unpack_from("<4sIII", archive)
    return [struct.unpack_from("<128sIIII", archive, dir_off + 144 * i) for i in range(dir_len // 144)]


def game_key(field):
    """A name as the game reads it: up to its NUL, either separator, any
    letter case, a run of separators one, none in front."""
    name = field.split(b"\0")[0].decode("latin-1").replace("/", "\\").lower()
    return "\\".join(p for p in name.split("\\") if p)


def merged(base, mods):
    """The archive kdat merge makes of BASE and MODs (bytes each), written
    here as the model: BASE's entries in order, each replaced by the last
    archive's entry of its name (within an archive the later entry wins);
    then the names no earlier archive holds, first mod first, each in its
    own order; every record's name field and data raw, unused zero."""
    archives = [base] + mods
    winner = {}
    for a, arc in enumerate(archives):
        for i, r in enumerate(records(arc)):
            winner[game_key(r[0])] = (a, i)
    picks, placed = [], set()
    for i, r in enumerate(records(base)):
        key = game_key(r[0])
        a, j = winner[key]
        picks.append((0, i) if a == 0 else (a, j))
        placed.add(key)
    for arc in mods:
        for r in records(arc):
            key = game_key(r[0])
            if key not in placed:
                placed.add(key)
                picks.append(winner[key])
    regions, table, offset = [], [], 16
    for a, i in picks:
        field, at, size, packed, _ = records(archives[a])[i]
        data = archives[a][at:at + (packed or size)]
        table.append(struct.pack("<128sIIII", field, offset, size, packed, 0))
        regions.append(data)
        offset += len(data)
    return struct.pack("<4sIII", kdat.MAGIC, offset, 144 * len(table), 0) + b"".join(regions) + b"".join(table)


STACK_BASE = kdat.build({"entries": [
    {"name": "maps\\Gate.bsp", "text": "base gate"}, {"name": "scripts\\intro.ks", "repeat": ["base ", 80], "zlib": 6},
    {"name": "readme.txt", "text": "base readme"}, {"name": "twice.txt", "text": "first"},
    {"name": "TWICE.txt", "text": "second, the one that wins"}, {"name": "kept.raw", "random": [71, 300]}]})
STACK_MOD1 = kdat.build({"entries": [
    {"name": "MAPS\\gate.BSP", "text": "mod1 gate", "zlib": 9}, {"name": "new\\one.txt", "text": "mod1 new"},
    {"name": "readme.txt", "text": "base readme"}, {"name": "new\\two.txt", "text": "mod1 two"}],
    "directory": "start"})
STACK_MOD2 = kdat.build({"entries": [
    {"name": "new\\ONE.txt", "text": "mod2 new one"}, {"name": "Scripts\\\\Intro.KS", "text": "mod2 intro"},
    {"name": "mod2.txt", "text": "only mod2"}]})
case("merge_reference_model", archive=STACK_BASE, setup={"mod1.dat": STACK_MOD1, "mod2.dat": STACK_MOD2},
     steps=[{"args": ["merge", "pak0.dat", "mod1.dat", "mod2.dat", "-o", "out.dat", "-v"],
             "out_has": ["M\tMAPS\\gate.BSP\tmod1.dat\n"
                         "M\tScripts\\\\Intro.KS\tmod2.dat\n"
                         "M\treadme.txt\tmod1.dat\n"
                         "A\tnew\\ONE.txt\tmod2.dat\n"
                         "A\tnew\\two.txt\tmod1.dat\n"
                         "A\tmod2.txt\tmod2.dat\n"
                         "merged 3 archives into out.dat: 3 replaced, 3 added, 3 kept, "]},
            {"args": ["merge", "pak0.dat", "mod2.dat", "-o", "out.dat"], "rc": 2,
             "err_has": ["out.dat exists; not replaced (-f/--force replaces it)"]},
            {"args": ["merge", "pak0.dat", "mod1.dat", "mod2.dat", "-o", "again.dat", "-q", "-j", "1"], "out": []}],
     tree={"out.dat": merged(STACK_BASE, [STACK_MOD1, STACK_MOD2]),
           "again.dat": merged(STACK_BASE, [STACK_MOD1, STACK_MOD2])})

# Any input damaged where an entry of the output comes from: named, and
# nothing written; an existing output with -f is left as it was.
for label, mod, said in [
        ("bad_stream", kdat.build({"entries": [{"name": "readme.txt", "stream_hex": "0011"}]}),
         "mod.dat: entry #0 readme.txt has bad compressed data"),
        ("data_outside", kdat.build({"entries": [{"name": "x.txt", "data_offset": 0xFFFFFF00}]}),
         "mod.dat: entry #0 x.txt has its data past the end of the archive"),
        ("escaping_name", kdat.build({"entries": [{"name": "..\\evil.txt"}]}),
         "mod.dat: entry #0 ..\\evil.txt leads outside the output folder"),
        ("no_archive", b"not an archive at all", "mod.dat is not a KDAT archive")]:
    case("merge_refuses_" + label, archive=STACK_BASE, setup={"mod.dat": mod, "out.dat": b"mine"},
         steps=[{"args": ["merge", "pak0.dat", "mod.dat", "-o", "out.dat", "-f"], "rc": 2,
                 "err_has": [said]}])

# Names as the game reads them: either separator, any letter case; the
# spelling shown is the winner's.  Contents are compared, not the bytes
# stored: the same text stored and compressed is the same.
STACK_SLASHES = kdat.build({"entries": [{"name": "maps/GATE.bsp", "text": "mod1 gate"},
                                        {"name": "README.TXT", "text": "base readme", "zlib": 9}]})
case("conflicts_and_which", archive=STACK_BASE,
     setup={"mod1.dat": STACK_MOD1, "mod2.dat": STACK_MOD2, "slashes.dat": STACK_SLASHES},
     steps=[{"args": ["conflicts", "pak0.dat", "mod1.dat", "mod2.dat"], "rc": 1, "out": [
         "MAPS\\gate.BSP\tmod1.dat over pak0.dat\tcontents differ",
         "new\\ONE.txt\tmod2.dat over mod1.dat\tcontents differ",
         "readme.txt\tmod1.dat over pak0.dat\tthe same contents",
         "Scripts\\\\Intro.KS\tmod2.dat over pak0.dat\tcontents differ",
         "4 names in more than one archive, 3 with contents that differ"]},
            {"args": ["conflicts", "pak0.dat", "mod1.dat", "slashes.dat"], "rc": 1, "out": [
                "maps/GATE.bsp\tslashes.dat over mod1.dat, pak0.dat\tcontents differ",
                "README.TXT\tslashes.dat over mod1.dat, pak0.dat\tthe same contents",
                "2 names in more than one archive, 1 with contents that differ"]},
            {"args": ["conflicts", "mod1.dat", "slashes.dat"], "rc": 1, "out": [
                "maps/GATE.bsp\tslashes.dat over mod1.dat\tthe same contents",
                "README.TXT\tslashes.dat over mod1.dat\tthe same contents",
                "2 names in more than one archive, 0 with contents that differ"]},
            {"args": ["conflicts", "--json", "mod2.dat", "mod1.dat"], "rc": 1, "out": [
                "[",
                ' {"name": "new\\\\one.txt", "name_hex": "%s", "winner": "mod1.dat", "shadowed": ["mod2.dat"], '
                '"differ": true}' % b"new\\one.txt".hex(),
                "]"]},
            {"args": ["conflicts", "pak0.dat", "mod2.dat", "-q"], "rc": 1,
             "out": ["Scripts\\\\Intro.KS\tmod2.dat over pak0.dat\tcontents differ"]},
            {"args": ["conflicts", "mod1.dat", "--json"], "out": ["[]"]},
            {"args": ["which", "scripts/INTRO.ks", "pak0.dat", "mod1.dat", "mod2.dat"], "out": ["mod2.dat", "pak0.dat"]},
            {"args": ["which", "Maps\\gate.bsp", "pak0.dat", "slashes.dat", "mod2.dat"],
             "out": ["slashes.dat", "pak0.dat"]},
            {"args": ["which", "twice.txt", "pak0.dat", "mod1.dat", "-v"], "out": ["pak0.dat\tentry #4 TWICE.txt"]},
            {"args": ["which", "--json", "readme.txt", "pak0.dat", "mod1.dat", "mod2.dat"],
             "out": ['{"name": "readme.txt", "winner": "mod1.dat", "shadowed": ["pak0.dat"]}']},
            {"args": ["which", "nothing.txt", "pak0.dat", "mod1.dat"], "rc": 2, "out": [],
             "err_has": ["no archive holds nothing.txt"]},
            {"args": ["conflicts", "pak0.dat", "missing.dat"], "rc": 2, "err_has": ["missing.dat does not exist"]}])

# ---- patches that make an archive again byte for byte -------------------------------------


def random_archive(rng, n):
    """A description of an archive of n entries: names in several levels
    and letter cases, stored and compressed, some fields the format leaves
    alone set."""
    entries = []
    for i in range(n):
        e = {"name": "%s\\%s%03d.%s" % (rng.choice(["maps", "Scripts", "tex\\stone", "snd"]),
                                       rng.choice(["a", "B", "gate"]), i, rng.choice(["txt", "bsp", "RAW"]))}
        if rng.random() < 0.5:
            e["repeat"] = ["entry %d " % i, rng.randint(1, 400)]
        else:
            e["random"] = [rng.randint(0, 1 << 30), rng.randint(0, 3000)]
        if rng.random() < 0.5:
            e["zlib"] = rng.choice([1, 6, 9])
            if rng.random() < 0.2:
                e["stream_pad"] = rng.randint(1, 5)
        if rng.random() < 0.15:
            e["unused"] = rng.randint(1, 0xFFFFFFFF)
        entries.append(e)
    return {"entries": entries, "directory": rng.choice(["end", "end", "start", "middle"])}


def edited(rng, desc):
    """desc after a few edits of the kinds a modder's tools make: entries
    added, changed, removed, moved, renamed in letter case only; the
    directory moved; an unused field set."""
    import copy
    d = copy.deepcopy(desc)
    entries = d["entries"]
    for _ in range(rng.randint(1, 4)):
        kind = rng.choice(["add", "change", "remove", "move", "case", "directory", "unused"])
        if kind == "add" or not entries:
            entries.insert(rng.randint(0, len(entries)),
                           {"name": "added\\n%d.txt" % rng.randint(0, 1 << 20), "text": "new %d" % rng.random()})
        elif kind == "change":
            e = rng.choice(entries)
            e.pop("repeat", None), e.pop("random", None)
            e["text"] = "changed %d" % rng.randint(0, 1 << 30)
        elif kind == "remove":
            entries.pop(rng.randrange(len(entries)))
        elif kind == "move":
            entries.insert(rng.randint(0, len(entries) - 1), entries.pop(rng.randrange(len(entries))))
        elif kind == "case":
            e = rng.choice(entries)
            e["name"] = e["name"].swapcase()
        elif kind == "directory":
            d["directory"] = rng.choice(["end", "start", "middle"])
        else:
            rng.choice(entries)["unused"] = rng.randint(0, 0xFFFFFFFF)
    return d


def with_tail(rng, archive):
    """Bytes after the directory, as some writers leave them."""
    return archive + (rng.randbytes(rng.randint(1, 40)) if rng.random() < 0.3 else b"")


# Every time: patch create then apply gives NEW exactly, and the next
# version's patch applies to what the first made.
for trial in range(12):
    rng = random.Random(900 + trial)
    v1 = random_archive(rng, rng.randint(0, 25))
    v2, v3 = edited(rng, v1), None
    v3 = edited(rng, v2)
    old, new, newer = with_tail(rng, kdat.build(v1)), with_tail(rng, kdat.build(v2)), kdat.build(v3)
    case("patch_rebuilds_byte_for_byte_%02d" % trial, setup={"v1.dat": old, "v2.dat": new, "v3.dat": newer},
         steps=[{"args": ["patch", "create", "v1.dat", "v2.dat", "-o", "p12.dat", "-q"], "out": []},
                {"args": ["patch", "create", "v2.dat", "v3.dat", "-o", "p23.dat", "-q"], "out": []},
                {"args": ["patch", "apply", "v1.dat", "p12.dat", "-o", "out2.dat", "-q"], "out": []},
                {"args": ["patch", "apply", "out2.dat", "p23.dat", "-o", "out3.dat", "-q"], "out": []},
                {"args": ["test", "p12.dat", "-q"]},
                {"args": ["patch", "show", "p12.dat", "-q"]}],
         tree={"out2.dat": new, "out3.dat": newer}, ignore=["p12.dat", "p23.dat"])

# What a patch shows, and what it holds: only the data that changed.
SHOW_OLD = kdat.build({"entries": [{"name": "same.txt", "text": "same"}, {"name": "gone.txt", "text": "gone"},
                                   {"name": "Changed.txt", "text": "before", "zlib": 6}]})
SHOW_NEW = kdat.build({"entries": [{"name": "same.txt", "text": "same"}, {"name": "changed.TXT", "text": "after!"},
                                   {"name": "new\\file.txt", "text": "added"}]})
case("patch_show_and_contents", setup={"old.dat": SHOW_OLD, "new.dat": SHOW_NEW},
     steps=[{"args": ["patch", "create", "old.dat", "new.dat", "-o", "p.dat"],
             "out_has": ["made p.dat: 1 added, 1 changed, 1 removed, "]},
            {"args": ["patch", "show", "p.dat", "-q"], "out": ["M\tchanged.TXT\t6 -> 6", "D\tgone.txt\t4",
                                                              "A\tnew\\file.txt\t5"]},
            {"args": ["patch", "show", "p.dat"], "out_has": [
                "applies to an archive of %s bytes, SHA-256 %s\nmakes one of %s bytes, SHA-256 %s\n"
                % (format(len(SHOW_OLD), ","), hashlib.sha256(SHOW_OLD).hexdigest(), format(len(SHOW_NEW), ","),
                   hashlib.sha256(SHOW_NEW).hexdigest()), "1 added, 1 changed, 1 removed\n"]},
            {"args": ["patch", "show", "p.dat", "--json"], "out": [
                '{"old": {"size": %d, "sha256": "%s"}, "new": {"size": %d, "sha256": "%s"},'
                % (len(SHOW_OLD), hashlib.sha256(SHOW_OLD).hexdigest(), len(SHOW_NEW),
                   hashlib.sha256(SHOW_NEW).hexdigest()),
                ' "added": [', '  {"name": "new\\\\file.txt", "name_hex": "%s", "size": 5}' % b"new\\file.txt".hex(),
                ' ],', ' "changed": [',
                '  {"name": "changed.TXT", "name_hex": "%s", "old_size": 6, "new_size": 6}' % b"changed.TXT".hex(),
                ' ],', ' "removed": [', '  {"name": "gone.txt", "name_hex": "%s", "size": 4}' % b"gone.txt".hex(),
                ' ]}']},
            {"args": ["extract", "p.dat", "-C", "x", "-q"]},
            {"args": ["patch", "apply", "old.dat", "p.dat", "-o", "new.dat"], "rc": 2,
             "err_has": ["new.dat exists; not replaced (-f/--force replaces it)"]},
            {"args": ["patch", "apply", "old.dat", "p.dat", "-o", "old.dat", "-f", "-q"], "out": []}],
     tree={"x/changed.TXT": b"after!", "x/new/file.txt": b"added", "old.dat": SHOW_NEW}, ignore=["p.dat", "x/kdat-patch"])

# A patch is only the data that changed: one file of four thousand changed
# makes a patch of that file and well under a megabyte more.
MANY_OLD = {"entries": [{"name": "data\\f%04d.bin" % i, "random": [i, 2000]} for i in range(4000)]}
MANY_NEW = {"entries": [dict(e) for e in MANY_OLD["entries"]]}
MANY_NEW["entries"][1234] = {"name": "data\\f1234.bin", "random": [99999, 300000]}
case("patch_holds_only_what_changed", only="native",
     setup={"old.dat": kdat.build(MANY_OLD), "new.dat": kdat.build(MANY_NEW)},
     steps=[{"args": ["patch", "create", "old.dat", "new.dat", "-o", "p.dat", "-q"], "out": []},
            {"tool": "python3", "args": ["-c", "import os, sys; n = os.path.getsize('p.dat'); print(n); "
                                               "sys.exit(n > 300000 + (1 << 20) or n < 300000)"]},
            {"args": ["patch", "apply", "old.dat", "p.dat", "-o", "out.dat", "-q"], "out": []}],
     tree={"out.dat": kdat.build(MANY_NEW)}, ignore=["p.dat"])

# OLD that is not the archive the patch was made for: refused, its entries
# that differ named, nothing written.  A damaged patch: refused.
WRONG_OLD = kdat.build({"entries": [{"name": "same.txt", "text": "SAME"}, {"name": "gone.txt", "text": "gone"},
                                    {"name": "extra.txt", "text": "x"}, {"name": "Changed.txt", "text": "before",
                                                                         "zlib": 6}]})
# One of the old archive's size, a byte of an entry's data changed: found
# by its SHA-256, taken while the new archive is written beside the
# target (and first, on one thread), the target never made.
SAME_SIZE_OLD = kdat.build({"entries": [{"name": "same.txt", "text": "sAme"}, {"name": "gone.txt", "text": "gone"},
                                        {"name": "Changed.txt", "text": "before", "zlib": 6}]})
assert len(SAME_SIZE_OLD) == len(SHOW_OLD) and SAME_SIZE_OLD != SHOW_OLD
case("patch_refuses_another_old", setup={"old.dat": SHOW_OLD, "new.dat": SHOW_NEW, "wrong.dat": WRONG_OLD,
                                          "same_size.dat": SAME_SIZE_OLD},
     steps=[{"args": ["patch", "create", "old.dat", "new.dat", "-o", "p.dat", "-q"]}] +
           [{"args": ["patch", "apply", "same_size.dat", "p.dat", "-o", "out.dat"] + jobs, "rc": 2, "out": [],
             "err_has": ["same_size.dat is not the archive p.dat applies to (%s bytes, SHA-256 %s); entries that "
                         "differ: same.txt (changed); nothing written"
                         % (format(len(SHOW_OLD), ","), hashlib.sha256(SHOW_OLD).hexdigest())]}
            for jobs in ([], ["-j", "1"])] + [
            {"args": ["patch", "apply", "wrong.dat", "p.dat", "-o", "out.dat"], "rc": 2, "out": [], "err_has": [
                "wrong.dat is not the archive p.dat applies to (%s bytes, SHA-256 %s); entries that differ: "
                "same.txt (changed), extra.txt (not in it); nothing written"
                % (format(len(SHOW_OLD), ","), hashlib.sha256(SHOW_OLD).hexdigest())]},
            {"args": ["patch", "apply", "new.dat", "new.dat", "-o", "out.dat"], "rc": 2, "out": [],
             "err_has": ["new.dat has no entry #0 kdat-patch.txt: it is no patch"]}],
     ignore=["p.dat"])


# ---- --json for every command that reports ------------------------------------------------

# One strict document each, the same keys for an entry's name everywhere
# ("name", "name_hex") and totals beside them; -v's names do not mix in.
JSON_ARCHIVE = {"entries": [{"name": "a.txt", "text": "a"}, {"name": "bad.txt", "stream_hex": "0011"},
                            {"name": "sub\\b.txt", "text": "b", "zlib": 6}]}


def named(i, name, **more):
    return dict({"index": i, "name": name, "name_hex": name.encode().hex()}, **more)


case("json_documents", archive=JSON_ARCHIVE, setup={"out/a.txt": b"mine"},
     steps=[{"args": ["test", "pak0.dat", "--json", "-v"], "rc": 1, "json_equals": {
                 "archive": "pak0.dat", "damaged": [named(1, "bad.txt", fault="has bad compressed data")],
                 "totals": {"entries": 3, "damaged": 1}}},
            {"args": ["sum", "pak0.dat", "--json", "-q"], "rc": 1, "json_equals": {
                "archive": "pak0.dat",
                "entries": [named(0, "a.txt", path="a.txt", sha256=hashlib.sha256(b"a").hexdigest()),
                            named(2, "sub\\b.txt", path="sub/b.txt", sha256=hashlib.sha256(b"b").hexdigest())],
                "totals": {"entries": 2}}},
            {"args": ["extract", "pak0.dat", "-C", "out", "-n", "--json", "-v"], "rc": 1, "json_equals": {
                "archive": "pak0.dat", "folder": "out", "extracted": [named(2, "sub\\b.txt", path="out{S}sub{S}b.txt")],
                "kept": [named(0, "a.txt")], "superseded": [], "not_extracted": [named(1, "bad.txt")],
                "totals": {"entries": 3, "extracted": 1, "kept": 1, "superseded": 0, "not_extracted": 1}}},
            {"args": ["delete", "pak0.dat", "*.txt", "-n", "--json"], "json_equals": {
                "archive": "pak0.dat", "changed": False, "deleted": [named(0, "a.txt"), named(1, "bad.txt"),
                                                                   named(2, "sub\\b.txt")],
                "totals": {"entries": 3, "deleted": 3}}}],
     tree={"out/sub/b.txt": b"b"})

# register and unregister are Explorer's (the Windows build's own cases are
# in register_cases.py): on Linux they say so and change nothing.
case("register_is_for_windows", only="native",
     steps=[{"args": ["register"], "rc": 2, "out": [], "err_has": [
                "kdat: register is for Windows: it registers archives with Explorer, which this system lacks"]},
            {"args": ["unregister"], "rc": 2, "out": [], "err_has": [
                "kdat: unregister is for Windows: it registers archives with Explorer, which this system lacks"]}])

# pack and update report in one document too.
case("json_documents_pack_update", setup={"src/a.txt": b"a", "src/sub/b.txt": b"b" * 500},
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "--json", "-v"], "json_equals": {
                 "archive": "pak0.dat",
                 "entries": [named(0, "a.txt", size=1, packed_size=0, stored=True),
                             named(1, "sub\\b.txt", size=500, packed_size=len(zlib.compress(b"b" * 500, 6)),
                                   stored=False)],
                 "totals": {"entries": 2, "size": 501, "packed_size": 1 + len(zlib.compress(b"b" * 500, 6))}}},
            {"args": ["update", "pak0.dat", "src", "--json"], "json_equals": {
                "archive": "pak0.dat", "changed": False, "added": [], "replaced": [], "deleted": [],
                "totals": {"added": 0, "replaced": 0, "unchanged": 2, "deleted": 0, "kept_without_a_file": 0,
                           "skipped": 0}}}],
     tree={"pak0.dat": written({"a.txt": b"a", "sub\\b.txt": b"b" * 500})})

# pack -L over a broken link skips it, says where it led, and packs the rest.
case("pack_follows_links_past_a_broken_one", only="native",
     setup={"src/a.txt": b"a", "src/gone": ("symlink", "nowhere.txt")},
     steps=[{"args": ["pack", "src", "-o", "pak0.dat", "-L", "-v"],
             "err_has": ["kdat: skipped src/gone: a broken link (to nowhere.txt)\n"], "err_lacks": ["cannot be read"]},
            {"args": ["pack", "src", "-o", "again.dat", "-L"],
             "err_has": ["kdat: skipped 1 broken symbolic link; -v names each\n"]}],
     tree={"pak0.dat": written({"a.txt": b"a"}), "again.dat": written({"a.txt": b"a"})})

# A refusal names only what it leaves: an archive that never existed is
# "not made", -f or not; one that existed is "left as it was".
case("refusal_names_what_it_leaves", only="native", setup={"src/a?b.txt": b"x", "old.dat": OLD},
     steps=[{"args": ["pack", "src", "-o", "new.dat", "-f"], "rc": 2,
             "err_has": ["nothing written; new.dat is not made"], "err_lacks": ["left as it was"]},
            {"args": ["pack", "src", "-o", "old.dat", "-f"], "rc": 2,
             "err_has": ["nothing written; old.dat is left as it was"]}])
