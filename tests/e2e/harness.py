"""Running the built programs the way a user does, natively or under Wine.

Every end-to-end runner imports this: it knows where the tools are, how to
start a Linux program or a Windows one under the test run's own Wine prefix,
how Windows spells a Linux path, and how to compare a folder with what it
should hold.
"""

import os
import stat
import pty
import select
import subprocess
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

import kdat  # noqa: E402  (the project's archive writer)

# How long one program may take before the test counts it as hung.  Nothing
# is timed: this only keeps a broken run from blocking the suite.
HANG_LIMIT = 120


def wine_env(extra=None):
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    if "WINEPREFIX" not in env:
        raise SystemExit("WINEPREFIX is not set: the Wine tests run under the test run's own prefix")
    # Without a display the open-file dialog cannot open and returns at
    # once as if cancelled; a test that wants the dialog passes DISPLAY.
    env.pop("DISPLAY", None)
    if extra:
        env.update(extra)
    return env


def windows_path(path):
    """The path Wine gives a Linux path: the Linux root is drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_on_terminal(cmd, cwd, env, err):
    """Runs a Linux program with its standard output on a pseudo-terminal,
    as a user at a console sees it, and returns (exit code, output bytes)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=err)
    os.close(slave)
    chunks = []
    try:
        while True:
            ready, _, _ = select.select([master], [], [], HANG_LIMIT)
            if not ready:
                proc.kill()
                break
            chunk = os.read(master, 65536)
            if not chunk:
                break
            chunks.append(chunk)
    except OSError:  # the program has ended: the terminal is gone
        pass
    os.close(master)
    return proc.wait(timeout=HANG_LIMIT), b"".join(chunks).replace(b"\r\n", b"\n")


def limit_file_size(limit):
    """A preexec function under which no file can grow past limit bytes.
    The program gets the signal of a write beyond (SIGXFSZ) as a shell
    leaves it, at its default action, which ends the process: it is the
    program's own part to turn it into a write that fails as on a full
    disk."""
    def apply():
        import resource
        import signal
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def limit_open_files(limit):
    """A preexec function under which the process may hold at most limit
    descriptors, standard input, output and error among them."""
    def apply():
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return apply


def built_with_tsan(exe, seen={}):
    """Whether exe carries ThreadSanitizer's runtime."""
    if exe not in seen:
        with open(exe, "rb") as f:
            seen[exe] = b"__tsan_init" in f.read()
    return seen[exe]


def one_processor():
    """A preexec function that holds the program to one processor, the
    first it may run on, as `taskset -c N` would."""
    def apply():
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    return apply


