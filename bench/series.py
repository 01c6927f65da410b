"""Running the benchmark's jobs: one run in a fresh folder under the
measuring helper (bench/measure.cpp), the warm-up's checks of what each job
wrote, and the series of shuffled rounds.

Every run extracts into a fresh, empty folder on the same file system,
which is removed and the disks synced after it.  The warm-up runs every
job once and checks it did the whole work (the tree byte for byte, the
archive it packed, the entry it took out, the sums it printed); then each
round runs every job once in a shuffled order.
"""

import filecmp
import hashlib
import os
import pty
import random
import shutil
import subprocess
import sys
import tempfile
import threading

from model import (CHECK_ENTRY, CHECK_MERGED, CHECK_PACKED, CHECK_PATCH, CHECK_SAME, CHECK_STATUS,
                   CHECK_SUMS, CHECK_TREE, WIN32, Run, Summary, ratios_of_round)

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_PREFIX_SCRIPT = os.path.join(os.path.dirname(HERE), "tests", "e2e", "wine_prefix.sh")


class Place:
    """Where the runs happen: the work folder on the data set's file system,
    a second one on tmpfs for the jobs that ask for it (with its own copy of
    the archives, since a hard link cannot cross file systems), the logs,
    and the environment of the Windows programs."""

    def __init__(self, base, archives, wine_prefix=None):
        self.base = base
        self.work = os.path.join(base, "work")
        self.logs = os.path.join(base, "logs")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        os.makedirs(self.logs, exist_ok=True)
        self.tmpfs = None
        self.archives = archives
        self.wine_env = None
        if wine_prefix:
            self.wine_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            self.wine_env.update(WINEPREFIX=wine_prefix, WINEDEBUG="-all")

    def open_tmpfs(self):
        """A folder on /dev/shm when it is tmpfs, else beside the work folder;
        returns a description of it."""
        fs = file_system("/dev/shm") if os.path.isdir("/dev/shm") else ""
        parent = "/dev/shm" if fs == "tmpfs" else self.base
        self.tmpfs = tempfile.mkdtemp(prefix="lumivane-bench-", dir=parent)
        for name in self.archives:
            shutil.copyfile(os.path.join(self.base, name), os.path.join(self.tmpfs, name))
        return "%s (%s)" % (parent, fs or file_system(parent))

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)
        if self.tmpfs:
            shutil.rmtree(self.tmpfs, ignore_errors=True)

    def folder(self, job, name):
        return os.path.join(self.tmpfs if job.on_tmpfs else self.work, name)

    def source(self, job, name):
        return os.path.join(self.tmpfs if job.on_tmpfs else self.base, name)


def file_system(path):
    """The type of the file system that holds path: of the last mount
    there, when one is stacked on another."""
    lines = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", path],
                           capture_output=True, text=True).stdout.split()
    return lines[-1] if lines else ""


