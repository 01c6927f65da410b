#!/usr/bin/env python3
"""Runs one case of dialog_cases.py: the real program, its dialog worked on
a virtual display of the test's own.

    run_dialog.py --mode native|wine --unpacker EXE --preflight EXE --doubles PATH...
                  --work DIR --shots DIR --case NAME
    run_dialog.py --mode native|wine --list

The command line, the listing and the report are the other runners'
(harness.case_main); --unpacker, --preflight and --shots come on top.

Under Wine the run needs WINEPREFIX set to a prefix of these tests alone:
Wine's desktop keeps the display of the wineserver's first program, so
each case stops the prefix's wineserver, starts it afresh on its own
display and stops it again at the end.  Screenshots go to the --shots
folder and are kept; the case's folder is left behind after a failure.
"""

import os
import shutil
import subprocess
import sys
import time

import desktop
import harness
import run_preflight
import run_unpacker
import setup_runs
from dialog_cases import CASES, TITLES, ZENITY_FILTERS


def wine_tool(args, cwd, display):
    """A Wine program run to its end with the case's display."""
    return harness.run("wine", args[0], args[1:], cwd, env={"DISPLAY": display})


def wine_record(cwd, display):
    return setup_runs.wine_query(cwd, {"DISPLAY": display})


def stop_wineserver():
    subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=harness.HANG_LIMIT)


# ---- working the dialog -----------------------------------------------------

def dialog_alive(display, window, proc):
    if proc.poll() is not None:
        raise AssertionError("the program ended (exit code %s) with the dialog still to be worked"
                             % proc.returncode)
    if window not in desktop.windows(display, pid=desktop.window_pid(display, window)):
        raise AssertionError("the dialog closed")


def wine_enter_name(display, window, typed):
    # Alt+N: the "File name" box; what it holds is replaced
    desktop.keys(display, window, "alt+n", "ctrl+a")
    desktop.type_text(display, window, typed)
    desktop.keys(display, window, "Return")


def wine_step(step, display, window, proc, typed, shot):
    what = step[0]
    if what == "filters":
        # Alt+T: "Files of type"; F4 drops its list down
        desktop.keys(display, window, "alt+t", "F4")
        time.sleep(0.5)
        desktop.screenshot(display, shot)
        desktop.keys(display, window, "Escape")
        time.sleep(0.3)
        dialog_alive(display, window, proc)
    elif what == "refuse":
        pid = desktop.window_pid(display, window)
        wine_enter_name(display, window, typed)
        # the refusal is a message box of the same program over the dialog
        box = desktop.wait_for("the dialog's refusal of %s" % typed,
                               lambda: [w for w in desktop.windows(display, pid=pid) if w != window],
                               proc)[0]
        time.sleep(0.5)
        desktop.screenshot(display, shot)
        desktop.keys(display, box, "Return")
        desktop.wait_for("the refusal to close", lambda: box not in desktop.windows(display, pid=pid), proc)
        dialog_alive(display, window, proc)
    elif what == "choose":
        wine_enter_name(display, window, typed)
    elif what == "cancel":
        desktop.keys(display, window, "Escape")


