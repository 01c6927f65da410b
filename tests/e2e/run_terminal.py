#!/usr/bin/env python3
"""Runs one case of terminal_cases.py: the Linux unpacker asking for its
archive on a pseudo-terminal.

    run_terminal.py --mode native --exe PATH --work DIR --case NAME
    run_terminal.py --mode native --list

The case gets a fresh folder DIR/NAME, left there after a failure.
"""

import os
import select
import subprocess
import sys
import time

import harness
import run_unpacker
import setup_runs
from terminal_cases import CASES, PROMPT


def read_screen(master, screen, proc, until=None):
    """Reads what the terminal shows into screen (a bytearray) until it holds
    until (text) or, without until, until the program has ended and nothing
    is left to read."""
    deadline = time.time() + harness.HANG_LIMIT
    while time.time() < deadline:
        if until is not None and until(bytes(screen).replace(b"\r\n", b"\n").decode("latin-1")):
            return
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:  # every copy of the terminal's other side is closed
            chunk = b""
        if not chunk:
            if until is not None:
                raise AssertionError("the program ended before the terminal showed what was waited "
                                     "for:\n" + bytes(screen).decode("latin-1"))
            return
        screen += chunk
    raise AssertionError("timed out: the terminal shows\n" + bytes(screen).decode("latin-1"))


def run_case(c, exe, doubles, mode, work):
    root = setup_runs.fresh_folder(work, c["name"])
    data = os.path.join(root, "data")
    os.makedirs(data)
    with open(os.path.join(data, "pak0.dat"), "wb") as f:
        f.write(harness.kdat.build(c.get("archive", {"entries": [{"name": "a.txt", "text": "hello"}]})))
    for rel, content in c.get("setup", {}).items():
        full = os.path.join(root, rel)
        if content is None:
            os.makedirs(full, exist_ok=True)
        else:
            with open(full, "wb") as f:
                f.write(content)
    before = harness.list_tree(root)

    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):  # no desktop: the terminal asks
        env.pop(name, None)
    env["TERM"] = "dumb"
    master, slave = os.openpty()
    proc = subprocess.Popen([exe], cwd=data, env=env, stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True)
    os.close(slave)
    screen = bytearray()
    try:
        for i, answer in enumerate(c["answers"]):
            read_screen(master, screen, proc, lambda text, n=i + 1: text.count(PROMPT) >= n)
            os.write(master, answer.encode("latin-1"))
        read_screen(master, screen, proc)
        proc.wait(harness.HANG_LIMIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)

    problems = []
    if proc.returncode != 0:
        problems.append("exit code %d, want 0" % proc.returncode)
    got = bytes(screen).replace(b"\r\n", b"\n").decode("latin-1")
    want = run_unpacker.BANNER + c["screen"].replace("{dir}", data)
    d = harness.diff_text(want, got)
    if d:
        problems.append("the terminal shows otherwise:\n" + d)
    want_tree = dict(before)
    want_tree.update(c["tree"])
    d = harness.diff_trees(want_tree, harness.list_tree(root))
    if d:
        problems.append("the folder differs:\n" + d)
    return harness.report(c["name"], mode, problems, "", root)


if __name__ == "__main__":
    # the terminal prompt is the Linux dialog's alone
    sys.exit(harness.case_main([dict(c, only="native") for c in CASES], run_case))
