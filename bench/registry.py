#!/usr/bin/env python3
"""The registry store's benchmark: preflight on large Linux registry stores.

    registry.py --bin BUILD/bin --out build/bench [--rounds N]

Each store holds many keys of one value each beside the game's key, and
one of them a value of 100 MB; they are written once, with Python's own
sqlite3, and kept in OUT/registry/.  Two jobs a store, each run by
measure (wall time, peak resident memory):

  found   the record is there: preflight opens the key, reads the folder
          and looks for the installer (there is none)
  repair  the record is missing: the terminal dialog is answered, the key
          and its four values are written (five transactions, each flushed
          to disk); the store is copied afresh and synced before each run,
          untimed

The table gives the median over the rounds and the largest peak; it is
printed and kept in OUT/registry/table.md.
"""

import argparse
import os
import platform
import shutil
import sqlite3
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import setup_runs  # noqa: E402  (the tests' second writer of the store's schema)

MiB = 1024 * 1024
STORES = [  # (name, keys, bytes of the large value)
    ("1,000 keys", 1000, 0),
    ("40,000 keys", 40000, 0),
    ("40,000 keys and a value of 100 MB", 40000, 100 * 1000 * 1000),
    ("1,000,000 keys", 1000000, 0),
]
FORMAT = 1  # bump when the stores' contents change


def make_store(path, keys, large):
    stamp = path + ".made"
    if os.path.exists(path) and os.path.exists(stamp) and open(stamp).read() == str(FORMAT):
        return
    for p in (path, stamp):
        if os.path.exists(p):
            os.remove(p)
    setup_runs.write_store(path, {"SOFTWARE\\Vendor": {}})
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("BEGIN")
    for i in range(keys):
        cur = con.execute("INSERT INTO keys (path) VALUES (?)",
                          ("SOFTWARE\\Vendor\\Product %d\\Version %d" % (i, i % 7),))
        con.execute("INSERT INTO key_values (key, name, type, data) VALUES (?, 'InstallPath', 2, ?)",
                    (cur.lastrowid, b"/opt/product-%d/\0" % i))
    if large:
        con.execute("INSERT INTO key_values (key, name, type, data)"
                    " SELECT id, 'Large', 3, zeroblob(?) FROM keys WHERE path = 'SOFTWARE\\Vendor'", (large,))
    con.execute("COMMIT")
    con.close()
    with open(stamp, "w") as f:
        f.write(str(FORMAT))


def measure(tool, cmd, cwd, env, stdin_data, result):
    with open(result + ".in", "wb") as f:
        f.write(stdin_data)
    with open(result + ".in", "rb") as stdin:
        subprocess.run([tool, result] + cmd, cwd=cwd, env=env, stdin=stdin, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
    wall, rss, status = open(result).read().split()
    if int(status) != 0:
        raise SystemExit("%s ended with status %s" % (cmd, status))
    return float(wall), int(rss) * 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    base = os.path.join(os.path.abspath(args.out), "registry")
    work = os.path.join(base, "work")
    os.makedirs(base, exist_ok=True)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    preflight = os.path.join(os.path.abspath(args.bin), "preflight")
    tool = os.path.join(os.path.abspath(args.bin), "measure")
    game = os.path.join(work, "game", "Kestovar.exe")
    os.makedirs(os.path.dirname(game))
    open(game, "wb").close()

    rows = []
    for name, keys, large in STORES:
        kept = os.path.join(base, "store-%d-%d.db" % (keys, large))
        make_store(kept, keys, large)
        found = os.path.join(work, "found.db")
        shutil.copyfile(kept, found)
        # the game's record, for the lookups
        con = sqlite3.connect(found, isolation_level=None)
        con.execute("INSERT INTO keys (path) VALUES ('SOFTWARE\\Halcyra\\Kestovar')")
        con.execute("INSERT INTO key_values (key, name, type, data) SELECT id, 'SourcePath', 2, ?"
                    " FROM keys WHERE path = 'SOFTWARE\\Halcyra\\Kestovar'", (b"/opt/kestovar/\0",))
        con.close()
        times = {"found": [], "repair": []}
        peaks = {"found": 0, "repair": 0}
        for rnd in range(args.rounds):
            for job in ("found", "repair"):
                store = found
                stdin = b""
                if job == "repair":
                    store = os.path.join(work, "repair.db")
                    shutil.copyfile(kept, store)
                    os.sync()  # or the run's first flush would write the copy
                    stdin = (game + "\n").encode()
                env = dict(os.environ, LUMIVANE_REGISTRY=store)
                env.pop("DISPLAY", None)
                env.pop("WAYLAND_DISPLAY", None)
                wall, rss = measure(tool, [preflight], work, env, stdin, os.path.join(work, "result"))
                times[job].append(wall)
                peaks[job] = max(peaks[job], rss)
                if job == "repair":
                    got = setup_runs.read_store(store)["software\\halcyra\\kestovar"]
                    assert got["Executable"] == (2, game.encode() + b"\0"), got
        for job in ("found", "repair"):
            rows.append((name, os.path.getsize(kept), job, statistics.median(times[job]), peaks[job]))
        print("%s done" % name, flush=True)

    where = "%s, %d cores, Linux %s, SQLite %s" % (platform.processor() or platform.machine(),
                                                     os.cpu_count(), platform.release(), sqlite3.sqlite_version)
    lines = ["| store | file MB | job | median s | peak RSS MiB |", "|---|---:|---|---:|---:|"]
    for name, size, job, seconds, peak in rows:
        lines.append("| %s | %.1f | %s | %.4f | %.1f |" % (name, size / 1e6, job, seconds, peak / MiB))
    table = "\n".join(lines)
    head = "preflight on large registry stores; %d rounds; %s" % (args.rounds, where)
    print()
    print(head)
    print(table)
    with open(os.path.join(base, "table.md"), "w") as f:
        f.write("%s\n\n%s\n" % (head, table))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
