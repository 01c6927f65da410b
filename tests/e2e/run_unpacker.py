#!/usr/bin/env python3
"""Runs one case of unpacker_cases.py against a built unpacker.

    run_unpacker.py --exe PATH --mode native|wine --work DIR --case NAME
    run_unpacker.py --mode native|wine --list

The case gets a fresh folder DIR/NAME; it is left there after a failure so
that what the program made can be looked at.
"""

import contextlib
import fcntl
import glob
import os
import shutil
import subprocess
import sys
import time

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

F_SETPIPE_SZ = 1031  # Linux: set the capacity of a pipe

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
    if c.get("killed"):
        return run_killed(c, exe, mode, root, args, cwd, expand, fill,
                          harness.kdat.build(archive), at)
    try:
        if c.get("held"):
            rc, out, err = run_held(c, exe, mode, root, args, cwd, fill)
        else:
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


def ahead_files(mode, root, proc):
    """The files being written ahead that can be seen: under Wine their
    temporary names beside the output folder, on Linux the descriptors of
    the process on files without a name."""
    if mode == "wine":
        return glob.glob(os.path.join(root, "data", "pak0.~ahead-*"))
    found = []
    for fd in glob.glob("/proc/%d/fd/*" % proc.pid):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith(os.path.join(root, "data", "pak0")) and target.endswith("(deleted)"):
            found.append(target)
    return found


def run_held(c, exe, mode, root, args, cwd, fill):
    """Runs the program with its standard output on a small pipe that is
    not read until the workers have gone ahead of the writer, stuck on its
    lines: until a file of an entry named in c["held"] (a path of the tree)
    stands on disk, or a file is being written ahead, or a few seconds have
    passed (with one processor there are no workers).  Then the rest is
    read to the end, and the run is judged as any other: so an entry after
    the one that stops the run is sure to have been prepared, and perhaps
    named, by a worker before the stop.  Returns the exit code, what was
    printed and standard error."""
    cmd = (["wine", exe] if mode == "wine" else [exe]) + args
    env = harness.wine_env() if mode == "wine" else None
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    err_path = os.path.join(root, ".stderr")
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=write_end,
                                stderr=err)
    os.close(write_end)
    held = os.path.join(root, fill(c["held"]))
    workers = len(os.sched_getaffinity(0)) > 1
    give_up = time.time() + (10 if workers else 0)
    while (proc.poll() is None and time.time() < give_up and not os.path.exists(held)
           and not ahead_files(mode, root, proc)):
        time.sleep(0.01)
    out = b""
    deadline = time.time() + harness.HANG_LIMIT
    with os.fdopen(read_end, "rb") as r:
        while time.time() < deadline:
            chunk = r.read(65536)
            if not chunk:
                break
            out += chunk
    try:
        rc = proc.wait(timeout=max(1, deadline - time.time()))
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = proc.wait()
    with open(err_path, "rb") as f:
        err = f.read().decode("latin-1")
    os.remove(err_path)
    return rc, out.decode("latin-1").replace("\r\n", "\n"), err


def run_killed(c, exe, mode, root, args, cwd, expand, fill, archive_bytes, at):
    """Runs the program with its standard output on a pipe that no one
    reads and that holds less than the run prints, so that the run cannot
    end: it gets stuck on a progress line part of the way through the
    archive, while its workers write files ahead of it.  Once it has
    printed and files are being written ahead (with one processor none
    are), the process is killed (SIGKILL) and what is left is checked:
    nothing but the archive and the files and folders of the entries;
    every file whole but one, which may hold the first part of its bytes
    and is no further than the run can have come (the writer's); and what
    was printed the beginning of what the whole run prints.  The workers
    name files themselves, so a later entry's file may stand whole."""
    cmd = (["wine", exe] if mode == "wine" else [exe]) + args
    env = harness.wine_env() if mode == "wine" else None
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    os.set_blocking(read_end, False)
    problems = []
    with open(os.path.join(root, ".stderr"), "wb") as err:
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=write_end,
                                stderr=err)
    os.close(write_end)
    deadline = time.time() + harness.HANG_LIMIT

    printed = b""

    def take_output(once=False):
        """Reads what is in the pipe; once: one read only, so that a run
        printing as fast as it is read is not read to its end."""
        nonlocal printed
        try:
            while True:
                chunk = os.read(read_end, 4096 if once else 65536)
                if not chunk:
                    return
                printed += chunk
                if once:
                    return
        except BlockingIOError:
            pass  # none for now, or a process of Wine's own holds the pipe still

    # Read until the run has announced an entry or two (what it prints comes
    # in blocks), and no more: the rest fills the pipe.
    workers = len(os.sched_getaffinity(0)) > 1
    files = [(fill(k), v) for k, v in c["tree"].items()]
    while proc.poll() is None and time.time() < deadline and b"Writing" not in printed:
        take_output(once=True)
        time.sleep(0.01)

    def working_ahead():
        """Files being written ahead, or named ahead of what was printed."""
        if ahead_files(mode, root, proc):
            return True
        printed_count = printed.count(b"\nWriting")
        return any(os.path.exists(os.path.join(root, rel)) for rel, _ in files[printed_count + 2:])

    while proc.poll() is None and time.time() < deadline and workers and not working_ahead():
        time.sleep(0.01)
    if proc.poll() is not None:
        problems.append("the run ended by itself (exit code %s)" % proc.returncode)
    elif workers and not working_ahead():
        problems.append("no file was being written ahead when the run was killed")
    proc.kill()
    proc.wait()
    take_output()
    os.close(read_end)
    os.remove(os.path.join(root, ".stderr"))
    # The system removes the files of a killed process once it has noticed
    # its end, a moment after it (under Wine, its server does).
    gone_by = time.time() + 20
    while ahead_files(mode, root, proc) and time.time() < gone_by:
        time.sleep(0.01)

    printed = printed.decode("latin-1").replace("\r\n", "\n")
    whole = BANNER + "".join(expand(line) + "\n" for line in c["out"])
    if not whole.startswith(printed):
        problems.append("what was printed is not the beginning of the run's output:\n" + printed[-400:])
    # The entries' files in the order the run writes them: each left whole
    # but the writer's, which may be cut short (a worker names a file only
    # once it is whole, a later entry's too).
    allowed = dict(files)
    allowed[at] = archive_bytes
    allowed = harness.with_parents(allowed)
    got = harness.list_tree(root)
    for rel in sorted(got):
        if rel not in allowed:
            problems.append("left behind: " + rel)
    # The writer can have come no further than what it printed: the lines
    # that reached the pipe and those a C runtime's buffer holds (taken to
    # be at most 8 KiB).
    shortest = min(len(expand(line)) + 1 for line in c["out"] if line.startswith("Writing"))
    reach = printed.count("\nWriting") + 8192 // shortest + 1
    left = [i for i, (rel, _) in enumerate(files) if rel in got]
    cut = [i for i in left if got[files[i][0]] != files[i][1]]
    for i in cut:
        rel, content = files[i]
        if not content.startswith(got[rel]):
            problems.append("neither whole nor the beginning of its entry's bytes: " + rel)
    if len(cut) > 1 or (cut and cut[0] >= reach):
        problems.append("cut short, and not the writer's file (it can have come to #%d): %s"
                        % (reach - 1, [files[i][0] for i in cut][:3]))
    if got.get(at) != archive_bytes:
        problems.append("the archive is not as it was")
    return problems, ""


if __name__ == "__main__":
    sys.exit(harness.case_main(CASES, run_case))