def zenity_step(step, display, window, proc, typed, shot, program, refused):
    """Returns the chooser's window after the step (a refusal shows a new
    one).  A name that the program itself refuses is added to refused."""
    what = step[0]
    pid = desktop.window_pid(display, window)
    assert pid is not None, "the chooser's window names no process"
    if what == "filters":
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = f.read().decode("latin-1").split("\0")[:-1]
        want = ["zenity", "--file-selection", "--title=" + TITLES[program]] + ZENITY_FILTERS[program]
        if argv != want:
            raise AssertionError("the chooser was started as\n  %r\nwant\n  %r" % (argv, want))
        desktop.screenshot(display, shot)
        return window
    if what == "cancel":
        desktop.keys(display, window, "Escape")
        return window
    # Ctrl+L opens the box for a typed location
    desktop.keys(display, window, "ctrl+l")
    time.sleep(0.5)
    desktop.keys(display, window, "ctrl+a")
    desktop.type_text(display, window, typed)
    # The location box completes what is typed; a Return that comes while it
    # does is taken by the completion, so it is given again while the same
    # chooser stays open with nothing over it.
    box = None
    for _ in range(3):
        desktop.keys(display, window, "Return")
        deadline = time.time() + 3
        while time.time() < deadline and not desktop.process_gone(pid):
            box = next((w for w in desktop.windows(display, pid=pid) if w != window), None)
            if box is not None:
                break
            time.sleep(0.2)
        if desktop.process_gone(pid) or box is not None:
            break
    if not desktop.process_gone(pid) and box is None:
        desktop.screenshot(display, shot)
        raise AssertionError("the chooser did not take %s" % typed)
    if what == "choose":
        if box is not None:
            desktop.screenshot(display, shot)
            raise AssertionError("the chooser refused %s" % typed)
        return window
    if box is not None:
        # the chooser refuses the name itself, in a message over it
        time.sleep(0.5)
        desktop.screenshot(display, shot)
        desktop.keys(display, box, "Return")
        desktop.wait_for("the refusal to close", lambda: box not in desktop.windows(display, pid=pid), proc)
        dialog_alive(display, window, proc)
        return window
    # the chooser let the name through: the program refuses it and shows the
    # chooser again
    refused.append(typed)
    window = desktop.wait_window(display, TITLES[program], proc, not_pid=pid)
    desktop.screenshot(display, shot)
    return window


# ---- one case ---------------------------------------------------------------

