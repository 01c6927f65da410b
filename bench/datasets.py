"""The benchmark's data sets and their archives, made once and kept.

The full and quick sets are bench/make_tree.py's game-like trees, packed as
a KDAT archive with compressed entries and one with stored entries (both by
tools/kdat.py), a deflate zip and a stored zip, and a tar; beside them a mod
of the compressed archive (prepare_mods) for kdat's patch and merge rows.  The tiny set is
many tiny text files, packed as the two KDAT archives only.  A set is made
again only when the generator, the archive writer or the way of packing
changes.
"""

import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KDAT = os.path.join(ROOT, "tools", "kdat.py")
MAKE_TREE = os.path.join(HERE, "make_tree.py")
PACKING = 1  # bump when the packing commands below change
TINY_FILES = 100000


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def stamp_of():
    h = hashlib.sha256()
    for path in (MAKE_TREE, KDAT):
        with open(path, "rb") as f:
            h.update(f.read())
    h.update(b"packing %d" % PACKING)
    return h.hexdigest()


def prepare(set_name, base):
    """Makes the tree and its five archives under base unless they are there
    and current.  Returns the sorted list of relative paths."""
    tree = os.path.join(base, "tree")
    stamp = os.path.join(base, "stamp")
    want = stamp_of()
    if os.path.exists(stamp) and open(stamp).read() == want:
        return open(tree + ".list").read().split("\n")[:-1]
    if os.path.exists(stamp):
        os.remove(stamp)
    os.makedirs(base, exist_ok=True)
    print("making the %s data set in %s" % (set_name, base), flush=True)
    run([sys.executable, MAKE_TREE, set_name, tree])
    paths = open(tree + ".list").read().split("\n")[:-1]
    listing = tree + ".list"

    for kind, how in (("compressed", {"zlib_auto": 6}), ("stored", {})):
        desc = {"directory": "end", "entries": [
            dict(name=p.replace("/", "\\"), file=os.path.join(tree, p), **how) for p in paths]}
        with open(os.path.join(base, kind + ".json"), "w") as f:
            json.dump(desc, f)
        print("packing %s.dat" % kind, flush=True)
        run([sys.executable, KDAT, os.path.join(base, kind + ".json"),
             os.path.join(base, kind + ".dat")])
    for name, level in (("compressed.zip", "-6"), ("stored.zip", "-0")):
        print("packing " + name, flush=True)
        target = os.path.join(base, name)
        if os.path.exists(target):
            os.remove(target)
        with open(listing) as f:
            run(["zip", "-q", "-X", "-D", level, target, "-@"], cwd=tree, stdin=f)
    print("packing stored.tar", flush=True)
    run(["tar", "-cf", os.path.join(base, "stored.tar"), "--no-recursion", "-T", listing],
        cwd=tree)
    with open(stamp, "w") as f:
        f.write(want)
    return paths


MODS = 1  # bump when prepare_mods changes what it makes
MOD_CHANGED = 8   # entries of the compressed archive a mod changes,
MOD_ADDED = 6     # entries it adds,
MOD_REMOVED = 4   # and entries its next version of the archive drops


