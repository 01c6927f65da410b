#!/usr/bin/env python3
"""Runs one case of kdat_cases.py against a built kdat.

    run_kdat.py --exe KDAT --doubles UNPACKER --mode native|wine --work DIR --case NAME
    run_kdat.py --mode native|wine --list

The extractor is given as the one "double": the round trips and the table
of broken archives run it beside kdat.  The case gets a fresh folder
DIR/NAME, left there after a failure so that what the programs made can be
looked at.  A case with a step run as another user gets a fresh folder
under the system's temporary folder instead, removed afterwards: the
checkout may lie below a folder closed to others, and the only thing that
user may be denied is what the case denies.
"""

import glob
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import harness
from kdat_cases import CASES, GONE


def expected_tree(c):
    """What the case's folder must hold at the end: the setup as made (a
    sparse file is left out of the comparison), the archive, and the
    case's tree on top."""
    want = {}
    if c.get("archive") is not None:
        want[c.get("at", "pak0.dat")] = c["archive_bytes"]
    for rel, content in c.get("setup", {}).items():
        if isinstance(content, tuple) and content[0] == "symlink":
            want[rel] = "symlink"
        elif content == ("fifo",):
            want[rel] = "fifo"
        elif isinstance(content, tuple):
            want[os.path.dirname(rel) + "/"] = None  # the file itself is not read back
            continue
        else:
            want[rel] = content if content is not None else None
            if content is None:
                want[rel.rstrip("/") + "/"] = want.pop(rel)
    for rel, content in c.get("tree", {}).items():
        if content == GONE:
            want.pop(rel, None)
        else:
            want[rel] = content
    return harness.with_parents(want)


def run_step(step, exe, unpacker, mode, root, work, name):
    """Runs one step; returns (problems, standard error)."""
    prog = unpacker if step.get("prog") == "unpacker" else exe
    sep = "\\" if mode == "wine" else "/"
    args = [a.replace("{S}", sep) for a in step["args"]]
    cwd = os.path.join(root, step.get("cwd", ""))
    problems = []
    if "kill_when" in step:
        return run_killed(step, prog, args, cwd, mode, root)
    if "stderr_terminal" in step:
        return run_on_terminal(step, prog, args, cwd)
    if step.get("as_nobody"):
        if os.geteuid() == 0:
            args = ["--reuid=65534", "--regid=65534", "--clear-groups", prog] + args
            prog = shutil.which("setpriv")
    rc, out, err = harness.run(mode, prog, args, cwd, out_path=os.path.join(work, name + ".stdout"),
                               file_size_limit=step.get("file_size_limit"))
    err = err.replace("\r\n", "\n")
    if "\r" in err:
        problems.append("%s: a progress line on a standard error that is no terminal:\n%r"
                        % (" ".join(step["args"]), err))
    want_rc = step.get("rc", 0)
    if rc != want_rc:
        problems.append("%s: exit code %d, want %d" % (" ".join(step["args"]), rc, want_rc))
    if "out" in step:
        d = harness.diff_text("".join(l.replace("{S}", sep) + "\n" for l in step["out"]), out)
        if d:
            problems.append("standard output of %s differs:\n%s" % (" ".join(step["args"]), d))
    for piece in step.get("out_has", []):
        if piece.replace("{S}", sep) not in out:
            problems.append("standard output of %s lacks %r:\n%s" % (" ".join(step["args"]), piece, out))
    for piece in step.get("err_has", []):
        if piece.replace("{S}", sep) not in err:
            problems.append("standard error of %s lacks %r" % (" ".join(step["args"]), piece))
    if step.get("err_empty") and err.strip():
        problems.append("standard error of %s should be empty" % " ".join(step["args"]))
    if "unpacker_error" in step:
        said = "ERROR : " in out
        if said != step["unpacker_error"]:
            problems.append("unpacker %s an error, kdat test says %s:\n%s"
                            % ("printed" if said else "printed no", "damaged" if step["unpacker_error"]
                               else "sound", out))
    return problems, err