def run_case(c, exe, doubles, mode, work, unpacker, preflight, shots):
    root = setup_runs.fresh_folder(work, c["name"])
    exes = {"unpacker": unpacker, "preflight": preflight}
    program = c["program"]
    for rel, content in c["files"].items():
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(harness.kdat.build(content) if isinstance(content, dict) else content)
    files_tree = harness.list_tree(root)

    if mode == "wine":
        def shown(rel):
            return harness.windows_path(os.path.join(root, rel))
        sep = "\\"
    else:
        if shutil.which("zenity") is None:
            desktop.skip("zenity is not installed (tools/install-deps.sh installs it): no desktop chooser")

        def shown(rel):
            return os.path.join(root, rel)
        sep = "/"

    log = os.path.join(root, "installer.log")
    env = {}
    if program == "preflight":
        exe = setup_runs.install(os.path.join(root, "setup"), exes["preflight"],
                                 [setup_runs.double_named(doubles, "Installer")])
        cwd = os.path.join(root, "start")
        os.makedirs(cwd)
        env["LUMIVANE_DOUBLE_LOG"] = harness.windows_path(log) if mode == "wine" else log
        if mode == "native":
            os.makedirs(os.path.join(root, "registry"))
            store = os.path.join(root, "registry", "HKLM.db")
            env["LUMIVANE_REGISTRY"] = store
    else:
        exe = exes["unpacker"]
        cwd = os.path.join(root, c.get("cwd", ""))
    if mode == "native":
        # the chooser's own settings and recent files stay in the case's folder
        home = os.path.join(work, c["name"] + ".home")
        if os.path.lexists(home):
            shutil.rmtree(home)
        os.makedirs(home)
        env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                    "XDG_DATA_HOME": os.path.join(home, ".local"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                    "GSETTINGS_BACKEND": "memory", "NO_AT_BRIDGE": "1"})

    xvfb, display = desktop.start_display(os.path.join(work, c["name"] + ".xvfb.log"))
    out_path = os.path.join(work, c["name"] + ".stdout")
    proc = None
    problems = []
    stderr = ""
    try:
        env["DISPLAY"] = display
        if mode == "wine":
            stop_wineserver()
            # Without a window manager nobody draws the windows' title bars;
            # Wine draws them itself when it is told they are undecorated,
            # so that the screenshots show the dialog's title.
            rc, out, err = wine_tool(["reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Decorated",
                                      "/d", "N", "/f"], root, display)
            assert rc == 0, out + err
            if program == "preflight":
                wine_tool(["reg", "delete", "HKLM\\SOFTWARE\\Halcyra", "/reg:32", "/f"], root, display)
                before = wine_record(root, display)
                assert before is None, before
            cmd = ["wine", exe]
            full_env = harness.wine_env(env)
        else:
            cmd = [exe]
            full_env = dict(os.environ)
            full_env.update(env)
        with open(out_path, "wb") as out, open(out_path + ".err", "wb") as err:
            proc = subprocess.Popen(cmd, cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err)

        refused = []
        title = TITLES[program]
        window = desktop.wait_window(display, title, proc)
        for i, step in enumerate(c["steps"]):
            typed = shown(step[1]) if len(step) > 1 else None
            shot = os.path.join(shots, "%s-%s-%d-%s.png" % (mode, c["name"], i, step[0]))
            if mode == "wine":
                wine_step(step, display, window, proc, typed, shot)
            else:
                window = zenity_step(step, display, window, proc, typed, shot, program, refused)
        try:
            proc.wait(harness.HANG_LIMIT)
        except subprocess.TimeoutExpired:
            desktop.screenshot(display, os.path.join(shots, "%s-%s-hung.png" % (mode, c["name"])))
            raise AssertionError("the program did not end after the dialog was worked")

        with open(out_path, "rb") as f:
            stdout = f.read().replace(b"\r\n", b"\n").decode("latin-1")
        with open(out_path + ".err", "rb") as f:
            stderr = f.read().decode("latin-1")
        if mode == "wine" and harness.crashed_under_wine(stderr):
            problems.append("the program crashed under Wine")
        if proc.returncode != 0:
            problems.append("exit code %d, want 0" % proc.returncode)

        folder = ""
        if c.get("repaired"):
            folder = shown(os.path.dirname(c["repaired"])) + sep
        banner = run_unpacker.BANNER if program == "unpacker" else run_preflight.BANNER
        want = banner + c["out"].replace("{folder}", folder).replace("{S}", sep)
        for rel in c["files"]:
            want = want.replace("{%s}" % rel, shown(rel))
        d = harness.diff_text(want, stdout)
        if d:
            problems.append("standard output differs:\n" + d)
        for name in refused:
            said = "%s\nFile not found. Check the name and try again.\n" % name
            if said not in stderr:
                problems.append("the refusal of %s was not said on standard error" % name)

        if program == "unpacker":
            want_tree = dict(files_tree)
            want_tree.update(c["tree"])
            got_tree = harness.list_tree(root)
            d = harness.diff_trees(want_tree, got_tree)
            if d:
                problems.append("the folder differs:\n" + d)
        else:
            problems += check_preflight(c, mode, root, display, shown, folder, log)
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        if mode == "wine":
            stop_wineserver()
        desktop.stop_display(xvfb)

    return harness.report(c["name"], mode, problems, stderr, root)


def check_preflight(c, mode, root, display, shown, folder, log):
    problems = []
    game = c["repaired"]
    if mode == "wine":
        got = wine_record(root, display)
        want = None if game is None else {
            "SourcePath": ("REG_EXPAND_SZ", folder), "Executable": ("REG_EXPAND_SZ", shown(game)),
            "Install Type": ("REG_DWORD", "0x1"), "Swearing Off": ("REG_DWORD", "0x0")}
    else:
        store = setup_runs.read_store(os.path.join(root, "registry", "HKLM.db"))
        got = None if store is None else store.get(setup_runs.GAME_KEY.lower())
        want = None if game is None else {
            "SourcePath": (2, folder.encode("latin-1") + b"\0"),
            "Executable": (2, shown(game).encode("latin-1") + b"\0"),
            "Install Type": (4, b"\1\0\0\0"), "Swearing Off": (4, b"\0\0\0\0")}
    if got != want:
        problems.append("the record afterwards:\n  want %r\n  got  %r" % (want, got))

    where = None if game is None else shown(os.path.dirname(game))
    problems += setup_runs.installer_problems(log, where, mode)
    return problems


if __name__ == "__main__":
    sys.exit(harness.case_main(CASES, run_case, paths=("unpacker", "preflight", "shots")))
