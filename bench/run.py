#!/usr/bin/env python3
"""The extraction benchmark: unpacker against the tools a modder would use
instead, and against the floor (bench/floor.cpp), on the same content.

    run.py --set full|quick --bin BUILD/bin --out build/bench [--rounds N]

The data set (make_tree.py) and its archives are made once and kept under
OUT/SET/; they are made again only when the generator, the archive writer
or the way of packing changes.  Every run extracts into a fresh, empty
folder on the same file system.  A warm-up round runs every job once and
checks that it extracted the whole tree, byte for byte; then each round
runs every job once, in a shuffled order, and each job's time is divided
by the floor's time on the same content in the same round.  The table
gives the median of those ratios, the median wall time and the peak
resident memory; OUT/SET/results.csv holds the same, runs.csv every run,
plot.png the ratios.
"""

import argparse
import csv
import filecmp
import hashlib
import json
import os
import platform
import pty
import random
import shutil
import statistics
import struct
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KDAT = os.path.join(ROOT, "tools", "kdat.py")
MAKE_TREE = os.path.join(HERE, "make_tree.py")
PACKING = 1  # bump when the packing commands below change

MiB = 1024 * 1024


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


# ---- the data set and its archives ------------------------------------------

def stamp_of():
    h = hashlib.sha256()
    for path in (MAKE_TREE, KDAT):
        with open(path, "rb") as f:
            h.update(f.read())
    h.update(b"packing %d" % PACKING)
    return h.hexdigest()


def prepare(set_name, base):
    """Makes the tree and its five archives under base unless they are there
    and current.  Returns the sorted list of relative paths."""
    tree = os.path.join(base, "tree")
    stamp = os.path.join(base, "stamp")
    want = stamp_of()
    if os.path.exists(stamp) and open(stamp).read() == want:
        return open(tree + ".list").read().split("\n")[:-1]
    if os.path.exists(stamp):
        os.remove(stamp)
    os.makedirs(base, exist_ok=True)
    print("making the %s data set in %s" % (set_name, base), flush=True)
    run([sys.executable, MAKE_TREE, set_name, tree])
    paths = open(tree + ".list").read().split("\n")[:-1]
    listing = tree + ".list"

    for kind, how in (("compressed", {"zlib_auto": 6}), ("stored", {})):
        desc = {"directory": "end", "entries": [
            dict(name=p.replace("/", "\\"), file=os.path.join(tree, p), **how) for p in paths]}
        with open(os.path.join(base, kind + ".json"), "w") as f:
            json.dump(desc, f)
        print("packing %s.dat" % kind, flush=True)
        run([sys.executable, KDAT, os.path.join(base, kind + ".json"),
             os.path.join(base, kind + ".dat")])
    for name, level in (("compressed.zip", "-6"), ("stored.zip", "-0")):
        print("packing " + name, flush=True)
        target = os.path.join(base, name)
        if os.path.exists(target):
            os.remove(target)
        with open(listing) as f:
            run(["zip", "-q", "-X", "-D", level, target, "-@"], cwd=tree, stdin=f)
    print("packing stored.tar", flush=True)
    run(["tar", "-cf", os.path.join(base, "stored.tar"), "--no-recursion", "-T", listing],
        cwd=tree)
    with open(stamp, "w") as f:
        f.write(want)
    return paths


def directory_bytes(archive):
    """The bytes of the archive's directory, in whole records."""
    with open(archive, "rb") as f:
        _, _, length, _ = struct.unpack("<4sIII", f.read(16))
    return length // 144 * 144


def largest_entry(archive):
    """The largest packed plus extracted size of one entry of a KDAT archive."""
    with open(archive, "rb") as f:
        _, offset, length, _ = struct.unpack("<4sIII", f.read(16))
        f.seek(offset)
        table = f.read(length)
    best = 0
    for i in range(0, len(table) - 143, 144):
        _, _, size, packed, _ = struct.unpack_from("<128sIIII", table, i)
        best = max(best, size + packed)
    return best


