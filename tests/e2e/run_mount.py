#!/usr/bin/env python3
"""Runs the cases of mount_cases.py: kdat mount on a real FUSE mount.

Where the machine has no /dev/fuse, or refuses a mount, a case is a
stated skip.  Every case unmounts what it mounted however it ends, and
ends a server it started in the foreground; each wait is bounded.
"""

import errno
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import harness
import sample
from mount_cases import CASES

WAIT = 20  # seconds a mount or an unmount may take to show


def write_files(work, files):
    for name, content in files.items():
        path = os.path.join(work, name)
        if isinstance(content, bytes):
            with open(path, "wb") as f:
                f.write(content)
        else:
            harness.kdat.write(content, path)


def write_archive(work, name, desc):
    path = os.path.join(work, name)
    if desc == "sample":
        sample.write(path)
    else:
        harness.kdat.write(desc, path)
    return path


def wait_for(test, seconds=WAIT):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(0.05)
    return test()


class Mount:
    """kdat mount of archives on work/mnt, in the background (the command
    returns once mounted) or in the foreground (a process kept, its
    standard error in a file); unmounted on leaving, whatever happened."""

    def __init__(self, exe, work, archives, extra=(), foreground=False, relative=False):
        self.exe, self.work, self.archives = exe, work, archives
        self.extra, self.foreground = list(extra), foreground
        self.folder = os.path.join(work, "mnt")
        self.named = "mnt" if relative else self.folder
        self.proc = None
        self.err_path = os.path.join(work, "mount.err")
        self.out = self.err = ""
        self.code = None

    def __enter__(self):
        if not os.path.exists("/dev/fuse"):
            raise harness.Skip("this machine has no /dev/fuse")
        os.makedirs(self.folder, exist_ok=True)
        args = ["mount"] + self.extra + self.archives + [self.named]
        if self.foreground:
            self.err_file = open(self.err_path, "wb")
            self.proc = subprocess.Popen([self.exe] + args[:1] + ["-f"] + args[1:], cwd=self.work,
                                         stdout=subprocess.DEVNULL, stderr=self.err_file,
                                         stdin=subprocess.DEVNULL)
            if not wait_for(lambda: os.path.ismount(self.folder) or self.proc.poll() is not None):
                self.close()
                raise AssertionError("the mount did not show within %d s" % WAIT)
            if not os.path.ismount(self.folder):
                self.close()
                self.refused(self.read_err())
        else:
            self.code, self.out, self.err = harness.run("native", self.exe, args, self.work)
            if self.code != 0:
                self.refused(self.err)
        return self

    def refused(self, err):
        if "cannot be mounted" in err:
            raise harness.Skip("this machine refuses the mount: " + err.strip())
        raise AssertionError("kdat mount failed:\n" + err)

    def read_err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("latin-1")

    def unmount(self):
        return subprocess.run([self.exe, "unmount", self.folder], capture_output=True, text=True,
                              timeout=harness.HANG_LIMIT)

    def close(self):
        if os.path.ismount(self.folder):
            if self.unmount().returncode != 0:
                subprocess.run(["fusermount3", "-u", "-z", self.folder], capture_output=True)
                subprocess.run(["umount", "-l", self.folder], capture_output=True)
        if self.proc is not None:
            try:
                self.code = self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.code = self.proc.wait()
            self.err_file.close()
            self.err = self.read_err()

    def __exit__(self, *exc):
        self.close()
        return False


def modes_problems(folder, archive_time):
    problems = []
    for dirpath, dirnames, filenames in os.walk(folder):
        for name, want in [(d, 0o40555) for d in dirnames] + [(f, 0o100444) for f in filenames] + \
                [(".", 0o40555)]:
            st = os.lstat(os.path.join(dirpath, name))
            rel = os.path.relpath(os.path.join(dirpath, name), folder)
            if st.st_mode != want:
                problems.append("%s has mode %o, want %o" % (rel, st.st_mode, want))
            if (st.st_uid, st.st_gid) != (os.getuid(), os.getgid()):
                problems.append("%s is owned by %d:%d, want the mounting user's" % (rel, st.st_uid, st.st_gid))
            if int(st.st_mtime) != int(archive_time):
                problems.append("%s has time %d, want the archive's %d" % (rel, st.st_mtime, archive_time))
    return problems