def run_on_terminal(step, prog, args, cwd):
    """Runs kdat (Linux) with its standard error on a pseudo-terminal and
    checks the progress line: shown and then wiped, or never shown."""
    import pty
    import select
    master, slave = pty.openpty()
    proc = subprocess.Popen([prog] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        ready, _, _ = select.select([master], [], [], harness.HANG_LIMIT)
        if not ready:
            proc.kill()
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    rc = proc.wait(timeout=harness.HANG_LIMIT)
    err = b"".join(chunks).decode("latin-1")
    problems = []
    if rc != step.get("rc", 0):
        problems.append("%s on a terminal: exit code %d" % (" ".join(step["args"]), rc))
    shown = "\r" + step["stderr_terminal"] in err if step["stderr_terminal"] else "\r" in err
    if shown != bool(step["stderr_terminal"]):
        problems.append("%s on a terminal: the progress line %s:\n%r"
                        % (" ".join(step["args"]), "is missing" if step["stderr_terminal"]
                           else "is shown", err[-400:]))
    elif shown and not err.endswith("\r"):
        problems.append("%s on a terminal: the progress line is not wiped at the end:\n%r"
                        % (" ".join(step["args"]), err[-200:]))
    return problems, err


def run_killed(step, prog, args, cwd, mode, root):
    """Starts kdat, waits until its new file exists beside the archive,
    ends it with SIGTERM (Linux only) and checks that it ended by it."""
    proc = subprocess.Popen([prog] + args, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    pattern = os.path.join(root, step["kill_when"])
    deadline = time.time() + harness.HANG_LIMIT
    while not glob.glob(pattern) and proc.poll() is None and time.time() < deadline:
        time.sleep(0.005)
    seen = bool(glob.glob(pattern))
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=harness.HANG_LIMIT)
    problems = []
    if not seen:
        problems.append("no file %s appeared before the run ended (exit code %s)"
                        % (step["kill_when"], proc.returncode))
    elif proc.returncode != -signal.SIGTERM:
        problems.append("the run ended with %s, not by SIGTERM" % proc.returncode)
    return problems, err.decode("latin-1")


def reachable_by_others(path):
    """Whether a user other than the owner can go through every folder down
    to path."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def folder_for_others():
    """A fresh folder, open to others, under the first temporary folder that
    others can reach (TMPDIR may point below a closed one); the caller
    removes it."""
    for base in (tempfile.gettempdir(), "/tmp"):
        if os.path.isdir(base) and reachable_by_others(base):
            folder = tempfile.mkdtemp(prefix="lumivane-kdat-", dir=base)
            os.chmod(folder, 0o755)
            return folder
    raise SystemExit("no temporary folder that another user can reach: %s, /tmp"
                     % tempfile.gettempdir())


def run_case(c, exe, doubles, mode, work):
    if any(step.get("as_nobody") for step in c["steps"]):
        outside = folder_for_others()
        try:
            return run_case_in(c, exe, doubles, mode, work, os.path.realpath(os.path.join(outside, c["name"])))
        finally:
            shutil.rmtree(outside, ignore_errors=True)
    return run_case_in(c, exe, doubles, mode, work, os.path.realpath(os.path.join(work, c["name"])))


def run_case_in(c, exe, doubles, mode, work, root):
    if os.path.lexists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    os.chmod(root, 0o777)
    if c.get("archive") is not None:
        with open(os.path.join(root, c.get("at", "pak0.dat")), "wb") as f:
            f.write(c["archive_bytes"])
    harness.make_setup(root, c.get("setup", {}))
    for rel, mode_bits in c.get("chmod", {}).items():
        os.chmod(os.path.join(root, rel), mode_bits)
    unpacker = doubles[0] if doubles else None

    problems, errs = [], []
    for step in c["steps"]:
        if step.get("prog") == "unpacker" and unpacker is None:
            problems.append("the case runs unpacker, and none was given (--doubles)")
            break
        p, err = run_step(step, exe, unpacker, mode, root, work, c["name"])
        problems += p
        errs.append(err)
    for rel, mode_bits in c.get("chmod", {}).items():
        os.chmod(os.path.join(root, rel), 0o644)
    for rel, content in c.get("setup", {}).items():
        if isinstance(content, tuple) and content[0] == "sparse":
            os.remove(os.path.join(root, rel))  # not read back: gigabytes of nothing
    got = harness.list_tree(root)
    want = expected_tree(c)
    for prefix in c.get("ignore", []):
        got = {k: v for k, v in got.items() if not k.startswith(prefix)}
        want = {k: v for k, v in want.items() if not k.startswith(prefix)}
    d = harness.diff_trees(want, got)
    if d:
        problems.append("the folder differs:\n" + d)
    return harness.report(c["name"], mode, problems, "".join(errs), root)


if __name__ == "__main__":
    sys.exit(harness.case_main(CASES, run_case))