# ---- the jobs ---------------------------------------------------------------

def jobs(binary, base):
    """Each job: label, content, output mode, command (run in a fresh
    folder), the archive to link into that folder or None, the folder in
    which the tree comes out, and whether that folder is made beforehand."""
    unpacker = os.path.join(binary, "unpacker")
    floor = os.path.join(binary, "floor")
    a = lambda name: os.path.join(base, name)
    peers = [
        ("compressed", "unzip -q", ["unzip", "-q", a("compressed.zip"), "-d", "out"]),
        ("compressed", "bsdtar -xf (zip)", ["bsdtar", "-xf", a("compressed.zip"), "-C", "out"]),
        ("compressed", "7z x (zip)", ["7z", "x", "-y", "-bd", "-oout", a("compressed.zip")]),
        ("stored", "bsdtar -xf (tar)", ["bsdtar", "-xf", a("stored.tar"), "-C", "out"]),
        ("stored", "tar -xf (tar)", ["tar", "-xf", a("stored.tar"), "-C", "out"]),
        ("stored", "unzip -q (stored zip)", ["unzip", "-q", a("stored.zip"), "-d", "out"]),
        ("stored", "bsdtar -xf (stored zip)", ["bsdtar", "-xf", a("stored.zip"), "-C", "out"]),
        ("stored", "cp -r (the tree)", ["cp", "-r", a("tree"), "out/t"]),
    ]
    out = []
    for content, dat in (("compressed", "compressed.dat"), ("stored", "stored.dat")):
        stem = dat.split(".")[0]
        out.append(dict(label="floor", content=content, mode="file",
                        cmd=[floor, dat, stem], link=dat, tree=stem))
        for mode in ("file", "pipe", "pty"):
            out.append(dict(label="unpacker", content=content, mode=mode,
                            cmd=[unpacker, dat], link=dat, tree=stem))
        # what a flush after every line would cost: the C library's line
        # buffering forced onto the pipe
        out.append(dict(label="unpacker, flush per line", content=content, mode="pipe",
                        cmd=["stdbuf", "-oL", unpacker, dat], link=dat, tree=stem))
        # a second extraction over the first, untimed one: every file is
        # there already, to be cut and written again
        for label, cmd in ((FLOOR_AGAIN, [floor, dat, stem]), (UNPACKER_AGAIN, [unpacker, dat])):
            out.append(dict(label=label, content=content, mode="file", cmd=cmd, link=dat,
                            tree=stem, prerun=cmd))
        for peer_content, label, cmd in peers:
            if peer_content == content:
                out.append(dict(label=label, content=content, mode="file", cmd=cmd, link=None,
                                tree="out/t" if cmd[0] == "cp" else "out", premake="out"))
    return out