def run(mode, exe, args, cwd, stdin_data=None, env=None, out_path=None, terminal=False,
        file_size_limit=None, one_core=False, stdout_full=False, raw=False, open_files_limit=None):
    """Runs exe with args in cwd, natively or under Wine, and returns
    (exit code, standard output as text with LF line ends, standard error).
    With terminal (Linux only), standard output is a pseudo-terminal; with
    file_size_limit (Linux only), no file grows past that many bytes, and
    the output is read through pipes (a file would meet the limit too);
    with open_files_limit (Linux only), the process may hold no more
    descriptors than that (RLIMIT_NOFILE); with one_core, the program may run on one processor only; with
    stdout_full (Linux), standard output is /dev/full, where no write
    succeeds, and nothing is read back; with raw, standard output comes
    back as the bytes written, CR LF left as it is (for a program that
    writes data there).

    Under Wine the output goes to a file, read once the program has ended:
    Wine's helper processes keep a pipe open after the program exits."""
    if file_size_limit == 0 and mode != "wine" and built_with_tsan(exe):
        raise Skip("ThreadSanitizer's runtime writes a file of its own before the program starts "
                   "(tsan.rodata), which a limit of 0 ends by SIGXFSZ")
    if out_path is None:
        out_path = os.path.join(cwd, ".stdout")
    err_path = out_path + ".err"
    if mode == "wine":
        cmd = ["wine", exe] + list(args)
        full_env = wine_env(env)
    else:
        cmd = [exe] + list(args)
        full_env = dict(os.environ)
        # On a desktop the dialog would be the desktop's chooser; these runs
        # answer it on standard input, as the terminal prompt.
        full_env.pop("DISPLAY", None)
        full_env.pop("WAYLAND_DISPLAY", None)
        if env:
            full_env.update(env)
    before = []
    if file_size_limit is not None:
        before.append(limit_file_size(file_size_limit))
    if one_core:
        before.append(one_processor())
    if open_files_limit is not None:
        before.append(limit_open_files(open_files_limit))

    def preexec():
        for f in before:
            f()
    if terminal:
        with open(err_path, "wb") as err:
            rc, stdout = run_on_terminal(cmd, cwd, full_env, err)
        with open(err_path, "rb") as f:
            stderr = f.read().decode("latin-1")
        os.remove(err_path)
        return rc, stdout.decode("latin-1"), stderr
    if stdout_full:
        with open("/dev/full", "wb") as out:
            proc = subprocess.run(cmd, cwd=cwd, env=full_env, stdout=out, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, timeout=HANG_LIMIT,
                                  preexec_fn=preexec if before else None)
        return proc.returncode, b"" if raw else "", proc.stderr.decode("latin-1")
    if file_size_limit is not None and mode != "wine":
        proc = subprocess.run(cmd, cwd=cwd, env=full_env, capture_output=True,
                              input=stdin_data if stdin_data is not None else None,
                              stdin=None if stdin_data is not None else subprocess.DEVNULL,
                              timeout=HANG_LIMIT, preexec_fn=preexec)
        return (proc.returncode, proc.stdout if raw else proc.stdout.decode("latin-1"),
                proc.stderr.decode("latin-1"))
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.run(cmd, cwd=cwd, env=full_env, stdout=out, stderr=err,
                              input=stdin_data if stdin_data is not None else None,
                              stdin=None if stdin_data is not None else subprocess.DEVNULL,
                              timeout=HANG_LIMIT, preexec_fn=preexec if before else None)
    with open(out_path, "rb") as f:
        stdout = f.read()
    with open(err_path, "rb") as f:
        stderr = f.read().decode("latin-1")
    os.remove(out_path)
    os.remove(err_path)
    if mode == "wine" and crashed_under_wine(stderr):
        raise AssertionError("the program crashed under Wine:\n" + stderr)
    if raw:
        return proc.returncode, stdout, stderr
    if mode == "wine":
        stdout = stdout.replace(b"\r\n", b"\n")
    return proc.returncode, stdout.decode("latin-1"), stderr


def crashed_under_wine(stderr):
    """Whether Wine says that the program died of an exception: it prints
    "Unhandled page fault" (or another "Unhandled" exception) and the exit
    status is 5, which alone could be the program's own."""
    return "Unhandled" in stderr


