#!/usr/bin/env python3
"""Writes the fuzzing seeds: archives made by tools/kdat.py from readable
descriptions, one file each.

    make_seeds.py OUTPUT_DIR

The seeds are every archive of the end-to-end cases (tests/e2e/
unpacker_cases.py), and archives built to sit on each boundary the reader
and the extractor check: a directory or a data region that ends exactly at
the end of the file and one byte past it, sizes that claim up to 4 GiB,
names of 127 and 128 bytes, every separator and every level of dots,
compressed entries whose stream is truncated, padded or longer than the
recorded size.  The files named memory_*.dat are the peak-memory test's.

Setting bit 0 of the header's unused field (byte 12) makes the harness put
the archive about 420 characters deep, bit 1 gives the workers a head start
(see tests/fuzz/harness.h).
"""

import os
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import kdat  # noqa: E402
import unpacker_cases  # noqa: E402

SEEDS = {}


def seed(name, archive):
    """archive: a kdat description or raw bytes."""
    assert name not in SEEDS, name
    SEEDS[name] = archive if isinstance(archive, bytes) else kdat.build(archive)


def hello(name, **more):
    return dict({"name": name, "text": "hello"}, **more)


def around(name):
    """An entry with the given name between two good ones."""
    return {"entries": [hello("first.txt"), hello(name), hello("last.txt")]}


XYZ = {"repeat": ["xyz", 200]}
XYZ_LEN = 600


# ---- every fixture of the end-to-end tests -------------------------------------

for c in unpacker_cases.CASES:
    if c.get("archive") is not None:
        seed("e2e_" + c["name"], c["archive"])

# ---- the directory at every boundary -------------------------------------------

two = {"entries": [hello("a.txt"), dict(hello("b.txt"), zlib=6)]}
whole = kdat.build(two)
seed("dir_ends_at_end_of_file", two)
seed("dir_one_byte_past_end", whole[:-1])
seed("dir_empty_at_end_of_file", {"entries": []})
seed("dir_empty_one_byte_past_end", {"entries": [], "directory_offset": 17})
seed("dir_empty_far_past_end", {"entries": [], "directory_offset": 0xFFFFFFFF})
seed("dir_at_offset_zero", {"entries": [hello("a.txt")], "directory_offset": 0})
for length in [1, 143, 145, 287, 289]:
    seed("dir_length_%d" % length, dict(two, directory_length=length))
seed("dir_length_4gib", dict(two, directory_length=0xFFFFFFFF))
seed("dir_offset_wraps_32_bits", dict(two, directory_offset=0xFFFFFF00, directory_length=0x200))
seed("dir_at_start_data_at_end", dict(two, directory="start"))
seed("dir_in_middle", {"directory": "middle", "entries": [hello("a"), hello("b"), hello("c"), hello("d")]})
seed("dir_overlaps_data", {"entries": [hello("a.txt")], "directory_offset": 16})
seed("header_only", kdat.MAGIC + bytes(12))
seed("header_one_byte_short", kdat.MAGIC + bytes(11))
seed("magic_only", kdat.MAGIC)

# ---- data regions at every boundary -------------------------------------------

start = lambda *entries, **more: dict({"directory": "start", "entries": list(entries)}, **more)  # noqa: E731
stored_last = start(hello("ok.txt"), {"name": "last.bin", "random": [3, 100]})
length = len(kdat.build(stored_last))
seed("data_stored_ends_at_end_of_file", stored_last)
seed("data_stored_one_byte_past_end", start(hello("ok.txt"), {"name": "last.bin", "random": [3, 100], "size": 101}))
seed("data_stored_empty_at_end_of_file", start(hello("ok.txt"), {"name": "e.bin", "text": "", "data_offset": length}))
seed("data_stored_empty_one_past_end", start(hello("ok.txt"), {"name": "e.bin", "text": "", "data_offset": length + 1}))
seed("data_stored_offset_4gib", start(hello("a.txt", data_offset=0xFFFFFFFF, size=1)))
seed("data_stored_wraps_32_bits", start(hello("a.txt", data_offset=0xFFFFFFF0, size=0x20)))
packed_last = start(hello("ok.txt"), dict({"name": "last.txt", "zlib": 6}, **XYZ))
plen = len(kdat.build(packed_last))
region = len(zlib.compress(b"xyz" * 200, 6))
seed("data_packed_ends_at_end_of_file", packed_last)
seed("data_packed_one_byte_past_end", start(hello("ok.txt"), dict({"name": "last.txt", "zlib": 6,
                                                                   "packed_size": region + 1}, **XYZ)))
