#!/usr/bin/env python3
"""Writes KDAT archives from readable descriptions.

The end-to-end tests, the example, the fuzzing seeds and the benchmark
build their archives with this writer, from descriptions kept in the
tree, so that an archive is something to read rather than an opaque
binary.  The exceptions:
  - the unit tests, programs of their own that run under Wine as well,
    build theirs in process with BuildArchive (tests/unit/fixture.cpp);
  - a few end-to-end cases and fuzzing seeds that are not archives at all
    (a file of two bytes, another format's magic, a header cut short) give
    their bytes as literals in their source;
  - tests/fuzz/regressions/ keeps files: every input that ever made the
    fuzzing harness fail, as it was found, and copies of a few seeds.

A description is JSON (or the same structure in Python):

    {
      "directory": "end",            # where the directory lies: "end" (after
                                     # the data), "start" (right after the
                                     # header), "middle", or a byte offset
      "entries": [
        {"name": "maps\\\\city\\\\gate.bsp", "text": "hello"},
        {"name": "scripts\\\\a.txt", "repeat": ["abc", 1000], "zlib": 6}
      ]
    }

Entry contents, one of:
    "text": str            the characters, Latin-1 encoded
    "hex": str             bytes written as hex digits
    "repeat": [str, n]     the text n times over
    "random": [seed, n]    n pseudo-random bytes, the same for the same seed
    "file": path           the bytes of a file
Compression: "zlib": level (0-9) compresses the entry; without it the entry
is stored as it is.  "zlib_auto": level compresses unless that does not
make it smaller, in which case the entry is stored.

Anything the tests need to get wrong can be set by hand:
    entry: "size", "packed_size", "data_offset", "unused" override the
           record's fields; "name_hex" gives all 128 bytes of the name
           field; "stream_cut": n drops n bytes from the end of the zlib
           stream, "stream_pad": n appends n zero bytes to it, "stream_hex"
           replaces the stream (the entry still counts as compressed).
    archive: "magic" (4 bytes as text), "directory_offset",
           "directory_length", "directory_extra" (bytes added to the
           recorded length, zeros written after the table), "header_unused",
           "truncate" (cut the whole file to n bytes), "append_hex".

Command line:  kdat.py DESCRIPTION.json OUTPUT.dat
"""

import json
import random
import struct
import sys
import zlib

MAGIC = b"KDAT"  # the four bytes every archive begins with
HEADER = struct.Struct("<4sIII")
ENTRY = struct.Struct("<128sIIII")


def entry_contents(e):
    if "text" in e:
        return e["text"].encode("latin-1")
    if "hex" in e:
        return bytes.fromhex(e["hex"])
    if "repeat" in e:
        text, n = e["repeat"]
        return text.encode("latin-1") * n
    if "random" in e:
        seed, n = e["random"]
        return random.Random(seed).randbytes(n)
    if "file" in e:
        with open(e["file"], "rb") as f:
            return f.read()
    return b""


def entry_region(e, contents):
    """The bytes of an entry's data region and its packed_size field."""
    if "stream_hex" in e:
        return bytes.fromhex(e["stream_hex"]), None
    level = e.get("zlib")
    if level is None and "zlib_auto" in e:
        packed = zlib.compress(contents, e["zlib_auto"])
        if len(packed) >= len(contents):
            return contents, 0
        level = e["zlib_auto"]
    if level is None or level is False:
        return contents, 0
    packed = zlib.compress(contents, 6 if level is True else level)
    cut = e.get("stream_cut", 0)
    if cut:
        packed = packed[:-cut]
    packed += b"\0" * e.get("stream_pad", 0)
    return packed, None


def name_field(e):
    if "name_hex" in e:
        raw = bytes.fromhex(e["name_hex"])
        if len(raw) != 128:
            raise ValueError("name_hex must give 128 bytes")
        return raw
    raw = e.get("name", "").encode("latin-1")
    if len(raw) > 127:
        raise ValueError("a name holds at most 127 characters: %r" % e.get("name"))
    return raw + b"\0" * (128 - len(raw))


def build(desc):
    """Returns the archive described by desc as bytes."""
    entries = desc.get("entries", [])
    regions = []
    for e in entries:
        contents = entry_contents(e)
        region, packed = entry_region(e, contents)
        if packed is None:
            packed = len(region)
        regions.append((contents, region, packed))

    table_len = ENTRY.size * len(entries) + desc.get("directory_extra", 0)
    where = desc.get("directory", "end")
    body = bytearray()
    offsets = []
    split = len(entries) // 2 if where == "middle" else None
    dir_offset = None
    if where == "start":
        dir_offset = HEADER.size
        body += b"\0" * table_len
    for i, (_, region, _) in enumerate(regions):
        if i == split:
            dir_offset = HEADER.size + len(body)
            body += b"\0" * table_len
        offsets.append(HEADER.size + len(body))
        body += region
    if dir_offset is None:
        if isinstance(where, int):
            dir_offset = where
            end = where - HEADER.size
            if end > len(body):
                body += b"\0" * (end - len(body))
            body[end:end + table_len] = b"\0" * table_len
        else:
            dir_offset = HEADER.size + len(body)
            body += b"\0" * table_len

    table = bytearray()
    for e, (contents, region, packed), offset in zip(entries, regions, offsets):
        table += ENTRY.pack(name_field(e),
                            e.get("data_offset", offset),
                            e.get("size", len(contents)),
                            e.get("packed_size", packed),
                            e.get("unused", 0))
    start = dir_offset - HEADER.size
    body[start:start + len(table)] = table

    header = HEADER.pack(desc["magic"].encode("latin-1") if "magic" in desc else MAGIC,
                         desc.get("directory_offset", dir_offset),
                         desc.get("directory_length", table_len),
                         desc.get("header_unused", 0))
    data = bytes(header + body) + bytes.fromhex(desc.get("append_hex", ""))
    if "truncate" in desc:
        data = data[:desc["truncate"]]
    return data


def write(desc, path):
    with open(path, "wb") as f:
        f.write(build(desc))


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: kdat.py DESCRIPTION.json OUTPUT.dat\n")
        return 2
    with open(argv[1], encoding="utf-8") as f:
        desc = json.load(f)
    write(desc, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