def named_once(err, names):
    problems = []
    lines = [line for line in err.splitlines() if line.endswith("; not shown")]
    for n in names:
        found = [line for line in lines if n in line]
        if len(found) != 1:
            problems.append("%r is named %d times as not shown, want once" % (n, len(found)))
    if len(lines) != len(names):
        problems.append("%d names said not shown, want %d:\n%s" % (len(lines), len(names), "\n".join(lines)))
    return problems


def like_extract(case, exe, work):
    path = write_archive(work, "a.dat", case["archive"])
    out = os.path.join(work, "extracted")
    code, _, err = harness.run("native", exe, ["extract", "-q", path, "-C", out], work)
    want = harness.list_tree(out) if os.path.isdir(out) else {}
    copied = {}
    with Mount(exe, work, [path]) as m:
        if case.get("copy"):
            copy = os.path.join(work, "copied")
            subprocess.run(["cp", "-r", m.folder, copy], check=True)
            copied = harness.list_tree(copy)
        got = harness.list_tree(m.folder)
        problems = modes_problems(m.folder, os.stat(path).st_mtime)
    difference = harness.diff_trees(want, got)
    if difference:
        problems.append("the mounted tree is not extract's:\n" + difference)
    difference = harness.diff_trees(want, copied) if case.get("copy") else ""
    if difference:
        problems.append("cp -r of the mounted tree is not extract's:\n" + difference)
    problems += named_once(m.err, case["hidden"])
    # extract refuses the same entries, in the same words, before reading them
    refused = sorted(line.replace("; not shown", "") for line in m.err.splitlines() if line.endswith("; not shown"))
    by_extract = sorted(line.replace("; not extracted", "") for line in err.splitlines()
                        if line.endswith("; not extracted"))
    if refused != by_extract:
        problems.append("mount hides %s, extract refuses %s" % (refused, by_extract))
    return problems, m.err


def stack(case, exe, work):
    paths = [write_archive(work, "layer%d.dat" % k, d) for k, d in enumerate(case["archives"])]
    with Mount(exe, work, paths) as m:
        got = harness.list_tree(m.folder)
        opened = {}
        for p in case["open"]:
            with open(os.path.join(m.folder, p), "rb") as f:
                opened[p] = f.read()
    problems = []
    difference = harness.diff_trees(case["want"], got)
    if difference:
        problems.append("the mounted stack differs:\n" + difference)
    for p, want in case["open"].items():
        if opened[p] != want:
            problems.append("%s reads %r, want %r" % (p, opened[p], want))
    problems += named_once(m.err, case["hidden"])
    return problems, m.err


def writes(case, exe, work):
    path = write_archive(work, "a.dat", case["archive"])
    problems = []
    with Mount(exe, work, [path]) as m:
        before = harness.list_tree(m.folder)
        f = lambda *p: os.path.join(m.folder, *p)  # noqa: E731
        changes = [
            ("create", lambda: os.open(f("new.txt"), os.O_WRONLY | os.O_CREAT, 0o644)),
            ("write", lambda: os.open(f("readme.txt"), os.O_WRONLY)),
            ("read and write", lambda: os.open(f("readme.txt"), os.O_RDWR)),
            ("truncate", lambda: os.truncate(f("readme.txt"), 0)),
            ("remove", lambda: os.unlink(f("readme.txt"))),
            ("rename", lambda: os.rename(f("readme.txt"), f("other.txt"))),
            ("chmod", lambda: os.chmod(f("readme.txt"), 0o666)),
            ("mkdir", lambda: os.mkdir(f("newdir"))),
            ("rmdir", lambda: os.rmdir(f("scripts"))),
            ("symlink", lambda: os.symlink("readme.txt", f("link"))),
            ("link", lambda: os.link(f("readme.txt"), f("hard"))),
            ("utime", lambda: os.utime(f("readme.txt"), (0, 0))),
        ]
        for what, change in changes:
            try:
                fd = change()
                if isinstance(fd, int):
                    os.close(fd)
                problems.append("%s succeeded, want EROFS" % what)
            except OSError as e:
                if e.errno != errno.EROFS:
                    problems.append("%s failed with %s, want EROFS" % (what, errno.errorcode.get(e.errno)))
        after = harness.list_tree(m.folder)
    difference = harness.diff_trees(before, after)
    if difference:
        problems.append("the tree changed:\n" + difference)
    return problems, m.err


