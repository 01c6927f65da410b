#!/usr/bin/env python3
"""Runs one case of limits_cases.py against a built unpacker and kdat.

    run_limits.py --exe UNPACKER --doubles KDAT --mode native|wine --work DIR --case NAME [--sanitized]
    run_limits.py --mode native|wine --list

Each case runs unpacker, then kdat extract, test and sum (-q: errors and
results only), each on one processor and on all.  Each run gets a fresh
folder DIR/NAME/PROGRAM-one or DIR/NAME/PROGRAM-all holding a copy of the
archive; a case that needs a disk of its own mounts a tmpfs there (root
only: elsewhere the case is skipped, and says so).  A case that
limits the address space is skipped in builds under a sanitizer, whose
shadow memory needs more than any such limit.
"""

import contextlib
import os
import resource
import shutil
import subprocess
import sys

import harness
from limits_cases import CASES

SANITIZED = "--sanitized" in sys.argv
if SANITIZED:
    sys.argv.remove("--sanitized")


def archive_bytes(c, work):
    """The case's archive, built once and kept: eight thousand entries take
    a while to compress."""
    import hashlib
    import json
    key = hashlib.sha256(json.dumps(c["archive"], sort_keys=True).encode()).hexdigest()[:16]
    path = os.path.join(work, "archive-%s.dat" % key)
    if not os.path.exists(path):
        part = "%s.%d.part" % (path, os.getpid())  # cases run side by side
        with open(part, "wb") as f:
            f.write(harness.kdat.build(c["archive"]))
        os.replace(part, path)
    with open(path, "rb") as f:
        return f.read()


@contextlib.contextmanager
def disk(folder, limit):
    """folder as a tmpfs of its own for the inode and block limits."""
    os.makedirs(folder)
    if "inodes" not in limit and "disk" not in limit:
        yield
        return
    size = limit.get("disk", 1 << 30)
    options = "size=%d,mode=0777" % size
    if "inodes" in limit:
        options += ",nr_inodes=%d" % limit["inodes"]
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise harness.Skip("a disk of its own cannot be mounted here (%s)" % proc.stderr.strip())
    try:
        yield
    finally:
        subprocess.run(["umount", "-l", folder], check=True)


def one_run(c, exe, mode, folder, data, one_core, limit=None, kdat=None, kdat_args=()):
    """Runs unpacker (or, given kdat, kdat with kdat_args) on a copy of the
    archive, pak0.dat in folder; returns the last line it printed, the files
    it left, with their sizes, its standard error, its exit status and its
    whole standard output."""
    limit = limit or c["limit"]
    with disk(folder, limit):
        archive = os.path.join(folder, "pak0.dat")
        room = limit.get("disk")
        with open(archive, "wb") as f:
            f.write(data)
        if room is not None:
            # the mount's size was the room: the archive is on top of it
            subprocess.run(["mount", "-o", "remount,size=%d" % (room + len(data) + (1 << 20)), folder],
                           check=True)

        def apply():
            if one_core:
                os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
            if "address_space" in limit:
                n = limit["address_space"] << 20 if "address_kib" not in limit else limit["address_kib"] << 10
                resource.setrlimit(resource.RLIMIT_AS, (n, n))
            if "descriptors" in limit:
                n = limit["descriptors"]
                resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
        shown = harness.windows_path(archive) if mode == "wine" else archive
        args = [shown] if kdat is None else list(kdat_args)
        prog = exe if kdat is None else kdat
        cmd = (["wine", prog] if mode == "wine" else [prog]) + args
        env = harness.wine_env() if mode == "wine" else None
        out_path = folder + ".stdout"
        with open(out_path, "wb") as out:
            proc = subprocess.run(cmd, cwd=folder, env=env, stdout=out, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, timeout=harness.HANG_LIMIT, preexec_fn=apply)
        with open(out_path, "rb") as f:
            lines = f.read().decode("latin-1").replace("\r\n", "\n").splitlines()
        files = {}
        for dirpath, _, names in os.walk(os.path.join(folder, "pak0")):
            for n in names:
                p = os.path.join(dirpath, n)
                files[os.path.relpath(p, folder)] = os.path.getsize(p)
        shutil.rmtree(os.path.join(folder, "pak0"), ignore_errors=True)
    err = proc.stderr.decode("latin-1").replace("\r\n", "\n")
    # kdat ends with 2 where a file could not be written (1 for damage it
    # met); unpacker always with 0
    if proc.returncode not in ((0,) if kdat is None else (0, 1, 2)) or harness.crashed_under_wine(err):
        raise AssertionError("%s ended with %d:\n%s" % ("unpacker" if kdat is None else "kdat", proc.returncode, err))
    return (lines[-1] if lines else ""), files, err, proc.returncode, "".join(l + "\n" for l in lines)