def list_tree(root, skip=()):
    """Every folder (with a trailing slash) and file beneath root, relative
    to it with slashes, mapped to None for a folder, the bytes of a file,
    and "symlink" or "fifo" for those."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            p = os.path.normpath(os.path.join(rel, d)).replace(os.sep, "/")
            if os.path.islink(os.path.join(dirpath, d)):
                found[p] = "symlink"
            else:
                found[p + "/"] = None
        for f in filenames:
            p = os.path.normpath(os.path.join(rel, f)).replace(os.sep, "/")
            full = os.path.join(dirpath, f)
            if os.path.islink(full):
                found[p] = "symlink"
            elif stat.S_ISFIFO(os.lstat(full).st_mode):
                found[p] = "fifo"  # opening it to read would block
            else:
                with open(full, "rb") as fh:
                    found[p] = fh.read()
    for s in skip:
        found.pop(s, None)
    return found


def make_setup(root, setup):
    """Makes a case's setup beneath root: bytes for a file, None for a
    folder, ("fifo",) for a named pipe, ("symlink", target) for a link,
    ("hardlink", path) for a second name of a file made before it (path
    relative to root), ("sparse", size) for a file of that length that
    takes no room."""
    for rel, content in sorted(setup.items()):
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full.rstrip("/")), exist_ok=True)
        if content is None:
            os.makedirs(full, exist_ok=True)
        elif content == ("fifo",):
            os.mkfifo(full)
        elif isinstance(content, tuple) and content[0] == "symlink":
            os.symlink(content[1], full)
        elif isinstance(content, tuple) and content[0] == "hardlink":
            os.link(os.path.join(root, content[1]), full)
        elif isinstance(content, tuple) and content[0] == "sparse":
            with open(full, "wb") as f:
                f.truncate(content[1])
        else:
            with open(full, "wb") as f:
                f.write(content)


def with_parents(tree):
    """Adds every parent folder of the paths in tree."""
    full = dict(tree)
    for p in list(tree):
        parts = p.rstrip("/").split("/")
        for i in range(1, len(parts)):
            full.setdefault("/".join(parts[:i]) + "/", None)
    return full


def diff_trees(want, got):
    """A readable account of how got differs from want, or "" when equal."""
    lines = []
    for p in sorted(set(want) | set(got)):
        if p not in got:
            lines.append("missing:    " + p)
        elif p not in want:
            lines.append("unexpected: " + p)
        elif want[p] != got[p]:
            lines.append("differs:    %s (want %r, got %r)" % (p, short(want[p]), short(got[p])))
    return "\n".join(lines)


def short(v):
    if isinstance(v, bytes) and len(v) > 40:
        return v[:40] + b"...(%d bytes)" % len(v)
    return v


def diff_text(want, got):
    if want == got:
        return ""
    import difflib
    return "".join(difflib.unified_diff(want.splitlines(True), got.splitlines(True),
                                        "expected", "printed"))


def report(name, mode, problems, err, root):
    """Says what went wrong with a case and returns 1; or, when nothing did,
    clears the case's folder and returns 0."""
    if problems:
        sys.stdout.write("case %s (%s) failed:\n%s\n" % (name, mode, "\n".join(problems)))
        if err:
            sys.stdout.write("standard error:\n" + err + "\n")
        return 1
    import shutil
    shutil.rmtree(root)
    return 0


def case_main(cases, run_case, after=None, paths=()):
    """The command line the runners share:

        RUNNER --mode native|wine --list
        RUNNER --mode native|wine --exe PATH [--doubles PATH...] --work DIR [--case NAME]

    runs one case (or all of the mode) as run_case(case, exe, doubles, mode,
    work), then after(mode, work) when given.  paths names further options
    of the runner, each taking one path: they are made absolute and given to
    run_case as keyword arguments of those names (a runner that starts more
    than one program names them so, and leaves --exe out).

    A mode without cases, a case name that the table lacks or that belongs
    to the other build, and two cases of one name are failures, said on
    standard error: a run that tests nothing must not pass."""
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe")
    ap.add_argument("--doubles", nargs="*", default=[])
    ap.add_argument("--mode", choices=["native", "wine"], required=True)
    ap.add_argument("--work")
    ap.add_argument("--case")
    ap.add_argument("--list", action="store_true")
    for name in paths:
        ap.add_argument("--" + name)
    a = ap.parse_args()
    names = [c["name"] for c in cases]
    twice = sorted(set(n for n in names if names.count(n) > 1))
    if twice:
        raise SystemExit("two cases share the name %s" % ", ".join(twice))
    mine = [c for c in cases if c.get("only", a.mode) == a.mode]
    if not mine:
        raise SystemExit("no case runs in mode %s" % a.mode)
    if a.list:
        print(";".join(c["name"] for c in mine))
        return 0
    if a.case:
        if a.case not in names:
            raise SystemExit("no case is named %s" % a.case)
        other = [c for c in cases if c["name"] == a.case and c not in mine]
        if other:
            raise SystemExit("the case %s runs in mode %s only" % (a.case, other[0]["only"]))
        mine = [c for c in mine if c["name"] == a.case]
    needed = ["work"] + (list(paths) if paths else ["exe"])
    missing = ["--" + n for n in needed if getattr(a, n) is None]
    if missing:
        raise SystemExit("running cases needs %s" % " ".join(missing))
    if a.mode == "wine" and "WINEPREFIX" not in os.environ:
        raise SystemExit("WINEPREFIX is not set: the Wine tests run under a prefix of their own")
    more = {n: os.path.abspath(getattr(a, n)) for n in paths}
    exe = os.path.abspath(a.exe) if a.exe else None
    os.makedirs(a.work, exist_ok=True)
    failed = skipped = 0
    for c in mine:
        try:
            failed += run_case(c, exe, [os.path.abspath(d) for d in a.doubles], a.mode, a.work, **more)
        except Skip as why:
            print("case %s (%s) skipped: %s" % (c["name"], a.mode, why))
            skipped += 1
    if after:
        after(a.mode, a.work)
    if failed:
        return 1
    return SKIPPED if skipped == len(mine) else 0