def damaged(case, exe, work):
    path = write_archive(work, "a.dat", case["archive"])
    problems = []
    wanted = {e["name"].replace("\\", "/"): harness.kdat.entry_contents(e) for e in case["archive"]["entries"]}
    with Mount(exe, work, [path], ["--cache", str(case["cache"])], foreground=True) as m:
        for attempt in range(2):
            try:
                with open(os.path.join(m.folder, case["bad"]), "rb") as f:
                    f.read()
                problems.append("reading %s succeeded, want EIO (attempt %d)" % (case["bad"], attempt + 1))
            except OSError as e:
                if e.errno != errno.EIO:
                    problems.append("reading %s failed with %s, want EIO" % (case["bad"], errno.errorcode.get(e.errno)))
        for name, contents in wanted.items():
            if name == case["bad"]:
                continue
            with open(os.path.join(m.folder, name), "rb") as f:
                if f.read() != contents:
                    problems.append("%s does not read whole after the damaged entry" % name)
    bad_name = case["bad"].replace("/", "\\")
    said = [line for line in m.err.splitlines() if bad_name in line]
    if len(said) != 1 or "reading it fails" not in said[0]:
        problems.append("the damaged entry is named %d times, want once: %s" % (len(said), said))
    if m.code != 0:
        problems.append("the server ended with status %s, want 0" % m.code)
    return problems, m.err