def least_address_space(c, exe, mode, root, data):
    """The least address space, in KiB and to 256 KiB, in which the run on
    one processor completes."""
    low, high = 0, 1 << 22  # 4 GiB: completes
    folder = os.path.join(root, "least")
    while high - low > 256:
        middle = (low + high) // 2
        last = one_run(c, exe, mode, folder, data, True, dict(c["limit"], address_kib=middle))[0]
        shutil.rmtree(folder)
        if last.startswith("ERROR : "):
            low = middle
        else:
            high = middle
    print("one processor's run completes in %d KiB of address space" % high)
    return high


def run_case(c, exe, doubles, mode, work):
    if SANITIZED and "address_space" in c["limit"]:
        raise harness.Skip("a sanitizer's shadow memory needs more address space than the limit")
    root = os.path.join(work, c["name"])
    harness.unmount_beneath(root)
    if os.path.lexists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    data = archive_bytes(c, work)
    limit = c["limit"]
    if limit.get("address_space") == "least":
        limit = dict(limit, address_kib=least_address_space(c, exe, mode, root, data) + limit["margin_kib"])
    if not doubles:
        raise AssertionError("kdat is needed too (--doubles KDAT)")
    problems = []
    kdat = os.path.abspath(doubles[0])
    # the archive and the folder named relative to the run's folder, so that
    # kdat's messages are the same from either; test and sum retry what
    # failed for want of memory, as extract does
    runs = [("unpacker", None, ()), ("kdat extract", kdat, ("extract", "pak0.dat", "-C", "pak0", "-q")),
            ("kdat test", kdat, ("test", "pak0.dat", "-q")), ("kdat sum", kdat, ("sum", "pak0.dat", "-q"))]
    for program, kdat, kdat_args in runs:
        tag = program.replace(" ", "-")
        one = one_run(c, exe, mode, os.path.join(root, tag + "-one"), data, True, limit, kdat, kdat_args)
        every = one_run(c, exe, mode, os.path.join(root, tag + "-all"), data, False, limit, kdat, kdat_args)
        stopped = one[0].startswith("ERROR : ") if kdat is None else one[3] != 0
        # kdat goes on past an entry it cannot write; only unpacker stops, so
        # only unpacker's run must meet the limit the case is about
        if kdat is None and stopped != (c["one_core"] == "stops"):
            problems.append("on one processor %s %s, where the case wants it to %s: %r"
                            % (program, "stopped" if stopped else "completed", c["one_core"], one[0]))
        if one[0] != every[0]:
            problems.append("%s: the last line differs:\n  one processor:  %r\n  all processors: %r"
                            % (program, one[0], every[0]))
        elif kdat is not None and one[4] != every[4]:
            problems.append("%s: standard output differs from one processor's:\n%s"
                            % (program, harness.diff_text(one[4], every[4])[:4000]))
        if one[2] != every[2]:
            d = harness.diff_text(one[2], every[2]).replace("expected", "one processor", 1)
            problems.append("%s: standard error differs from one processor's:\n%s"
                            % (program, d.replace("printed", "all processors", 1)[:4000]))
        if one[3] != every[3]:
            problems.append("%s: exit status %d on one processor, %d on all" % (program, one[3], every[3]))
        if one[1] != every[1]:
            only_one = sorted(set(one[1]) - set(every[1]))
            only_all = sorted(set(every[1]) - set(one[1]))
            sizes = sorted(p for p in set(one[1]) & set(every[1]) if one[1][p] != every[1][p])
            problems.append("%s: the files differ: %d only on one processor (%s), %d only on all (%s), "
                            "%d of other sizes (%s)" % (program, len(only_one), only_one[:5], len(only_all),
                                                        only_all[:5], len(sizes), sizes[:5]))
    return harness.report(c["name"], mode, problems, "", root)


if __name__ == "__main__":
    sys.exit(harness.case_main(CASES, run_case))
