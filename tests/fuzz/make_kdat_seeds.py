#!/usr/bin/env python3
"""Writes the seeds of the kdat reader's fuzz target: every archive of
kdat's end-to-end cases (those a case makes besides its own as well), one
file each.  (The extractor's seeds, written by
make_seeds.py, are replayed through the reader too.)

    make_kdat_seeds.py OUTPUT_DIR
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import kdat_cases  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for c in kdat_cases.CASES:
    if c.get("archive") is not None:
        with open(os.path.join(out, "e2e_%s.dat" % c["name"]), "wb") as f:
            f.write(c["archive_bytes"])
    for rel, content in c.get("setup", {}).items():
        if rel.endswith(".dat") and isinstance(content, bytes):
            with open(os.path.join(out, "setup_%s_%s" % (c["name"], rel.replace("/", "_"))), "wb") as f:
                f.write(content)
    for rel, content in c.get("tree", {}).items():
        if rel.endswith(".dat") and isinstance(content, bytes):
            with open(os.path.join(out, "written_%s_%s" % (c["name"], rel.replace("/", "_"))), "wb") as f:
                f.write(content)
