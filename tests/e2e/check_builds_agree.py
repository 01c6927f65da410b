#!/usr/bin/env python3
"""The two builds of kdat make the same archive of the same folder: a tree
of mixed content (compressible, incompressible, empty, several MB, deep,
blanks in names) packed by the Linux kdat and by kdat.exe under Wine, on
one thread and on eight, must give four archives with one SHA-256.

    check_builds_agree.py --exe KDAT.EXE --native KDAT --work DIR

The test run's Wine prefix comes in WINEPREFIX.  Without a Linux build
(--native missing) it is skipped, exit code 77, and says so.
"""

import argparse
import hashlib
import os
import random
import shutil
import sys

import harness

SKIP = 77


def make_tree(root):
    rng = random.Random(12)
    files = {"maps/city/gate.bsp": b"gate" * 5000, "sounds/noise.raw": rng.randbytes(2 << 20),
             "empty.txt": b"", "with blank/a b.txt": b"blank",
             "deep/" + "/".join("l%d" % i for i in range(15)) + "/x.txt": b"deep",
             "textures/big.raw": rng.randbytes(1 << 20) + b"stone " * 400000}
    for i in range(200):
        files["scripts/s%03d.ks" % i] = b"say(%d); " % i * rng.randrange(1, 500)
    for rel, data in files.items():
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--native", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args(argv[1:])
    if not os.path.exists(args.native):
        print("skipped: no Linux build of kdat at %s to compare with" % args.native)
        return SKIP
    work = os.path.realpath(args.work)
    if os.path.lexists(work):
        shutil.rmtree(work)
    os.makedirs(os.path.join(work, "tree"))
    make_tree(os.path.join(work, "tree"))
    problems, hashes = [], {}
    for mode, exe in (("native", args.native), ("wine", args.exe)):
        for jobs in ("1", "8"):
            out = "%s-j%s.dat" % (mode, jobs)
            rc, stdout, err = harness.run(mode, exe, ["pack", "tree", "-o", out, "-j", jobs, "-q"],
                                          work, out_path=os.path.join(work, out + ".stdout"))
            if rc != 0:
                problems.append("%s pack -j %s: exit code %d\n%s%s" % (mode, jobs, rc, stdout, err))
                continue
            with open(os.path.join(work, out), "rb") as f:
                hashes[out] = hashlib.sha256(f.read()).hexdigest()
    if len(set(hashes.values())) != 1 or len(hashes) != 4:
        problems.append("the archives differ: %r" % hashes)
    if problems:
        print("\n".join(problems))
        return 1
    print("all four archives: sha256 %s" % list(hashes.values())[0])
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