def kdat_jobs(binary, base, paths):
    """kdat's rows: packing the tree (kdat on one thread and on all, against
    the general tools), testing the compressed archive, and taking one entry
    out of it.  Each group's ratio is to its "baseline" job in the same
    round.  output: the file whose size the table gives."""
    kdat = os.path.join(binary, "kdat")
    tree = os.path.join(base, "tree")
    cores = str(os.cpu_count())
    one = paths[len(paths) // 2]

    def sh(script):
        return ["sh", "-c", script, "sh", tree]
    out = [
        dict(label="zip -r -6", cmd=sh('cd "$1" && zip -q -r -6 "$OLDPWD/out.zip" .'),
             output="out.zip", baseline=True),
        dict(label="kdat pack -j1", cmd=[kdat, "pack", tree, "-o", "out.dat", "-j", "1", "-q"],
             output="out.dat"),
        dict(label="kdat pack -j" + cores, cmd=[kdat, "pack", tree, "-o", "out.dat", "-j", cores, "-q"],
             output="out.dat"),
        dict(label="7z a -tzip -mx=5 -mmt=on",
             cmd=sh('cd "$1" && 7z a -tzip -mx=5 -mmt=on -bd -bso0 "$OLDPWD/out.zip" .'),
             output="out.zip"),
        dict(label="bsdtar -a -cf x.zip", cmd=["bsdtar", "-a", "-cf", "out.zip", "-C", tree, "."],
             output="out.zip"),
        dict(label="tar -cf - | pigz -6", cmd=sh('tar -cf - -C "$1" . | pigz -6 > out.tar.gz'),
             output="out.tar.gz"),
    ]
    for job in out:
        job["content"] = "pack"
    tests = [
        dict(label="unzip -tq", cmd=["unzip", "-tq", os.path.join(base, "compressed.zip")],
             baseline=True),
        dict(label="kdat test", cmd=[kdat, "test", os.path.join(base, "compressed.dat"), "-q"]),
        dict(label="7z t", cmd=["7z", "t", "-bd", "-bso0", os.path.join(base, "compressed.zip")]),
    ]
    for job in tests:
        job["content"] = "test"
    single = [
        dict(label="unzip (one name)", cmd=["unzip", "-q", os.path.join(base, "compressed.zip"), one,
                                            "-d", "out"], baseline=True),
        dict(label="kdat extract (one name)", cmd=[kdat, "extract", os.path.join(base, "compressed.dat"),
                                                   one.replace("/", "\\"), "-C", "out", "-q"]),
    ]
    for job in single:
        job["content"] = "one entry"
    for job in out + tests + single:
        job.update(mode="file", link=None, tree=None)
    return out + tests + single


def drain(fd):
    """Reads fd to its end (a pty's end shows as EIO) and closes it."""
    try:
        while os.read(fd, 65536):
            pass
    except OSError:
        pass
    os.close(fd)


def run_job(job, folder, logs, base, measure):
    """Runs one job in the fresh folder under the measuring helper, its
    archive linked in from base; returns (wall seconds, peak RSS in bytes)."""
    os.makedirs(folder)
    if job["link"]:
        os.link(os.path.join(base, job["link"]), os.path.join(folder, job["link"]))
    if job.get("premake"):
        os.makedirs(os.path.join(folder, job["premake"]))
    if job.get("prerun"):
        subprocess.run(job["prerun"], cwd=folder, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True)
        os.sync()
    name = "".join(c if c.isalnum() else "-" for c in job["label"] + "-" + job["mode"])
    log = open(os.path.join(logs, "%s-%s.log" % (job["content"], name)), "wb")
    reader = None
    if job["mode"] == "file":
        stdout = log
    elif job["mode"] == "null":
        stdout = os.open(os.devnull, os.O_WRONLY)
    elif job["mode"] == "pipe":
        read_end, stdout = os.pipe()
        reader = threading.Thread(target=drain, args=(read_end,))
    else:
        master, stdout = pty.openpty()
        reader = threading.Thread(target=drain, args=(master,))
    if reader:
        reader.start()
    result = os.path.join(logs, "result")
    subprocess.run([measure, result] + job["cmd"], cwd=folder, stdin=subprocess.DEVNULL,
                   stdout=stdout, stderr=log, check=True)
    if stdout is not log:
        os.close(stdout)
    if reader:
        reader.join()
    log.close()
    wall, peak, status = open(result).read().split()
    if status != "0":
        sys.exit("%s failed (status %s) in %s" % (" ".join(job["cmd"]), status, folder))
    return float(wall), int(peak) * 1024


def check_tree(job, folder, tree, paths):
    got = os.path.join(folder, job["tree"])
    count = sum(len(files) for _, _, files in os.walk(got))
    if count != len(paths):
        sys.exit("%s: %d files in %s, not %d" % (job["label"], count, got, len(paths)))
    for p in paths:
        if not filecmp.cmp(os.path.join(tree, p), os.path.join(got, p), shallow=False):
            sys.exit("%s: %s differs" % (job["label"], p))


def check_kdat_job(job, folder, binary, tree, paths):
    """The warm-up's check of a kdat row: the archive kdat packed extracts
    to the tree (by unpacker), the one entry came out whole."""
    if job["label"].startswith("kdat pack"):
        run([os.path.join(binary, "unpacker"), "out.dat"], cwd=folder, stdout=subprocess.DEVNULL)
        job_tree = dict(job, tree="out")
        check_tree(job_tree, folder, tree, paths)
    elif "(one name)" in job["label"]:
        name = job["cmd"][3] if job["label"].startswith("unzip") else job["cmd"][3].replace("\\", "/")
        if not filecmp.cmp(os.path.join(tree, name), os.path.join(folder, "out", name), shallow=False):
            sys.exit("%s: %s differs" % (job["label"], name))


def kdat_report(rows, all_jobs, table_path):
    """kdat's rows on their own (time, the ratio to the group's baseline,
    archive size, peak memory) and the issue's targets."""
    by_label = {j["label"]: j for j in all_jobs if j["content"] in ("pack", "test", "one entry")}
    mine = [r for r in rows if r["label"] in by_label]
    lines = ["| task | tool | median s | ratio to first row | archive MB | peak RSS MiB |",
             "|---|---|---:|---:|---:|---:|"]
    for r in mine:
        size = by_label[r["label"]].get("size")
        lines.append("| %s | %s | %.3f | %.2f | %s | %.1f |" % (
            r["content"], r["label"], r["seconds"], r["ratio"],
            "%.2f" % (size / 1e6) if size else "", r["rss"] / MiB))
    table = "\n".join(lines)
    get = {r["label"]: r for r in mine}
    many = [l for l in get if l.startswith("kdat pack -j") and l != "kdat pack -j1"][0]
    zip6, z7 = get["zip -r -6"], get["7z a -tzip -mx=5 -mmt=on"]
    speed = zip6["seconds"] / get[many]["seconds"]
    growth = by_label[many]["size"] / by_label["zip -r -6"]["size"] - 1
    checks = [
        "%s: %.1fx as fast as zip -r -6 (target 8x: %s), archive %+.2f%% against its zip "
        "(target at most +1%%: %s); %s 7z's multithreaded zip (%.3f s against %.3f s)" % (
            many, speed, "met" if speed >= 8 else "MISSED", 100 * growth,
            "met" if growth <= 0.01 else "MISSED",
            "faster than" if get[many]["seconds"] < z7["seconds"] else "SLOWER than",
            get[many]["seconds"], z7["seconds"]),
        "kdat test: %.1fx as fast as unzip -t (target 4x: %s)" % (
            get["unzip -tq"]["seconds"] / get["kdat test"]["seconds"],
            "met" if get["unzip -tq"]["seconds"] >= 4 * get["kdat test"]["seconds"] else "MISSED"),
        "kdat extract of one entry: %.1f ms (unzip: %.1f ms)" % (
            1000 * get["kdat extract (one name)"]["seconds"], 1000 * get["unzip (one name)"]["seconds"]),
    ]
    print()
    print(table)
    print("\n".join(checks))
    with open(table_path, "a") as f:
        f.write("\nkdat:\n\n%s\n\n%s\n" % (table, "\n".join("- " + c for c in checks)))


def remove(folder):
    shutil.rmtree(folder)
    os.sync()


# ---- the workers that read ahead, and many tiny entries ------------------------

CORE_COUNTS = (1, 2, 4, 8)
TINY_FILES = 100000
FLOOR_ON_ONE = "floor, 1 core"
FLOOR_AGAIN, UNPACKER_AGAIN = "floor, over its tree", "unpacker, over its tree"


def core_jobs(binary, base):
    """unpacker held to 1, 2, 4 and 8 cores by its affinity mask (taskset),
    from which it counts the processors it may use and so its workers; the
    rows without a count run on all the machine's cores.  With one core it
    starts no workers.  The floor held to the first core as well is the
    measure of the one-core rows: a program held to one processor meets
    there what the system runs on it (the writeback of its own files
    among it), which the free floor escapes to other processors."""
    unpacker = os.path.join(binary, "unpacker")
    floor = os.path.join(binary, "floor")
    out = []
    for content, dat in (("compressed", "compressed.dat"), ("stored", "stored.dat")):
        stem = dat.split(".")[0]
        out.append(dict(label=FLOOR_ON_ONE, content=content, mode="file",
                        cmd=["taskset", "-c", "0", floor, dat, stem], link=dat, tree=stem))
        for n in CORE_COUNTS:
            if n >= os.cpu_count():
                continue
            for mode in ("file", "pipe", "pty"):
                out.append(dict(label="unpacker, %d core%s" % (n, "" if n == 1 else "s"),
                                content=content, mode=mode,
                                cmd=["taskset", "-c", "0-%d" % (n - 1), unpacker, dat],
                                link=dat, tree=dat.split(".")[0]))
    return out


def prepare_tiny(base):
    """The tiny set: TINY_FILES files of 10 to 200 bytes in 100 folders two
    levels deep, packed compressed and stored as KDAT archives.  Made once,
    like the other sets.  Returns the sorted list of relative paths."""
    tree = os.path.join(base, "tree")
    stamp = os.path.join(base, "stamp")
    want = stamp_of() + " tiny %d" % TINY_FILES
    if os.path.exists(stamp) and open(stamp).read() == want:
        return open(tree + ".list").read().split("\n")[:-1]
    print("making the tiny data set in %s" % base, flush=True)
    shutil.rmtree(tree, ignore_errors=True)
    rng = random.Random(13)
    words = b"spawn door gate wait say move fade set get level tower bridge ".split()
    paths = []
    for i in range(TINY_FILES):
        rel = "lvl%d/sub%d/f%06d.txt" % (i % 10, i // 10 % 10, i)
        os.makedirs(os.path.join(tree, os.path.dirname(rel)), exist_ok=True)
        n = rng.randint(10, 200)
        text = b" ".join(rng.choice(words) for _ in range(n // 4 + 1))[:n]
        with open(os.path.join(tree, rel), "wb") as f:
            f.write(text)
        paths.append(rel)
    paths.sort()
    with open(tree + ".list", "w") as f:
        f.write("".join(p + "\n" for p in paths))
    for kind, how in (("compressed", {"zlib_auto": 6}), ("stored", {})):
        desc = {"directory": "end", "entries": [
            dict(name=p.replace("/", "\\"), file=os.path.join(tree, p), **how) for p in paths]}
        with open(os.path.join(base, kind + ".json"), "w") as f:
            json.dump(desc, f)
        run([sys.executable, KDAT, os.path.join(base, kind + ".json"),
             os.path.join(base, kind + ".dat")])
    with open(stamp, "w") as f:
        f.write(want)
    return paths


def tiny_jobs(binary, base):
    """The floor and unpacker on the tiny set: standard output to /dev/null,
    to a file and to a pipe, on all cores and on one."""
    unpacker = os.path.join(binary, "unpacker")
    floor = os.path.join(binary, "floor")
    out = []
    for content, dat in (("compressed", "compressed.dat"), ("stored", "stored.dat")):
        stem = dat.split(".")[0]
        out.append(dict(label="floor", content=content, mode="null",
                        cmd=[floor, dat, stem], link=dat, tree=stem))
        for mode in ("null", "file", "pipe"):
            out.append(dict(label="unpacker", content=content, mode=mode,
                            cmd=[unpacker, dat], link=dat, tree=stem))
        out.append(dict(label=FLOOR_ON_ONE, content=content, mode="null",
                        cmd=["taskset", "-c", "0", floor, dat, stem], link=dat, tree=stem))
        for mode in ("null", "file"):
            out.append(dict(label="unpacker, 1 core", content=content, mode=mode,
                            cmd=["taskset", "-c", "0", unpacker, dat], link=dat, tree=stem))
    return out


def prefetch_report(rows, paths, times, all_jobs, set_name, base):
    """The targets of the workers that read ahead (compressed at most 0.35 of
    the floor with 4 cores or more, stored at most 1.0, peak memory within
    the window, the directory, the largest entry and 4 MiB) or, on the tiny set, the cost
    of an entry over the floor's.  The one-core rows are held to the floor
    on one core, the ratio of the same rounds."""
    window = 64 * MiB
    index = {(j["content"], j["label"], j["mode"]): i for i, j in enumerate(all_jobs)}
    floor_mode = "null" if set_name == "tiny" else "file"

    def ratio_to(content, label, mode, base_label):
        """The median over the rounds of a job's time over another's."""
        mine, base = times[index[(content, label, mode)]], times[index[(content, base_label, floor_mode)]]
        return statistics.median(x / y for x, y in zip(mine, base))

    for r in rows:
        if not r["label"].startswith("unpacker"):
            continue
        ratio, against = r["ratio"], ""
        if r["label"].endswith(", 1 core"):
            ratio = ratio_to(r["content"], r["label"], r["mode"], FLOOR_ON_ONE)
            against = " on one core"
        cores = os.cpu_count()
        if ", " in r["label"] and r["label"].split(", ")[1].split()[0].isdigit():
            cores = int(r["label"].split(", ")[1].split()[0])
        if r["content"] == "compressed":
            limit = 0.35 if cores >= 4 else None
        else:
            limit = 1.0
        if set_name == "tiny":
            limit = 1.05
        if r["label"] == UNPACKER_AGAIN:
            # against the floor over its tree, below
            limit = None
        # the directory is held whole, 144 bytes an entry
        dat = os.path.join(base, r["content"] + ".dat")
        bound = largest_entry(dat) + directory_bytes(dat) + 4 * MiB
        if cores > 1:
            bound += window
        print("%s, %s (%d cores) to a %s: %.2f of the floor%s%s; peak %.1f MiB (bound %.1f MiB: %s)" % (
            r["content"], r["label"], cores, r["mode"], ratio, against,
            "" if limit is None else " (target %.2f: %s)" % (limit, "met" if ratio <= limit else "MISSED"),
            r["rss"] / MiB, bound / MiB, "met" if r["rss"] <= bound else "MISSED"))
    for content in ("compressed", "stored") if set_name != "tiny" else ():
        print("%s, a second extraction over the first: unpacker %.2f of the floor's time"
              " (median of per-round ratios)" % (
                  content, ratio_to(content, UNPACKER_AGAIN, "file", FLOOR_AGAIN)))
    if set_name == "tiny":
        for content in ("compressed", "stored"):
            for label, mode in (("unpacker", "null"), ("unpacker", "file"), ("unpacker, 1 core", "null"),
                                ("unpacker, 1 core", "file")):
                floor = times[index[(content, FLOOR_ON_ONE if label.endswith(", 1 core") else "floor",
                                     "null")]]
                mine = times[index[(content, label, mode)]]
                print("%s, %s to %s: %+.1f microseconds an entry over the floor's %.1f%s"
                      " (median of per-round differences)" % (
                          content, label, mode,
                          statistics.median(x - y for x, y in zip(mine, floor)) / len(paths) * 1e6,
                          statistics.median(floor) / len(paths) * 1e6,
                          " on one core" if label.endswith(", 1 core") else ""))


# ---- the report ---------------------------------------------------------------

def machine(base):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024 // 1024
    fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", base],
                        capture_output=True, text=True).stdout.strip() or "?"
    debian = open("/etc/debian_version").read().strip() if os.path.exists("/etc/debian_version") else "?"
    return "%s, %d cores, %d GiB, Linux %s, Debian %s, %s" % (
        cpu, os.cpu_count(), mem, platform.release(), debian, fs)


def plot(rows, path, title):
    data = path + ".dat"
    with open(data, "w") as f:
        for i, r in enumerate(rows):
            name = "%s: %s%s" % (r["content"], r["label"],
                                 "" if r["mode"] == "file" else " (%s)" % r["mode"])
            f.write('%d "%s" %.4f %d\n' % (-i, name, r["ratio"], 1 if r["label"].startswith("unpacker") else
                                           (2 if r["label"].startswith("floor") else 3)))
    script = """
set terminal pngcairo size 1000,%d font "sans,10"
set output "%s"
set title "%s"
set style fill solid 0.8 border -1
set boxwidth 0.7 relative
set xlabel "wall time / floor's wall time, median of shuffled rounds (lower is faster)"
set ytics nomirror
set yrange [%f:0.6]
set xrange [0:*]
set grid xtics
set key off
set arrow from 1,0.6 to 1,%f nohead dt 2 lc rgb "black"
set linetype 1 lc rgb "#1f77b4"
set linetype 2 lc rgb "#7f7f7f"
set linetype 3 lc rgb "#ff7f0e"
plot "%s" using (0.5*$3):1:(0.5*$3):(0.35):4:ytic(2) with boxxyerror lc variable, \\
     "" using 3:1:(sprintf(" %%.2f", $3)) with labels left
""" % (120 + 26 * len(rows), path, title, 0.4 - len(rows), 0.4 - len(rows), data)
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", choices=("full", "quick", "tiny"), default="full")
    ap.add_argument("--bin", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    base = os.path.abspath(os.path.join(args.out, args.set))
    paths = prepare_tiny(base) if args.set == "tiny" else prepare(args.set, base)
    tree = os.path.join(base, "tree")
    work = os.path.join(base, "work")
    logs = os.path.join(base, "logs")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.makedirs(logs, exist_ok=True)

    measure = os.path.join(os.path.abspath(args.bin), "measure")
    if args.set == "tiny":
        all_jobs = tiny_jobs(os.path.abspath(args.bin), base)
    else:
        all_jobs = (jobs(os.path.abspath(args.bin), base) + core_jobs(os.path.abspath(args.bin), base) +
                    kdat_jobs(os.path.abspath(args.bin), base, paths))
    where = machine(base)
    print("machine: " + where)
    print("load average at start: %.1f %.1f %.1f" % os.getloadavg())
    print("warm-up: every job once, its tree checked", flush=True)
    for i, job in enumerate(all_jobs):
        folder = os.path.join(work, "warm-%d" % i)
        run_job(job, folder, logs, base, measure)
        if job["tree"] is not None:
            check_tree(job, folder, tree, paths)
        else:
            check_kdat_job(job, folder, os.path.abspath(args.bin), tree, paths)
        remove(folder)

    times = {i: [] for i in range(len(all_jobs))}
    ratios = {i: [] for i in range(len(all_jobs))}
    rss = {i: 0 for i in range(len(all_jobs))}
    raw = []
    shuffle = random.Random(1)
    floors = {j["content"]: i for i, j in enumerate(all_jobs)
              if j["label"] == "floor" or j.get("baseline")}
    for rnd in range(args.rounds):
        order = list(range(len(all_jobs)))
        shuffle.shuffle(order)
        got = {}
        for i in order:
            folder = os.path.join(work, "r%d-%d" % (rnd, i))
            got[i] = run_job(all_jobs[i], folder, logs, base, measure)
            if all_jobs[i].get("output"):
                all_jobs[i]["size"] = os.path.getsize(os.path.join(folder, all_jobs[i]["output"]))
            remove(folder)
        for i, job in enumerate(all_jobs):
            wall, peak = got[i]
            ratio = wall / got[floors[job["content"]]][0]
            times[i].append(wall)
            ratios[i].append(ratio)
            rss[i] = max(rss[i], peak)
            raw.append((rnd, order.index(i), job["content"], job["label"], job["mode"],
                        "%.4f" % wall, "%.4f" % ratio, peak))
        print("round %d of %d done" % (rnd + 1, args.rounds), flush=True)
    print("load average at end: %.1f %.1f %.1f" % os.getloadavg())

    rows = []
    for i, job in enumerate(all_jobs):
        rows.append(dict(content=job["content"], label=job["label"], mode=job["mode"],
                         seconds=statistics.median(times[i]),
                         ratio=statistics.median(ratios[i]),
                         low=min(ratios[i]), high=max(ratios[i]), rss=rss[i]))

    total = sum(os.path.getsize(os.path.join(tree, p)) for p in paths)
    head = "%s set: %d files, %.0f MB; %d rounds after a warm-up" % (
        args.set, len(paths), total / 1e6, args.rounds)
    lines = ["| content | tool | stdout | median s | ratio to floor | ratio range | peak RSS MiB |",
             "|---|---|---|---:|---:|---:|---:|"]
    for r in rows:
        lines.append("| %s | %s | %s | %.3f | %.2f | %.2f-%.2f | %.1f |" % (
            r["content"], r["label"], r["mode"], r["seconds"], r["ratio"], r["low"], r["high"],
            r["rss"] / MiB))
    table = "\n".join(lines)
    print()
    print(head)
    print(table)

    print()
    prefetch_report(rows, paths, times, all_jobs, args.set, base)
    # The targets and memory bounds are prefetch_report's; here only how
    # far unpacker is ahead of the best of the other tools.
    for content in ("compressed", "stored") if args.set != "tiny" else ():
        mine = [r for r in rows if r["content"] == content and r["label"] == "unpacker"]
        peers = [r for r in rows if r["content"] == content and
                 not r["label"].startswith(("unpacker", "floor", "cp"))]
        best = min(peers, key=lambda r: r["ratio"])
        for r in mine:
            print("%s, unpacker to a %s: %.2f of the floor; best peer %s %.2f: unpacker %.1fx ahead" % (
                content, r["mode"], r["ratio"], best["label"], best["ratio"], best["ratio"] / r["ratio"]))

    def per_line(content, a, b):
        """The median over the rounds of job a's time less job b's, per entry."""
        index = {(j["content"], j["label"], j["mode"]): i for i, j in enumerate(all_jobs)}
        ta, tb = times[index[(content,) + a]], times[index[(content,) + b]]
        return statistics.median(x - y for x, y in zip(ta, tb)) / len(paths) * 1e6

    for content in ("compressed", "stored") if args.set != "tiny" else ():
        print("%s, microseconds a line (median of per-round differences): a flush per line on a"
              " pipe %+.1f, a pty against a file %+.1f, a pipe against a file %+.1f" % (
                  content,
                  per_line(content, ("unpacker, flush per line", "pipe"), ("unpacker", "pipe")),
                  per_line(content, ("unpacker", "pty"), ("unpacker", "file")),
                  per_line(content, ("unpacker", "pipe"), ("unpacker", "file"))))

    with open(os.path.join(base, "results.csv"), "w", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["content", "tool", "stdout", "median_seconds", "median_ratio_to_floor",
                      "min_ratio", "max_ratio", "peak_rss_bytes"])
        for r in rows:
            out.writerow([r["content"], r["label"], r["mode"]] +
                         ["%.4f" % r[k] for k in ("seconds", "ratio", "low", "high")] + [r["rss"]])
    with open(os.path.join(base, "runs.csv"), "w", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["round", "position", "content", "tool", "stdout", "seconds", "ratio_to_floor",
                      "peak_rss_bytes"])
        out.writerows(raw)
    with open(os.path.join(base, "table.md"), "w") as f:
        f.write("%s\n\nMachine: %s\n\n%s\n" % (head, where, table))
    plot(rows, os.path.join(base, "plot.png"), head.replace("_", " "))
    if args.set != "tiny":
        kdat_report(rows, all_jobs, os.path.join(base, "table.md"))
    print("\n%s/{results.csv,runs.csv,table.md,plot.png}" % base)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
