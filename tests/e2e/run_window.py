#!/usr/bin/env python3
"""Runs one case of window_cases.py: unpacker.exe or kdat.exe under Wine on
a pseudo-terminal, alone on its console or not.

    run_window.py --mode wine --exe UNPACKER --doubles KDAT --work DIR --case NAME
    run_window.py --mode wine --list

The case gets a fresh folder DIR/NAME, left there after a failure.
"""

import fcntl
import os
import re
import select
import struct
import subprocess
import sys
import termios
import time

import harness
import setup_runs
from window_cases import CASES, PROMPT

# Wine draws its console on a terminal with a few control sequences: the
# cursor hidden and shown around each write, and a run of spaces as "erase
# to the end of the line, move right N".  Anything else is left in, to be
# seen in a failure.
CURSOR = re.compile(rb"\x1b\[\?25[lh]")
SPACES = re.compile(rb"\x1b\[K\x1b\[(\d*)C")


def screen_text(raw):
    raw = CURSOR.sub(b"", raw)
    raw = SPACES.sub(lambda m: b" " * int(m.group(1) or b"1"), raw)
    raw = raw.replace(b"\x1b[K", b"")
    return raw.replace(b"\r\r\n", b"\n").replace(b"\r\n", b"\n").decode("latin-1")


def read_screen(master, screen, until=None, refuse=None):
    """Reads what the terminal shows into screen (a bytearray) until its
    text ends with until or, without until, until no one holds the
    terminal's other side.  Text that ends with refuse is a failure at
    once: a program waiting there would otherwise be waited for."""
    deadline = time.time() + harness.HANG_LIMIT
    while time.time() < deadline:
        text = screen_text(bytes(screen))
        if until is not None and text.endswith(until):
            return
        if refuse is not None and text.endswith(refuse):
            raise AssertionError("the program waits after %r" % refuse)
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:  # every copy of the other side is closed
            chunk = b""
        if not chunk:
            if until is not None:
                raise AssertionError("the program ended before it showed %r; the terminal shows:\n%s"
                                     % (until, screen_text(bytes(screen))))
            return
        screen += chunk
    raise AssertionError("timed out: the terminal shows\n" + screen_text(bytes(screen)))


def run_case(c, exe, doubles, mode, work):
    root = setup_runs.fresh_folder(work, c["name"])
    with open(os.path.join(root, "pak0.dat"), "wb") as f:
        f.write(harness.kdat.build({"entries": [{"name": "a.txt", "text": "hello"}]}))
    program = exe if c["program"] == "unpacker" else doubles[0]
    if c["start"] == "prompt":
        cmd = ["wine", "cmd", "/c", harness.windows_path(program)] + c["args"]
    else:
        cmd = ["wine", program] + c["args"]
    env = harness.wine_env()
    out_path = os.path.join(root, ".out")

    problems = []
    master, slave = os.openpty()
    # wide enough that no line of a case wraps
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 400, 0, 0))
    out = open(out_path, "wb") if c["start"] == "redirected" else None
    proc = subprocess.Popen(cmd, cwd=root, env=env, stdin=slave,
                            stdout=out or slave, stderr=out or slave, start_new_session=True)
    os.close(slave)
    if out:
        out.close()
    screen = bytearray()
    try:
        if c["waits"]:
            read_screen(master, screen, PROMPT)
            # Nothing is timed: a program that did not wait has ended by
            # now or soon after, and is seen to.
            try:
                proc.wait(2)
                problems.append("the program ended without waiting for Enter")
            except subprocess.TimeoutExpired:
                os.write(master, b"\r")
        read_screen(master, screen, refuse=None if c["waits"] else PROMPT)
        proc.wait(harness.HANG_LIMIT)
    except AssertionError as e:
        problems.append(str(e))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)

    want = c["screen"].replace("{dir}", harness.windows_path(root))
    if c["waits"]:
        want += PROMPT + "\n"  # the Enter typed, echoed
    if c["start"] == "redirected":
        with open(out_path, "rb") as f:
            got = f.read().replace(b"\r\n", b"\n").decode("latin-1")
        if screen:
            problems.append("the terminal shows what should have gone to the file:\n"
                            + screen_text(bytes(screen)))
    else:
        got = screen_text(bytes(screen))
    d = harness.diff_text(want, got)
    if d:
        problems.append("the program shows otherwise:\n" + d)
    if proc.returncode != c["status"]:
        problems.append("exit code %s, want %d" % (proc.returncode, c["status"]))
    return harness.report(c["name"], mode, problems, "", root)


if __name__ == "__main__":
    # a console window of its own is Windows' alone
    sys.exit(harness.case_main([dict(c, only="wine") for c in CASES], run_case))