def prepare_mods(base, paths):
    """What a modder ships against the compressed archive, made once beside
    it (the set's folder, mods/ for the files):

      new.dat     the next version of the archive: compressed.dat with
                  MOD_CHANGED entries changed (a few bytes rewritten in
                  each, its size kept or grown), MOD_ADDED entries added at
                  the end and MOD_REMOVED dropped, packed as compressed.dat
                  is; what kdat patch create makes a patch of and apply
                  makes again
      mod.dat     the changed and added entries alone, as a mod ships
                  them; what kdat merge stacks on compressed.dat
      merged.sha256  the SHA-256 of every entry the merge must hold, one
                  sha256sum line each: every entry of the base, the changed
                  ones with the mod's contents, then the added ones

    Returns nothing; the files are named above."""
    mods = os.path.join(base, "mods")
    stamp = os.path.join(base, "mods.stamp")
    want = "%s mods %d %d" % (stamp_of(), MODS, len(paths))
    if os.path.exists(stamp) and open(stamp).read() == want:
        return
    print("making the mod archives in %s" % base, flush=True)
    shutil.rmtree(mods, ignore_errors=True)
    os.makedirs(mods)
    rng = random.Random(32)
    picked = rng.sample(range(len(paths)), MOD_CHANGED + MOD_REMOVED)
    changed, removed = sorted(picked[:MOD_CHANGED]), set(picked[MOD_CHANGED:])
    tree = os.path.join(base, "tree")
    files = {}  # name in the archive -> the file that holds its new contents
    for n, i in enumerate(changed):
        data = bytearray(open(os.path.join(tree, paths[i]), "rb").read())
        patch = b"modded by the benchmark %d " % n * 8
        at = rng.randrange(len(data) + 1)
        data[at:at + len(patch)] = patch
        files[paths[i]] = os.path.join(mods, "changed-%d" % n)
        with open(files[paths[i]], "wb") as f:
            f.write(data)
    added = []
    words = b"spawn door gate wait say move fade set get level tower bridge ".split()
    for n in range(MOD_ADDED):
        name = "scripts/mod/added_%d.ks" % n
        added.append(name)
        files[name] = os.path.join(mods, "added-%d" % n)
        with open(files[name], "wb") as f:
            f.write(b" ".join(rng.choice(words) for _ in range(rng.randint(2000, 20000))))

    def entry(p):
        return dict(name=p.replace("/", "\\"), file=files.get(p, os.path.join(tree, p)), zlib_auto=6)
    new = [entry(p) for i, p in enumerate(paths) if i not in removed] + [entry(p) for p in added]
    mod = [entry(paths[i]) for i in changed] + [entry(p) for p in added]
    for name, entries in (("new", new), ("mod", mod)):
        with open(os.path.join(base, name + ".json"), "w") as f:
            json.dump({"directory": "end", "entries": entries}, f)
        print("packing %s.dat" % name, flush=True)
        run([sys.executable, KDAT, os.path.join(base, name + ".json"), os.path.join(base, name + ".dat")])
    with open(os.path.join(base, "merged.sha256"), "w") as f:
        for p in paths + added:
            f.write("%s  %s\n" % (sha256_file(files.get(p, os.path.join(tree, p))), p))
    with open(stamp, "w") as f:
        f.write(want)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def directory_bytes(archive):
    """The bytes of the archive's directory, in whole records."""
    with open(archive, "rb") as f:
        _, _, length, _ = struct.unpack("<4sIII", f.read(16))
    return length // 144 * 144


def largest_entry(archive):
    """The largest packed plus extracted size of one entry of a KDAT archive."""
    with open(archive, "rb") as f:
        _, offset, length, _ = struct.unpack("<4sIII", f.read(16))
        f.seek(offset)
        table = f.read(length)
    best = 0
    for i in range(0, len(table) - 143, 144):
        _, _, size, packed, _ = struct.unpack_from("<128sIIII", table, i)
        best = max(best, size + packed)
    return best



def prepare_tiny(base):
    """The tiny set: TINY_FILES files of 10 to 200 bytes in 100 folders two
    levels deep, packed compressed and stored as KDAT archives.  Made once,
    like the other sets.  Returns the sorted list of relative paths."""
    tree = os.path.join(base, "tree")
    stamp = os.path.join(base, "stamp")
    want = stamp_of() + " tiny %d" % TINY_FILES
    if os.path.exists(stamp) and open(stamp).read() == want:
        return open(tree + ".list").read().split("\n")[:-1]
    print("making the tiny data set in %s" % base, flush=True)
    shutil.rmtree(tree, ignore_errors=True)
    rng = random.Random(13)
    words = b"spawn door gate wait say move fade set get level tower bridge ".split()
    paths = []
    for i in range(TINY_FILES):
        rel = "lvl%d/sub%d/f%06d.txt" % (i % 10, i // 10 % 10, i)
        os.makedirs(os.path.join(tree, os.path.dirname(rel)), exist_ok=True)
        n = rng.randint(10, 200)
        text = b" ".join(rng.choice(words) for _ in range(n // 4 + 1))[:n]
        with open(os.path.join(tree, rel), "wb") as f:
            f.write(text)
        paths.append(rel)
    paths.sort()
    with open(tree + ".list", "w") as f:
        f.write("".join(p + "\n" for p in paths))
    for kind, how in (("compressed", {"zlib_auto": 6}), ("stored", {})):
        desc = {"directory": "end", "entries": [
            dict(name=p.replace("/", "\\"), file=os.path.join(tree, p), **how) for p in paths]}
        with open(os.path.join(base, kind + ".json"), "w") as f:
            json.dump(desc, f)
        run([sys.executable, KDAT, os.path.join(base, kind + ".json"),
             os.path.join(base, kind + ".dat")])
    with open(stamp, "w") as f:
        f.write(want)
    return paths