seed("data_packed_one_byte_short", start(hello("ok.txt"), dict({"name": "last.txt", "zlib": 6,
                                                                "packed_size": region - 1}, **XYZ)))
seed("data_packed_offset_at_end", start(hello("ok.txt"), dict({"name": "last.txt", "zlib": 6,
                                                               "data_offset": plen, "packed_size": 1}, **XYZ)))

# ---- names -------------------------------------------------------------------

seed("name_127_one_level", {"entries": [hello("n" * 127)]})
seed("name_127_two_levels", {"entries": [hello("d" * 63 + "\\" + "f" * 63)]})
seed("name_127_sixty_four_levels", {"entries": [hello("a\\" * 63 + "b")]})
seed("name_127_ends_in_backslash", {"entries": [hello("d" * 126 + "\\")]})
seed("name_128_no_end", {"entries": [hello("first.txt"), {"name_hex": (b"n" * 128).hex()}]})
seed("name_128_levels_no_end", {"entries": [{"name_hex": (b"ab\\" * 42 + b"cd").hex()}]})
seed("name_128_dots_no_end", {"entries": [{"name_hex": (b"..\\" * 42 + b"xy").hex()}]})
seed("name_nul_first", {"entries": [{"name_hex": (b"\0" + b"x" * 127).hex()}]})
seed("name_high_bytes", {"entries": [hello("caf\xe9\\\xff\x80.txt")]})
seed("name_control_bytes", {"entries": [hello("a\nb\\c\td\x01.txt")]})
seed("name_deep_fits", {"header_unused": 1, "entries": [hello("maps\\gate.bsp")]})
seed("name_deep_too_long", {"header_unused": 1, "entries": [hello("ok.txt"), hello("m" * 60 + "\\" + "f" * 60)]})
seed("name_deep_edge", {"header_unused": 1, "entries": [hello("x" * 80), hello("y" * 86), hello("z" * 90)]})

separators = {
    "backslash": "a\\b", "slash": "a/b", "back_then_slash": "a\\/b", "slash_then_back": "a/\\b",
    "leading_backslash": "\\a", "leading_slash": "/a", "two_leading_backslashes": "\\\\a",
    "doubled_inside": "a\\\\b", "trailing_backslash": "a\\", "trailing_slash": "a/",
    "only_backslash": "\\", "only_slash": "/", "only_two_backslashes": "\\\\", "empty": "",
    "blank": " ", "mixed": "a\\b/c\\d", "doubled_slash": "a//b", "three_backslashes": "a\\\\\\b",
}
for label, name in separators.items():
    seed("sep_" + label, around(name))

dots = {
    "one": ".", "two": "..", "three": "...", "dot_blank_dot": ". .", "blank_dot": " .", "dot_blank": ". ",
    "up_first": "..\\a", "up_last": "a\\..", "up_middle": "a\\..\\b", "here_middle": "a\\.\\b",
    "here_slash": "a/./b", "up_slash": "a/../b", "here_first": ".\\a", "three_middle": "a\\...\\b",
    "blank_level": "a\\ \\b", "dot_name": ".a", "name_dot": "a.", "two_inside": "a..b",
    "two_then_name": "..a", "dot_folder": "a\\.b\\c", "three_then_name": "...a", "folder_dot": "a\\b.\\c",
    "up_twice": "a\\..\\..\\b", "up_slash_first": "../a", "up_blank": "..  \\a",
}
for label, name in dots.items():
    seed("dots_" + label, around(name))

for label, name in {"drive": "C:\\a", "drive_relative": "C:a", "stream": "a:b", "colon": ":"}.items():
    seed("colon_" + label, around(name))

# ---- compressed streams -----------------------------------------------------------