SKIPPED = 77  # CTest reads this exit status as a skip, said on standard output


def exit_status(problems, skipped=None):
    """The exit status of a check: 0 when it found no problem, 1 having
    printed each one, or the skip status when problems is the skip value
    the check returns for a case that cannot run here."""
    if skipped is not None and problems == skipped:
        return SKIPPED
    if problems:
        print("\n".join(problems))
        return 1
    return 0


class Skip(Exception):
    """Raised by a case that cannot run on this machine, with the reason:
    the case is reported as skipped, never as passed."""


def unmount_beneath(root):
    """Unmounts what a run killed before it could clean up (a hung case
    ended by its timeout) left mounted beneath root, so that the folder
    can be made afresh."""
    root = os.path.realpath(root)
    try:
        with open("/proc/self/mounts") as f:
            points = [line.split()[1] for line in f]
    except OSError:
        return
    for point in sorted(points, reverse=True):
        point = point.replace("\\040", " ")
        if point == root or point.startswith(root + os.sep):
            subprocess.run(["umount", "-l", point], capture_output=True)


class SmallDisk:
    """A tmpfs of its own mounted on folder, which it empties and fills up
    to `free` bytes of room (0: a full disk), for the runs that must meet a
    disk with no room.  Mounting needs root; where it cannot be done the
    case is skipped, and says so.  The filler file it writes is named
    FILLER, for the comparisons to leave out."""

    FILLER = ".filler"

    def __init__(self, folder, free, before_fill=None):
        self.folder = folder
        self.free = free
        self.before_fill = before_fill
        self.mounted = False

    def __enter__(self):
        os.makedirs(self.folder, exist_ok=True)
        size = 4 << 20
        proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0777" % size, "tmpfs",
                               self.folder], capture_output=True, text=True)
        if proc.returncode != 0:
            raise Skip("a small disk cannot be mounted here (%s)" % proc.stderr.strip())
        self.mounted = True
        if self.before_fill:
            self.before_fill()
        st = os.statvfs(self.folder)
        room = st.f_bavail * st.f_frsize
        if room < self.free:
            raise AssertionError("the small disk has only %d bytes of room" % room)
        with open(os.path.join(self.folder, self.FILLER), "wb") as f:
            f.write(b"\0" * (room - self.free))
        st = os.statvfs(self.folder)
        left = st.f_bavail * st.f_frsize
        if left > self.free:
            raise AssertionError("the small disk keeps %d bytes of room, not %d" % (left, self.free))
        return self

    def __exit__(self, *exc):
        if self.mounted:
            subprocess.run(["umount", "-l", self.folder], check=True)
        return False
