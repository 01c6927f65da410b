#!/usr/bin/env python3
"""Runs one case of aftercare_cases.py against a built aftercare.

    run_aftercare.py --exe PATH --doubles PATH... --mode native|wine --work DIR --case NAME
    run_aftercare.py --mode native|wine --list

The case gets a fresh folder DIR/NAME, left there after a failure.
"""

import os
import shutil
import sys

import harness
import setup_runs
from aftercare_cases import CASES


def run_case(c, exe, doubles, mode, work):
    root = setup_runs.fresh_folder(work, c["name"])
    setup = os.path.join(root, "setup")
    start = os.path.join(root, "start")
    os.makedirs(start)
    with open(os.path.join(start, "keep.txt"), "wb") as f:
        f.write(b"left alone\n")
    log = os.path.join(root, "child.log")
    env = {}
    opener = c.get("opener")
    if opener is None:
        program = setup_runs.install(setup, exe, [setup_runs.double_named(doubles, "explorer")])
    else:
        program = setup_runs.install(setup, exe)
        path_dir = os.path.join(root, "path")
        os.makedirs(path_dir)
        if opener != "none":
            shutil.copy2(setup_runs.double_named(doubles, opener), path_dir)
        env["PATH"] = path_dir

    drive_root, sep = ("D:\\", "\\") if mode == "wine" else ("/", "/")
    page_rel = "docs" + sep + "Lumivaneframe.html"

    def expand(form):
        if isinstance(form, tuple):
            return drive_root + "s" * (form[1] - len(drive_root) - 1) + sep
        return form.replace("{root}", drive_root).replace("{S}", sep)

    args = [expand(a) for a in c["args"]]
    page = None
    if c["page"] is not None:
        page = expand(c["page"]) + (page_rel if isinstance(c["page"], tuple) else "")
    env["LUMIVANE_DOUBLE_LOG"] = harness.windows_path(log) if mode == "wine" else log

    before = harness.list_tree(start)
    rc, out, err = harness.run(mode, program, args, start, env=env,
                               out_path=os.path.join(work, c["name"] + ".stdout"))

    problems = []
    if rc != 0:
        problems.append("exit code %d, want 0" % rc)
    d = harness.diff_text(c["out"], out)
    if d:
        problems.append("standard output differs:\n" + d)
    if harness.list_tree(start) != before:
        problems.append("the folder it ran in changed")

    items = setup_runs.read_log(log)
    if page is None:
        if items:
            problems.append("a child ran: %r" % items)
    else:
        line = "explorer " + page
        if mode == "wine":
            # the command line exactly as built
            if setup_runs.logged(items, "line") != [line]:
                problems.append("command line %r, want %r" % (setup_runs.logged(items, "line"), line))
        elif opener is not None:
            if setup_runs.logged(items, "arg") != [opener, page]:
                problems.append("opener's arguments %r, want %r" % (setup_runs.logged(items, "arg"),
                                                                   [opener, page]))
        else:
            # on Linux the line reaches the child split as Windows splits it
            if setup_runs.logged(items, "arg") != line.split():
                problems.append("arguments %r, want %r" % (setup_runs.logged(items, "arg"), line.split()))
        if not setup_runs.logged(items, "end"):
            problems.append("aftercare did not wait for the child: %r" % items)

    return harness.report(c["name"], mode, problems, err, root)


if __name__ == "__main__":
    sys.exit(harness.case_main(CASES, run_case))