class WineSession:
    """A Wine prefix under the build folder with a persistent wineserver,
    kept up for the whole series (or each run would pay for starting it)
    and stopped at the end, the tests' own way (tests/e2e/wine_prefix.sh).
    The prefix is made only when it is not there yet."""

    def __init__(self, prefix):
        self.prefix = prefix

    def __enter__(self):
        print("starting the Wine prefix %s" % self.prefix, flush=True)
        subprocess.run(["bash", WINE_PREFIX_SCRIPT, "setup", self.prefix], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        subprocess.run(["bash", WINE_PREFIX_SCRIPT, "stop", self.prefix],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return False


def drain(fd):
    """Reads fd to its end (a pty's end shows as EIO) and closes it."""
    try:
        while os.read(fd, 65536):
            pass
    except OSError:
        pass
    os.close(fd)


def run_job(job, folder, place, measure):
    """Runs one job in the fresh folder under the measuring helper, its
    archive linked in; returns (wall seconds, peak resident bytes, the log
    that got its standard output when that went to a file, and its
    standard error)."""
    os.makedirs(folder)
    if job.archive:
        os.link(place.source(job, job.archive), os.path.join(folder, job.archive))
    if job.premake:
        os.makedirs(os.path.join(folder, job.premake))
    env = place.wine_env if job.tool.build == WIN32 else None
    if job.again:
        subprocess.run(job.tool.command(), cwd=folder, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True)
        os.sync()
    name = "".join(c if c.isalnum() else "-" for c in job.label + "-" + job.stdout +
                   ("-tmpfs" if job.on_tmpfs else ""))
    log_path = os.path.join(place.logs, "%s-%s.log" % (job.content, name))
    log = open(log_path, "wb")
    reader = None
    if job.stdout == "file":
        stdout = log
    elif job.stdout == "null":
        stdout = os.open(os.devnull, os.O_WRONLY)
    elif job.stdout == "pipe":
        read_end, stdout = os.pipe()
        reader = threading.Thread(target=drain, args=(read_end,))
    else:
        master, stdout = pty.openpty()
        reader = threading.Thread(target=drain, args=(master,))
    if reader:
        reader.start()
    result = os.path.join(place.logs, "result")
    if job.around:
        subprocess.run(job.around[0], cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       check=True)
    try:
        subprocess.run([measure, result] + job.tool.command(), cwd=folder, env=env, stdin=subprocess.DEVNULL,
                       stdout=stdout, stderr=log, check=True)
    finally:
        if job.around:
            subprocess.run(job.around[1], cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           check=True)
    if stdout is not log:
        os.close(stdout)
    if reader:
        reader.join()
    log.close()
    wall, peak, status = open(result).read().split()
    if status != "0":
        sys.exit("%s failed (status %s) in %s; its output: %s" % (
            " ".join(job.tool.command()), status, folder, log_path))
    return float(wall), int(peak) * 1024, log_path


def check_tree(label, got, tree, paths):
    count = sum(len(files) for _, _, files in os.walk(got))
    if count != len(paths):
        sys.exit("%s: %d files in %s, not %d" % (label, count, got, len(paths)))
    for p in paths:
        if not filecmp.cmp(os.path.join(tree, p), os.path.join(got, p), shallow=False):
            sys.exit("%s: %s differs" % (label, p))


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def sum_lines(text):
    """sha256sum lines as (digest, name with slashes) pairs, in order."""
    out = []
    for line in text.splitlines():
        digest, sep, name = line.partition(" ")
        name = name[1:] if name[:1] in (" ", "*") else name
        out.append((digest.lower(), name.replace("\\", "/").removeprefix("./")))
    return out


def check_sums(label, log_path, tree, paths, digests):
    """Its output is one sha256sum line for each file of the tree and
    nothing else: the digest, two spaces (or a space and a star) and the
    name, with slashes or backslashes."""
    got = {name: digest for digest, name in sum_lines(open(log_path, "rb").read().decode("utf-8", "replace"))}
    want = {p: digests.setdefault(p, sha256_of(os.path.join(tree, p))) for p in paths}
    if got != want:
        wrong = sorted(p for p in set(got) | set(want) if got.get(p) != want.get(p))
        sys.exit("%s: %d of its sums are wrong or missing or extra, first %s (output: %s)" % (
            label, len(wrong), wrong[0], log_path))


def check_job(job, folder, log_path, bin_dir, tree, paths, digests):
    """The warm-up's check that the job did the whole work."""
    if job.check == CHECK_TREE:
        check_tree(job.label, os.path.join(folder, job.tree), tree, paths)
    elif job.check == CHECK_PACKED:
        subprocess.run([os.path.join(bin_dir, "unpacker"), job.output], cwd=folder,
                       stdout=subprocess.DEVNULL, check=True)
        check_tree(job.label, os.path.join(folder, job.output.split(".")[0]), tree, paths)
    elif job.check == CHECK_ENTRY:
        if not filecmp.cmp(os.path.join(tree, job.entry), os.path.join(folder, "out", job.entry),
                           shallow=False):
            sys.exit("%s: %s differs" % (job.label, job.entry))
    elif job.check == CHECK_SUMS:
        check_sums(job.label, log_path, tree, paths, digests)
    elif job.check in (CHECK_SAME, CHECK_PATCH):
        made = os.path.join(folder, job.output)
        if job.check == CHECK_PATCH:
            made = os.path.join(folder, "applied.dat")
            subprocess.run([os.path.join(bin_dir, "kdat"), "patch", "apply", job.old, os.path.join(folder, job.output),
                            "-o", made, "-q"], check=True)
        if not filecmp.cmp(made, job.expect, shallow=False):
            sys.exit("%s: %s is not %s" % (job.label, made, job.expect))
    elif job.check == CHECK_MERGED:
        kdat, made = os.path.join(bin_dir, "kdat"), os.path.join(folder, job.output)
        subprocess.run([kdat, "test", made, "-q"], check=True)
        got = sum_lines(subprocess.run([kdat, "sum", made], check=True, capture_output=True, text=True).stdout)
        want = sum_lines(open(job.expect).read())
        if got != want:
            wrong = [w for g, w in zip(got + [None] * len(want), want) if g != w]
            sys.exit("%s: %d entries, %d expected; first wrong: %s" % (
                job.label, len(got), len(want), str(wrong[0])[:200] if wrong else "(extra entries)"))
    else:
        assert job.check == CHECK_STATUS, job.check


def remove(folder):
    shutil.rmtree(folder)
    os.sync()


def run_series(jobs, rounds, place, measure, bin_dir, paths, progress=print):
    """The warm-up, then the shuffled rounds.  Returns a Summary for every
    job (with no runs for a job that is not run, Job.missing)."""
    tree = os.path.join(place.base, "tree")
    runnable = [j for j in jobs if j.missing is None]
    digests = {}
    progress("warm-up: every job once, what it wrote checked", flush=True)
    for i, job in enumerate(runnable):
        folder = place.folder(job, "warm-%d" % i)
        _, _, log_path = run_job(job, folder, place, measure)
        check_job(job, folder, log_path, bin_dir, tree, paths, digests)
        remove(folder)

    summaries = {j.key: Summary(j) for j in jobs}
    shuffle = random.Random(1)
    for rnd in range(rounds):
        order = list(range(len(runnable)))
        shuffle.shuffle(order)
        got = {}
        for position, i in enumerate(order):
            job = runnable[i]
            folder = place.folder(job, "r%d-%d" % (rnd, i))
            seconds, peak, _ = run_job(job, folder, place, measure)
            got[job.key] = (position, seconds, peak)
            if job.output:
                summaries[job.key].size = os.path.getsize(os.path.join(folder, job.output))
            remove(folder)
        ratios = ratios_of_round(runnable, {k: v[1] for k, v in got.items()})
        for job in runnable:
            position, seconds, peak = got[job.key]
            ratio, versus, floor = ratios[job.key]
            summaries[job.key].runs.append(Run(job, rnd, position, seconds, peak, ratio, versus, floor))
        progress("round %d of %d done" % (rnd + 1, rounds), flush=True)
    return [summaries[j.key] for j in jobs]
