#!/usr/bin/env python3
"""Runs one case of unpacker_cases.py against a built unpacker.

    run_unpacker.py --exe PATH --mode native|wine --work DIR --case NAME
    run_unpacker.py --mode native|wine --list

The case gets a fresh folder DIR/NAME; it is left there after a failure so
that what the program made can be looked at.
"""

import contextlib
import os
import shutil
import sys

import harness
from unpacker_cases import CASES, GONE

BANNER = ("Kestovar DAT File Extractor Version 2\n"
          " by Orrin Kestle\n"
          " orrin.kestle@lumivane.example\n"
          " 6/30/2001(Updated 7/1/2001)\n"
          "\n"
          "Updated by the Lumivane team\n"
          " maintainers@lumivane.example\n"
          " 07/30/2006\n"
          "\n")

LONG_ARG = "very-long-folder-name\\" * 23 + "pak0.dat"


def deep_dir(root):
    """A folder path, relative to root, that puts the folder about 420
    characters from the file system's root."""
    levels = []
    length = len(root)
    while length < 400:
        level = "d" * min(60, 420 - length - 1)
        levels.append(level)
        length += 1 + len(level)
    return "/".join(levels)


def run_case(c, exe, doubles, mode, work):
    root = os.path.realpath(os.path.join(work, c["name"]))
    harness.unmount_beneath(root)
    if os.path.lexists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    deep = deep_dir(root)

    def fill(text):
        return text.replace("{deep}", deep)

    at = fill(c.get("at", "data/pak0.dat"))
    archive_file = os.path.join(root, at)
    os.makedirs(os.path.dirname(archive_file), exist_ok=True)
    archive = c.get("archive")
    setup = {fill(k): v for k, v in c.get("setup", {}).items()}

    def make_files():
        if archive is not None:
            with open(archive_file, "wb") as f:
                f.write(archive if isinstance(archive, bytes) else harness.kdat.build(archive))
        harness.make_setup(root, setup)

    with contextlib.ExitStack() as stack:
        if "small_disk" in c:
            # the archive's folder is a disk of its own with that much room left
            stack.enter_context(harness.SmallDisk(os.path.dirname(archive_file), c["small_disk"],
                                                  before_fill=make_files))
        else:
            make_files()
        problems, err = run_made_case(c, exe, mode, work, root, at, archive, setup, fill)
    return harness.report(c["name"], mode, problems, err, root)


def run_made_case(c, exe, mode, work, root, at, archive, setup, fill):
    archive_file = os.path.join(root, at)

    if mode == "wine":
        sep = "\\"
        shown = harness.windows_path(archive_file)
        if "drive" in c:
            link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", c["drive"].lower() + ":")
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(os.path.join(root, "drive"), link)
    else:
        sep = "/"
        shown = archive_file

    def expand(text):
        return (fill(text).replace("{archive}", shown).replace("{long}", LONG_ARG)
                .replace("{S}", sep))

    args = [expand(a) for a in c.get("args", ["{archive}"])]
    cwd = os.path.join(root, c.get("cwd", ""))
    try:
        rc, out, err = harness.run(mode, exe, args, cwd, stdin_data=c.get("stdin"),
                                   out_path=os.path.join(work, c["name"] + ".stdout"),
                                   terminal=c.get("terminal", False),
                                   file_size_limit=c.get("file_size_limit"),
                                   one_core=c.get("one_core", False))
    finally:
        if mode == "wine" and "drive" in c:
            os.remove(link)

    problems = []
    if rc != 0:
        problems.append("exit code %d, want 0" % rc)
    want_out = BANNER + "".join(expand(line) + "\n" for line in c["out"])
    d = harness.diff_text(want_out, out)
    if d:
        problems.append("standard output differs:\n" + d)

    want = {os.path.dirname(at) + "/": None}
    if archive is not None:
        want[at] = archive if isinstance(archive, bytes) else harness.kdat.build(archive)
    want.update(setup)
    for rel, content in c.get("tree", {}).items():
        rel = fill(rel)
        if content == GONE:
            want.pop(rel, None)
        else:
            want[rel] = content
    want = {k: (v[0] if isinstance(v, tuple) else v) for k, v in want.items()}
    want = harness.with_parents(want)
    got = harness.list_tree(root, skip=[os.path.dirname(at) + "/" + harness.SmallDisk.FILLER])
    d = harness.diff_trees(want, got)
    if d:
        problems.append("the folder differs:\n" + d)

    return problems, err


if __name__ == "__main__":
    sys.exit(harness.case_main(CASES, run_case))