def readers(case, exe, work):
    path = write_archive(work, "a.dat", case["archive"])
    entry = [e for e in case["archive"]["entries"] if e["name"].replace("\\", "/") == case["entry"]][0]
    want = hashlib.sha256(harness.kdat.entry_contents(entry)).hexdigest()
    size = len(harness.kdat.entry_contents(entry))
    problems = []
    # two readers at once on a fresh mount, before the kernel holds any of
    # the file's pages
    with Mount(exe, work, [path], ["--cache", str(case["cache"])], foreground=True) as m:
        target = os.path.join(m.folder, case["entry"])
        got = [None, None]
        start = threading.Barrier(2)

        def read(k):
            h = hashlib.sha256()
            start.wait(timeout=WAIT)
            with open(target, "rb", buffering=0) as f:
                while True:
                    piece = f.read(65536)
                    if not piece:
                        break
                    h.update(piece)
            got[k] = h.hexdigest()
        threads = [threading.Thread(target=read, args=(k,)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=harness.HANG_LIMIT)
        for k in range(2):
            if got[k] != want:
                problems.append("reader %d of two at once got %s, want %s" % (k + 1, got[k], want))
    # then backwards from its end, on another fresh mount
    with Mount(exe, work, [path], ["--cache", str(case["cache"])], foreground=True) as m:
        fd = os.open(os.path.join(m.folder, case["entry"]), os.O_RDONLY)
        pieces = []
        at = size
        while at > 0:
            begin = max(0, at - 300000)
            pieces.append(os.pread(fd, at - begin, begin))
            at = begin
        os.close(fd)
        if hashlib.sha256(b"".join(reversed(pieces))).hexdigest() != want:
            problems.append("read backwards, %s is not its entry's bytes" % case["entry"])
    # in front, so that a sanitizer's report on the server fails the case
    if m.code != 0:
        problems.append("the server ended with status %s, want 0" % m.code)
    return problems, m.err


def server_pids(exe, folder):
    """The processes of exe serving folder (a zombie is gone)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and len(argv) > 2 and os.path.basename(argv[0].decode("latin-1")) == "kdat" and \
                argv[1] == b"mount" and folder.encode() in argv:
            found.append(int(pid))
    return found


def lifetime(case, exe, work):
    path = write_archive(work, "a.dat", case["archive"])
    problems = []
    with Mount(exe, work, [path], relative=case["relative"]) as m:
        if not m.out.startswith("mounted 4 files of 1 archive on "):
            problems.append("it says %r, want how many files it mounted" % m.out)
        pids = server_pids(exe, m.named)
        if len(pids) != 1:
            problems.append("%d processes serve the mount, want 1" % len(pids))
        with open(os.path.join(m.folder, "readme.txt"), "rb") as f:
            if f.read() != b"base readme":
                problems.append("readme.txt does not read as its entry")
        if case["end"] == "unmount":
            # a process working in the folder for a moment: the unmount waits it out
            holder = subprocess.Popen(["sleep", str(case["busy"])], cwd=m.folder) if case.get("busy") else None
            done = m.unmount()
            if holder is not None:
                holder.wait()
            if done.returncode != 0:
                problems.append("kdat unmount ended with %d: %s" % (done.returncode, done.stderr))
        else:
            for pid in pids:
                os.kill(pid, signal.SIGTERM)
        if not wait_for(lambda: not server_pids(exe, m.named)):
            problems.append("the server is still running %d s after the end" % WAIT)
        if os.path.ismount(m.folder):
            problems.append("the folder is still mounted")
        again = m.unmount()
        if again.returncode != 2 or "is not a folder that kdat mount serves" not in again.stderr:
            problems.append("a second unmount ended with %d: %r" % (again.returncode, again.stderr))
    return problems, m.err


def interrupt(case, exe, work):
    path = write_archive(work, "a.dat", case["archive"])
    problems = []
    with Mount(exe, work, [path], foreground=True) as m:
        m.proc.send_signal(signal.SIGINT)
        try:
            m.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            problems.append("Ctrl-C did not end it within %d s" % WAIT)
        if os.path.ismount(m.folder):
            problems.append("the folder is still mounted after Ctrl-C")
    if m.code != 0:
        problems.append("it ended with status %s, want 0" % m.code)
    return problems, m.err


def refused(case, exe, work):
    if not os.path.exists("/dev/fuse"):
        raise harness.Skip("this machine has no /dev/fuse")
    write_files(work, case["files"])
    os.makedirs(os.path.join(work, "mnt"))
    args = [a.replace("{work}", work) for a in case["args"]]
    code, out, err = harness.run("native", exe, ["mount"] + args, work)
    problems = []
    if code != case["status"]:
        problems.append("exit status %d, want %d" % (code, case["status"]))
    if case["message"] not in err:
        problems.append("standard error does not say %r" % case["message"])
    if os.path.ismount(os.path.join(work, "mnt")):
        problems.append("something was mounted")
        subprocess.run([exe, "unmount", os.path.join(work, "mnt")], capture_output=True)
    return problems, err


def windows(case, exe, work):
    harness.kdat.write({"entries": [{"name": "a.txt", "text": "a"}]}, os.path.join(work, "base.dat"))
    os.makedirs(os.path.join(work, "mnt"))
    code, out, err = harness.run("wine", exe, case["args"], work)
    problems = []
    if code != case["status"]:
        problems.append("exit status %d, want %d" % (code, case["status"]))
    if case["message"] not in err:
        problems.append("standard error does not say %r" % case["message"])
    return problems, err


KINDS = {"like_extract": like_extract, "stack": stack, "writes": writes, "damaged": damaged,
         "readers": readers, "lifetime": lifetime, "interrupt": interrupt, "refused": refused,
         "windows": windows}


def run_case(case, exe, doubles, mode, work):
    root = os.path.join(work, case["name"])
    harness.unmount_beneath(root)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    if case["kind"] not in KINDS:
        return harness.report(case["name"], mode, ["no such kind: %r" % case["kind"]], "", root)
    try:
        problems, err = KINDS[case["kind"]](case, exe, root)
    except (AssertionError, OSError) as e:
        problems, err = ["%s: %s" % (type(e).__name__, e)], ""
    return harness.report(case["name"], mode, problems, err, root)


if __name__ == "__main__":
    sys.exit(harness.case_main(CASES, run_case))
