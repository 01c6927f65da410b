#!/usr/bin/env python3
"""Writes the benchmark's game-like data set: a tree of maps, textures,
models, sounds and scripts, two to four folder levels deep.

The same seed and set always give the same bytes, so every run of the
benchmark, on any machine, extracts the same content.  Sizes are spread
log-normally from a few hundred bytes to 8 MB; the content is a mix of
what a game ships:

    scripts   text from a small vocabulary             very compressible
    models    vertex records drawn from a few dozen    very compressible
    maps      geometry, then a lightmap                mixed
    textures  smooth image rows with noise in the low  moderately compressible
              bits
    sounds    random bytes, like compressed audio      incompressible

Command line:  make_tree.py {full|quick} OUTPUT_FOLDER
The folder is made afresh; the sorted list of files (relative paths with
slashes) is written beside it as OUTPUT_FOLDER.list.
"""

import os
import random
import shutil
import struct
import sys

SETS = {
    # name: (files, total bytes)
    "full": (4000, 400 * 1000 * 1000),
    "quick": (600, 60 * 1000 * 1000),
}
SEED = 20260701
MIN_SIZE = 300
MAX_SIZE = 8 * 1000 * 1000

# kind: (share of the files, median size, spread (sigma of the log), extension)
KINDS = {
    "scripts": (0.30, 3000, 1.2, ".ks"),
    "models": (0.16, 40000, 1.4, ".mdl"),
    "maps": (0.08, 600000, 1.1, ".bsp"),
    "textures": (0.30, 90000, 1.5, ".tex"),
    "sounds": (0.16, 150000, 1.4, ".snd"),
}

WORDS = ("if then else end local function return trigger spawn door gate "
         "player enemy wait say move camera fade music sound set get level "
         "harbor market tower bridge cellar guard merchant captain quest "
         "flag true false nil and or not for in do while 0 1 2 10 100 "
         "\"open\" \"close\" \"Welcome, traveller.\" \"The gate is shut.\"").split()
PLACES = ("harbor market tower bridge cellar docks keep abbey forge mill "
          "quarry marsh ridge vault crypt garden square gatehouse").split()
GROUPS = ("common city wild dungeon interior ui fx props actors weapons "
          "ambient voice music foley creatures").split()


def script_text(rng, n):
    out = []
    length = 0
    while length < n:
        line = "    " * rng.randrange(4) + " ".join(rng.choices(WORDS, k=rng.randrange(3, 12)))
        out.append(line)
        length += len(line) + 1
    return ("\n".join(out) + "\n").encode("latin-1")[:n]


def geometry(rng, n):
    records = [struct.pack("<3f", *(round(rng.uniform(-64, 64), 1) for _ in range(3)))
               for _ in range(48)]
    blocks = [b"".join(rng.choices(records, k=1024)) for _ in range(6)]
    out = []
    length = 0
    while length < n:
        b = rng.choice(blocks)
        out.append(b)
        length += len(b)
    return b"".join(out)[:n]


NOISE = [bytes(b & ((1 << bits) - 1) for b in range(256)) for bits in range(9)]


def image(rng, n):
    """Rows of a smooth gradient with a few bits of noise in every byte."""
    width = rng.choice((256, 512, 1024))
    bits = rng.choice((2, 3, 4))
    a, b = rng.uniform(0.02, 0.2), rng.uniform(0, 6.3)
    row = bytes(int(127 + 120 * ((x * a + b) % 2 - 1) ** 2) & (0xFF ^ ((1 << bits) - 1))
                for x in range(width))
    rows = (n + width - 1) // width
    base = (row * rows)[:n]
    noise = rng.randbytes(n).translate(NOISE[bits])
    return (int.from_bytes(base, "little") | int.from_bytes(noise, "little")).to_bytes(n, "little")


def contents(rng, kind, n):
    if kind == "scripts":
        return script_text(rng, n)
    if kind == "models":
        return geometry(rng, n)
    if kind == "textures":
        return image(rng, n)
    if kind == "sounds":
        return rng.randbytes(n)
    cut = n // 3
    return geometry(rng, cut) + image(rng, n - cut)


def plan(files, total):
    """The list of (relative path, kind, size), sorted by path."""
    rng = random.Random(SEED)
    kinds = list(KINDS)
    weights = [KINDS[k][0] for k in kinds]
    entries = []
    names = set()
    while len(entries) < files:
        kind = rng.choices(kinds, weights)[0]
        _, median, sigma, ext = KINDS[kind]
        depth = rng.randrange(2, 5)
        levels = [kind] + [rng.choice(GROUPS if i % 2 else PLACES) for i in range(1, depth)]
        name = "%s_%04d%s" % (rng.choice(PLACES), rng.randrange(10000), ext)
        path = "/".join(levels + [name])
        if path in names:
            continue
        names.add(path)
        size = rng.lognormvariate(0, sigma) * median
        entries.append([path, kind, size])
    scale = total / sum(e[2] for e in entries)
    for e in entries:
        e[2] = int(min(MAX_SIZE, max(MIN_SIZE, e[2] * scale)))
    entries.sort()
    return entries


def main(argv):
    if len(argv) != 3 or argv[1] not in SETS:
        sys.stderr.write("usage: make_tree.py {full|quick} OUTPUT_FOLDER\n")
        return 2
    files, total = SETS[argv[1]]
    out = argv[2]
    shutil.rmtree(out, ignore_errors=True)
    entries = plan(files, total)
    for i, (path, kind, size) in enumerate(entries):
        rng = random.Random("%d:%s" % (SEED, path))
        full = os.path.join(out, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(contents(rng, kind, size))
    with open(out + ".list", "w") as f:
        for path, _, _ in entries:
            f.write(path + "\n")
    print("%s: %d files, %.1f MB" % (out, len(entries), sum(e[2] for e in entries) / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