def packed(label, **entry):
    seed("packed_" + label, {"entries": [hello("good.txt", zlib=6),
                                         dict(dict({"name": "maps\\p.txt", "zlib": 6}, **XYZ), **entry),
                                         hello("after.txt")]})


for cut in [1, 2, 3, 4, 5, 10, region // 2, region - 1]:
    packed("cut_%d" % cut, stream_cut=cut)
for pad in [1, 7, 64]:
    packed("padded_%d" % pad, stream_pad=pad)
for label, size in [("size_one_short", XYZ_LEN - 1), ("size_exact", XYZ_LEN), ("size_one_more", XYZ_LEN + 1),
                    ("size_zero", 0), ("size_one", 1), ("size_4gib", 0xFFFFFFFF)]:
    packed(label, size=size)
for level in [0, 1, 9]:
    packed("level_%d" % level, zlib=level)
packed("not_zlib", stream_hex="00112233445566778899")
packed("header_only", stream_hex="789c")
packed("one_byte", stream_hex="78")
raw = zlib.compressobj(6, zlib.DEFLATED, -15)
packed("raw_deflate", stream_hex=(raw.compress(b"xyz" * 200) + raw.flush()).hex())
withdict = zlib.compressobj(6, zlib.DEFLATED, 15, zdict=b"xyzxyzxyz")
packed("preset_dictionary", stream_hex=(withdict.compress(b"xyz" * 200) + withdict.flush()).hex())
good = zlib.compress(b"xyz" * 200, 6)
packed("bad_checksum", stream_hex=(good[:-1] + bytes([good[-1] ^ 1])).hex())
packed("two_streams", stream_hex=(good + zlib.compress(b"second", 6)).hex())
packed("empty_stream", stream_hex=zlib.compress(b"", 6).hex(), size=0)
packed("expands_a_thousandfold", repeat=["\0", 600000], zlib=9, size=600000)

# ---- several entries ----------------------------------------------------------------

seed("same_name_twice", {"entries": [hello("a.txt"), hello("a.txt", text="second", zlib=6)]})
seed("file_then_folder", {"entries": [hello("a"), hello("a\\b")]})
seed("folder_then_file", {"entries": [hello("a\\b"), hello("a")]})
seed("shared_data_region", {"entries": [hello("a.txt"), hello("b.txt", data_offset=16)]})
seed("many_entries", {"entries": [hello("d%d\\f%d.txt" % (i % 7, i), text="x" * (i % 13)) for i in range(120)]})

# ---- faults the harness injects (header bytes 13 to 15; see harness.h) ---------------

mixed = [hello("a.txt"), dict(hello("maps\\b.txt"), zlib=6), {"name": "maps\\c.bin", "random": [5, 3000]},
         dict({"name": "d.txt", "zlib": 9}, **XYZ)]
for n in range(1, 9):
    seed("fault_allocation_%d" % n, {"header_unused": (1 << 8) | (n << 16), "entries": mixed})
for n in range(1, 5):
    seed("fault_short_write_%d" % n, {"header_unused": (2 << 8) | (n << 24), "entries": mixed})
seed("fault_allocation_empty_directory", {"header_unused": (1 << 8) | (2 << 16), "entries": []})
for n in range(1, 11):
    seed("fault_archive_io_%d" % n, {"header_unused": (4 << 8) | (n << 16), "entries": mixed})
seed("fault_inflate_out_of_memory", {"header_unused": 8 << 8, "entries": mixed})

# The workers that read ahead: they fail on calls of odd sizes and offsets,
# so that entries they prepared and entries the program reads itself
# alternate; on their own, and with the program's own faults besides.  A
# bad stream in the middle ends the run while later entries are prepared.
# Each of these gives the workers a head start (bit 1 of byte 12): on one
# processor the program could otherwise be done before they ever ran, and
# the faults they should meet would not be met.
HEAD_START = 2
WORKER_FAULTS = (16 << 8) | HEAD_START
ahead = [dict({"name": "w%d\\f%d.bin" % (i % 3, i), "random": [i, i * 7 % 50 + 1]}, **({"zlib": 6} if i % 3 else {}))
         for i in range(40)]
ahead_bad = ahead[:20] + [hello("bad.bin", stream_hex="00112233445566778899")] + ahead[20:]
seed("fault_workers", {"header_unused": WORKER_FAULTS, "entries": ahead})
seed("fault_workers_then_bad_stream", {"header_unused": WORKER_FAULTS, "entries": ahead_bad})
seed("ahead_then_bad_stream", {"entries": ahead_bad})
# Entries that take the workers a while, so that they work while the
# program writes: what ThreadSanitizer needs to see.
seed("ahead_large_entries", {"entries": [{"name": "big\\%d.bin" % i, "repeat": ["%d-" % i, 300000], "zlib": 9}
                                         for i in range(30)]})
# Files large enough that the workers write them ahead, to be named in
# their turn: a large first entry keeps the program writing while the
# workers write the later ones, then a bad stream ends the run, and the
# files written ahead must be gone with it.  With the workers' faults, the
# length of a file's last name decides (harness_faults.cpp): 7 characters, its
# name is refused and the program writes it itself; 8, it is named; 9, it
# comes up short, and no file is written ahead from then on.  And with the
# program's own short write, which no file written ahead may move.
def large(name, i, **more):
    return dict({"name": name, "repeat": ["%d-" % i, 20000 + i]}, **more)
written_ahead = ([{"name": "first.bin", "repeat": ["0123456789abcdef", 1 << 18], "zlib": 9}] +
                 [large("w%d\\%s%02d.bin" % (i % 2, "g" if i % 2 else "gg", i), i, zlib=9) for i in range(12)] +
                 [large("ggg00.bin", 99)] +
                 [large("s%d\\gg%02d.bin" % (i % 2, i), i) for i in range(4)])
written_ahead_bad = written_ahead[:1] + [hello("bad.bin", stream_hex="00112233445566778899")] + written_ahead[1:]
seed("ahead_files_named", {"entries": written_ahead})
seed("ahead_files_then_bad_stream", {"entries": written_ahead_bad})
seed("fault_workers_ahead_files", {"header_unused": WORKER_FAULTS, "entries": written_ahead})
seed("fault_workers_ahead_files_then_bad_stream", {"header_unused": WORKER_FAULTS, "entries": written_ahead_bad})
for n in (1, 3):
    seed("fault_short_write_%d_ahead_files" % n, {"header_unused": (2 << 8) | (n << 24), "entries": written_ahead})
for n in (2, 7, 30):
    seed("fault_workers_and_allocation_%d" % n,
         {"header_unused": WORKER_FAULTS | (1 << 8) | (n << 16), "entries": ahead})
    seed("fault_workers_and_archive_io_%d" % n,
         {"header_unused": WORKER_FAULTS | (4 << 8) | (n << 16), "entries": ahead})
seed("fault_workers_and_short_write_9", {"header_unused": WORKER_FAULTS | (2 << 8) | (9 << 24), "entries": ahead})

# ---- the peak-memory test -------------------------------------------------------------

# A few bytes of stream that claim 4 GiB: extracted as what the stream holds.
seed("memory_claim_4gib_from_a_few_bytes", {"entries": [hello("a.txt", text="abc" * 10, zlib=6, size=0xFFFFFFFF)]})
seed("memory_claim_4gib_bomb", {"entries": [{"name": "bomb.bin", "repeat": ["\0", 1000000], "zlib": 9,
                                             "size": 0xFFFFFFFF}]})
# Claims that the file cannot hold: refused.
seed("memory_stored_4gib", {"entries": [hello("a.txt", size=0xFFFFFFFF)]})
seed("memory_packed_size_4gib", {"entries": [hello("a.txt", zlib=6, packed_size=0xFFFFFFFF, size=0xFFFFFFFF)]})
seed("memory_directory_millions_of_entries", {"entries": [hello("a.txt")], "directory_length": 144 * 10000000})
seed("memory_directory_4gib", {"entries": [hello("a.txt")], "directory_length": 0xFFFFFFFF})


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_seeds.py OUTPUT_DIR\n")
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        if name.endswith(".dat"):
            os.remove(os.path.join(out, name))
    for name, data in sorted(SEEDS.items()):
        with open(os.path.join(out, name + ".dat"), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
