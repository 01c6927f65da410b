#!/usr/bin/env python3
"""make fuzz: runs the libFuzzer target for a set time on several workers,
then says how many inputs ran, on how much CPU, what they covered and what
they found.

    run_fuzz.py --seconds S --jobs J

Run from the source folder after the presets fuzz and fuzz-cov are built.
The corpus grows in build/fuzz/corpus from run to run; inputs that fail a
check are kept in build/fuzz/findings.  The coverage is measured by
replaying the corpus, the seeds and the regression corpus through the
coverage build (build/fuzz-cov) and counting the lines of unpacker/archive.cpp
and unpacker/extract.cpp with llvm-cov.

A finding is an input that belongs in tests/fuzz/regressions once the fault
is mended: copy it there under a name that says what it found.
"""

import argparse
import glob
import os
import re
import resource
import shutil
import subprocess
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FUZZ = os.path.join(SOURCE, "build", "fuzz")
COV = os.path.join(SOURCE, "build", "fuzz-cov")
FUZZER = os.path.join(FUZZ, "bin", "unpacker_fuzzer")
SEEDS = os.path.join(FUZZ, "tests", "fuzz", "seeds")
REGRESSIONS = os.path.join(SOURCE, "tests", "fuzz", "regressions")
CORPUS = os.path.join(FUZZ, "corpus")
FINDINGS = os.path.join(FUZZ, "findings")
STATS = re.compile(r"^#(\d+): cov: (\d+) ft: (\d+) corp: (\d+) exec/s:? (\d+) "
                   r"oom/timeout/crash: (\d+)/(\d+)/(\d+) time: (\d+)s")


def sanitizer_env():
    env = dict(os.environ)
    # A small quarantine keeps the fuzzing processes small, and so quick to
    # fork; one run of the program frees far less than this.
    env.setdefault("ASAN_OPTIONS", "quarantine_size_mb=16:detect_leaks=1")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    return env


def fuzz(seconds, jobs):
    os.makedirs(CORPUS, exist_ok=True)
    os.makedirs(FINDINGS, exist_ok=True)
    log_path = os.path.join(FUZZ, "fuzz.log")
    cmd = [FUZZER, "-fork=%d" % jobs, "-max_total_time=%d" % seconds,
           "-ignore_crashes=1", "-ignore_timeouts=1", "-ignore_ooms=1",
           "-timeout=60", "-max_len=16384", "-print_final_stats=1",
           "-dict=" + os.path.join(SOURCE, "tests", "fuzz", "kdat.dict"),
           "-artifact_prefix=" + FINDINGS + "/",
           CORPUS, SEEDS, REGRESSIONS]
    print("fuzzing for %d s on %d workers: %s" % (seconds, jobs, " ".join(cmd)))
    print("(the whole log: %s)" % log_path)
    sys.stdout.flush()
    last = None
    shown = 0.0
    start = time.time()
    with open(log_path, "w") as log:
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             env=sanitizer_env(), cwd=FUZZ, text=True, errors="replace")
        for line in p.stdout:
            log.write(line)
            m = STATS.match(line)
            if m:
                last = m
                if time.time() - shown >= 30:
                    print("  " + line.strip())
                    sys.stdout.flush()
                    shown = time.time()
            elif "unpacker fuzz check failed" in line or "ERROR: AddressSanitizer" in line \
                    or "runtime error:" in line or "ERROR: LeakSanitizer" in line:
                print("  " + line.strip())
        p.wait()
    wall = time.time() - start
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return last, wall, usage.ru_utime + usage.ru_stime


def coverage():
    replay = os.path.join(COV, "bin", "fuzz_replay")
    if not os.path.exists(replay):
        return None
    profiles = os.path.join(COV, "profiles")
    shutil.rmtree(profiles, ignore_errors=True)
    os.makedirs(profiles)
    env = dict(os.environ, LLVM_PROFILE_FILE=os.path.join(profiles, "replay-%4m.profraw"))
    out = subprocess.run([replay, "--quiet", CORPUS, SEEDS, REGRESSIONS], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    data = os.path.join(COV, "replay.profdata")
    subprocess.run(["llvm-profdata", "merge", "-sparse", "-o", data] +
                   glob.glob(os.path.join(profiles, "*.profraw")), check=True)
    files = [os.path.join(SOURCE, "unpacker", f) for f in ("archive.cpp", "extract.cpp")]
    report = subprocess.run(["llvm-cov", "report", replay, "-instr-profile=" + data] + files,
                            stdout=subprocess.PIPE, text=True, check=True).stdout
    with open(os.path.join(COV, "uncovered.txt"), "w") as f:
        subprocess.run(["llvm-cov", "show", replay, "-instr-profile=" + data,
                        "-show-line-counts-or-regions"] + files, stdout=f, check=True)
    return out.stdout.strip().splitlines()[-1], report


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=180)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    a = ap.parse_args()

    before = set(os.listdir(FINDINGS)) if os.path.isdir(FINDINGS) else set()
    last, wall, cpu = fuzz(a.seconds, a.jobs)
    print()
    print("==== fuzzing")
    if last:
        print("executions:  %s (over %d s; %s exec/s at the end)" % (last.group(1), int(wall), last.group(5)))
        print("coverage:    %s edges, %s features (libFuzzer's counts), corpus of %s inputs"
              % (last.group(2), last.group(3), last.group(4)))
        print("crashes/timeouts/ooms: %s/%s/%s" % (last.group(8), last.group(7), last.group(6)))
    else:
        print("libFuzzer printed no statistics: see build/fuzz/fuzz.log")
    print("CPU time:    %.0f s (user and system, all workers)" % cpu)

    cov = coverage()
    if cov:
        summary, report = cov
        print()
        print("==== line coverage of the reader and the extractor (replay of corpus, seeds, regressions: %s)"
              % summary)
        print(report.rstrip())
        print("(line by line: build/fuzz-cov/uncovered.txt)")

    found = sorted(set(os.listdir(FINDINGS)) - before)
    print()
    print("==== findings")
    if not found:
        print("none new (%d kept from earlier runs in build/fuzz/findings)" % len(before))
        return 0
    for name in found:
        path = os.path.join(FINDINGS, name)
        r = subprocess.run([FUZZER, path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           env=sanitizer_env(), text=True, errors="replace")
        what = [l for l in r.stdout.splitlines() if "check failed" in l or "ERROR:" in l or "runtime error" in l]
        print("%s: %s" % (path, what[0].strip() if what else "(replays without a failure now)"))
    print("Mend the fault, then keep each input in tests/fuzz/regressions under a name that says what it found.")
    return 1


if __name__ == "__main__":
    sys.exit(main())
