#!/usr/bin/env python3
"""The extraction benchmark: unpacker and kdat against the tools a modder
would use instead, and against the floor (bench/floor.cpp), on the same
content; the Windows programs under Wine against the floor built for
Windows.

    run.py --set full|quick|tiny --bin BUILD/bin --out build/bench [--rounds N]
           [--win32-bin WIN32_BUILD/bin] [--only GROUP]

The data set and its archives are made once and kept under OUT/SET/
(datasets.py).  A warm-up round runs every job once and checks that it did
the whole work, the tree extracted byte for byte among it; then each round
runs every job once, in a shuffled order, and each job's time is divided
by its group's baseline's in the same round (series.py).  The tables
(tables.py) give the medians of those ratios, the median wall times and
the peak resident memory; OUT/SET/ gets table.md, results.csv (one line a
job), runs.csv (every run) and ratios.png (chart.py).

Every run's folder is on the data set's file system (build/ is a disk
here), but for the native rows of the extraction on tmpfs and the Windows
rows (--win32-bin; not on the tiny set), which run on tmpfs (/dev/shm)
where the machine has it; the Windows rows in a Wine prefix under OUT/
with one persistent wineserver for the whole series.
"""

import argparse
import csv
import os
import platform
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import chart  # noqa: E402
import datasets  # noqa: E402
import jobs  # noqa: E402
import series  # noqa: E402
import tables  # noqa: E402


def machine(base):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024 // 1024
    debian = open("/etc/debian_version").read().strip() if os.path.exists("/etc/debian_version") else "?"
    return "%s, %d cores, %d GiB, Linux %s, Debian %s, %s" % (
        cpu, os.cpu_count(), mem, platform.release(), debian, series.file_system(base) or "?")


def write_results(path, summaries):
    """One line a job; the first eight columns are those of earlier runs."""
    with open(path, "w", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["content", "tool", "stdout", "median_seconds", "median_ratio_to_floor", "min_ratio",
                      "max_ratio", "peak_rss_bytes", "build", "cores", "ratio_to", "other_ratio",
                      "other_ratio_to", "size_bytes", "note", "on_tmpfs", "ratio_to_parallel_floor"])
        baselines = {s.job.group: s.job.label for s in summaries if s.job.baseline}
        for s in summaries:
            j = s.job
            row = [j.content, j.label, j.stdout]
            if s.measured:
                row += ["%.4f" % v for v in (s.seconds, s.ratio, s.low, s.high)] + [s.peak]
            else:
                row += [""] * 5
            row += [j.tool.build, j.cores or "", baselines[j.group],
                    "%.4f" % s.versus_ratio if s.measured and j.versus else "",
                    j.versus[0] if j.versus else "", s.size or "", j.missing or "", int(j.on_tmpfs),
                    "%.4f" % s.parallel_ratio if s.measured and s.parallel_ratio is not None else ""]
            out.writerow(row)


def write_runs(path, summaries):
    with open(path, "w", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["round", "position", "content", "tool", "stdout", "seconds", "ratio_to_floor",
                      "peak_rss_bytes", "build", "other_ratio", "on_tmpfs", "ratio_to_parallel_floor"])
        runs = sorted((r for s in summaries for r in s.runs), key=lambda r: r.round)
        for r in runs:
            out.writerow([r.round, r.position, r.job.content, r.job.label, r.job.stdout, "%.4f" % r.seconds,
                          "%.4f" % r.ratio, r.peak_bytes, r.job.tool.build,
                          "" if r.versus_ratio is None else "%.4f" % r.versus_ratio, int(r.job.on_tmpfs),
                          "" if r.parallel_ratio is None else "%.4f" % r.parallel_ratio])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", choices=("full", "quick", "tiny"), default="full")
    ap.add_argument("--bin", required=True, help="the Linux release build's programs")
    ap.add_argument("--win32-bin", help="the Windows release build's programs, run under Wine")
    ap.add_argument("--out", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", help="only the jobs of the groups whose name holds this (as 'mount'), each with "
                                   "its baseline; the tables then are kdat's and its comparisons")
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    base = os.path.join(out, args.set)
    bin_dir = os.path.abspath(args.bin)
    tiny = args.set == "tiny"
    paths = datasets.prepare_tiny(base) if tiny else datasets.prepare(args.set, base)
    if not tiny:
        datasets.prepare_mods(base, paths)
    cpus = os.cpu_count()

    if tiny:
        all_jobs = jobs.tiny_jobs(bin_dir) + jobs.mount_tiny_jobs(bin_dir, base)
    else:
        all_jobs = (jobs.extraction_jobs(bin_dir, base) + jobs.tmpfs_jobs(bin_dir) + jobs.core_jobs(bin_dir, cpus) +
                    jobs.kdat_jobs(bin_dir, base, paths, cpus))
    if args.only:
        all_jobs = [j for j in all_jobs if args.only in j.content]
        if not all_jobs:
            sys.exit("no job's group holds %r" % args.only)
    windows = bool(args.win32_bin) and not tiny
    if windows:
        all_jobs += jobs.windows_jobs(os.path.abspath(args.win32_bin))
    wine_prefix = os.path.join(out, "wineprefix") if windows else None
    place = series.Place(base, ["compressed.dat", "stored.dat"], wine_prefix)

    where = machine(base)
    notes = []
    print("machine: " + where)
    start_load = "load average at start: %.1f %.1f %.1f" % os.getloadavg()
    print(start_load)
    for j in all_jobs:
        if j.missing:
            print("%s: %s" % (j.label, j.missing))
    notes.append("Every run's folder is under %s (%s), the data set's own folder, but for the rows said to be on "
                 "tmpfs." % (place.work, series.file_system(base) or "?"))
    try:
        tmpfs = place.open_tmpfs() if any(j.on_tmpfs for j in all_jobs) else None
        if tmpfs and not tiny:
            notes.append("The rows of the extraction on tmpfs ran in folders on %s, with their own copy of the "
                         "two archives." % tmpfs)
        if windows:
            wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
            notes.append("The Windows rows ran under %s, prefix %s, one persistent wineserver for the series,"
                         " their folders on %s." % (wine, wine_prefix, tmpfs))
            with series.WineSession(wine_prefix):
                summaries = series.run_series(all_jobs, args.rounds, place,
                                              os.path.join(bin_dir, "measure"), bin_dir, paths)
        else:
            summaries = series.run_series(all_jobs, args.rounds, place, os.path.join(bin_dir, "measure"),
                                          bin_dir, paths)
    finally:
        place.close()
    load = "load average at end: %.1f %.1f %.1f" % os.getloadavg()
    print(load)

    total = sum(os.path.getsize(os.path.join(base, "tree", p)) for p in paths)
    head = "%s set: %d files, %.0f MB; %d rounds after a warm-up" % (args.set, len(paths), total / 1e6,
                                                                      args.rounds)
    results = tables.Results(summaries, paths, cpus, base)
    made = tables.all_tables(results, tiny, args.only)
    text = "%s\n\nMachine: %s; %s, %s.\n%s\n" % (head, where, start_load, load,
                                                 "".join("\n" + n + "\n" for n in notes))
    text += "".join("\n" + t.markdown() for t in made)
    print()
    print(text)
    with open(os.path.join(base, "table.md"), "w") as f:
        f.write(text)
    write_results(os.path.join(base, "results.csv"), summaries)
    write_runs(os.path.join(base, "runs.csv"), summaries)
    chart.draw(summaries, os.path.join(base, "ratios.png"), head)
    print("%s/{table.md,results.csv,runs.csv,ratios.png}" % base)


if __name__ == "__main__":
    main()
