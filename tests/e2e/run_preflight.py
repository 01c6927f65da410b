#!/usr/bin/env python3
"""Runs one case of preflight_cases.py against a built preflight.

    run_preflight.py --exe PATH --doubles PATH... --mode native|wine --work DIR --case NAME
    run_preflight.py --mode native|wine --list

The case gets a fresh folder DIR/NAME, left there after a failure.
"""

import os
import stat
import sys

import harness
import setup_runs
from preflight_cases import CASES

BANNER = ("Lumivane Installer Version 2\n"
          " by the Lumivane team\n"
          " maintainers@lumivane.example\n"
          " 08/05/2006(Updated 08/18/2006)\n"
          "\n"
          "Scanning Windows registry for Kestovar regkeys\n")


def store_state(path):
    """What lies at the store's path, without reading a FIFO or following a
    link: None, a regular file's bytes, ("link", target, the target's
    state) or ("other", mode)."""
    if not os.path.lexists(path):
        return None
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        target = os.readlink(path)
        return ("link", target, store_state(os.path.join(os.path.dirname(path), target)))
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            return f.read()
    return ("other", stat.S_IFMT(st.st_mode))


def run_case(c, exe, doubles, mode, work):
    root = setup_runs.fresh_folder(work, c["name"])
    setup = os.path.join(root, "setup")
    start = os.path.join(root, "start")
    os.makedirs(start)
    log = os.path.join(root, "installer.log")
    placed = [setup_runs.double_named(doubles, "Installer")] if c["installer"] else []
    program = setup_runs.install(setup, exe, placed)

    drive_root, sep = ("C:\\", "\\") if mode == "wine" else ("/", "/")

    def expand(form):
        if isinstance(form, tuple):
            return drive_root + "k" * (form[1] - len(drive_root) - 1) + sep
        return form.replace("{root}", drive_root).replace("{S}", sep)

    record = c["record"]
    values = {name: expand(form) for name, form in (record or {}).items()}

    env = {}
    stdin = None
    if mode == "native":
        store_dir = os.path.join(root, "registry")
        os.makedirs(store_dir)
        store = os.path.join(store_dir, "HKLM.db")
        kind = c.get("store", "file")
        seeded = {setup_runs.GAME_KEY: {n: (2, v.encode("latin-1") + b"\0") for n, v in values.items()}}
        if c.get("unwritable"):
            with open(os.path.join(root, "blocked"), "w") as f:
                f.write("a file where the store's folder should be\n")
            store = os.path.join(root, "blocked", "HKLM.db")
        elif kind == "fifo":
            os.mkfifo(store)
        elif kind == "link":
            setup_runs.write_store(os.path.join(root, "elsewhere.db"), seeded)
            os.symlink(os.path.join(root, "elsewhere.db"), store)
        elif kind == "text":
            with open(store, "wb") as f:
                f.write(b"[SOFTWARE\\Halcyra\\Kestovar]\n\"SourcePath\" REG_EXPAND_SZ 7 \"/game/\\0\"\n")
        elif record is not None:
            setup_runs.write_store(store, seeded)
        before = store_state(store)
        env["LUMIVANE_REGISTRY"] = os.path.relpath(store, start) if kind == "relative" else store
        env["LUMIVANE_DOUBLE_LOG"] = log
        shown_start = start
        if "choose" in c:
            game = os.path.join(root, c["choose"])
            os.makedirs(os.path.dirname(game))
            with open(game, "wb") as f:
                f.write(b"the game\n")
            stdin = (game + "\n").encode("latin-1")
        else:
            stdin = b""
    else:
        setup_runs.wine_clear(root)
        if record is not None:
            setup_runs.wine_set({n: ("REG_EXPAND_SZ", v) for n, v in values.items()}, root)
        before = setup_runs.wine_query(root)
        env["LUMIVANE_DOUBLE_LOG"] = harness.windows_path(log)
        shown_start = harness.windows_path(start)

    rc, out, err = harness.run(mode, program, [], start, stdin_data=stdin, env=env,
                               out_path=os.path.join(work, c["name"] + ".stdout"))

    problems = []
    if rc != 0:
        problems.append("exit code %d, want 0" % rc)
    folder = values.get("SourcePath", "")
    if "choose" in c:
        game = os.path.join(root, c["choose"])
        folder = os.path.dirname(game) + "/"
    want_out = BANNER + c["out"].replace("{folder}", folder)
    d = harness.diff_text(want_out, out)
    if d:
        problems.append("standard output differs:\n" + d)
    # the dialog belongs to the repair only, which a key that cannot be
    # found starts
    repair = "keys not found!" in c["out"]
    if mode == "native" and ("Select location" in err) != repair:
        problems.append("the dialog was %s:\n%s" % ("not offered" if repair else "offered", err))

    # the registry afterwards
    if mode == "native":
        if c["after"] == "repaired":
            got = setup_runs.read_store(store)
            want = {setup_runs.GAME_KEY.lower(): {
                "SourcePath": (2, folder.encode("latin-1") + b"\0"),
                "Executable": (2, game.encode("latin-1") + b"\0"),
                "Install Type": (4, b"\1\0\0\0"),
                "Swearing Off": (4, b"\0\0\0\0")}}
            got = {k: v for k, v in (got or {}).items() if k == setup_runs.GAME_KEY.lower()}
        else:
            got = store_state(store)
            want = before
        # the store and its journal lie where they were pointed to, and
        # nowhere else (preflight changes into the game's folder)
        strays = [os.path.join(d, f) for d, _, files in os.walk(root) for f in files
                  if f.startswith("HKLM.") and d != os.path.dirname(store)]
        if strays:
            problems.append("store files elsewhere: %r" % strays)
    else:
        got = setup_runs.wine_query(root)
        want = before
    if got != want:
        problems.append("the registry afterwards differs:\n  want %r\n  got  %r" % (want, got))

    # the installer: whether it ran, with what, where, and that preflight
    # waited for it
    where = None
    if c["ran_in"] == "start":
        where = shown_start
    elif c["ran_in"] == "game":
        where = harness.windows_path(os.path.dirname(game)) if mode == "wine" else os.path.dirname(game)
    problems += setup_runs.installer_problems(log, where, mode)

    return harness.report(c["name"], mode, problems, err, root)


def clear_wine(mode, work):
    if mode == "wine":
        setup_runs.wine_clear(work)


if __name__ == "__main__":
    sys.exit(harness.case_main(CASES, run_case, clear_wine))
