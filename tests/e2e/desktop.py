"""A desktop for the tests that drive the open-file dialog as a person does.

A virtual display (Xvfb) on a free display number, started for one test and
stopped by its process id; xdotool to find a window by its title, give it
the keyboard and type into it; a screenshot of the whole display.  There is
no window manager: a window gets the keyboard by `windowfocus`, not by
`windowactivate`.

Where no display can be started (Xvfb or xdotool missing, or Xvfb failing),
the test ends with SKIP_CODE and says why; CTest reports it as skipped.
"""

import os
import re
import select
import shutil
import subprocess
import sys
import time

SKIP_CODE = 77

# How long a window may take to appear or go.  Nothing is timed: this only
# keeps a broken run from blocking the suite.
WINDOW_LIMIT = 60


def skip(reason):
    sys.stdout.write("SKIPPED: %s\n" % reason)
    sys.stdout.flush()
    sys.exit(SKIP_CODE)


def start_display(log_path, size="1280x1024x24"):
    """Starts Xvfb on a display number that it finds free itself
    (-displayfd) and returns (its process, the display's name ":N"), or
    skips the test."""
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            skip("%s is not installed (tools/install-deps.sh installs it): no display to show the dialog on" % tool)
    r, w = os.pipe()
    log = open(log_path, "wb")
    try:
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", size,
                                 "-nolisten", "tcp", "-noreset"],
                                pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    finally:
        os.close(w)
        log.close()
    number = b""
    deadline = time.time() + WINDOW_LIMIT
    while not number.endswith(b"\n") and time.time() < deadline:
        ready, _, _ = select.select([r], [], [], 1)
        if ready:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
    os.close(r)
    if not number.endswith(b"\n"):
        stop_display(proc)
        with open(log_path, "rb") as f:
            said = f.read().decode("latin-1").splitlines()
        errors = [line[5:] for line in said if line.startswith("(EE) ") and line[5:].strip()]
        reason = (errors or [line for line in said if line.strip()] or ["no reason given"])[0]
        skip("the virtual display (Xvfb) could not be started: %s" % reason)
    return proc, ":" + number.decode().strip()


def stop_display(proc):
    """Stops the Xvfb started by start_display, by its process id."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def xdotool(display, *args, check=True):
    env = dict(os.environ, DISPLAY=display)
    p = subprocess.run(["xdotool"] + [str(a) for a in args], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WINDOW_LIMIT)
    if check and p.returncode != 0:
        raise AssertionError("xdotool %s failed: %s" % (" ".join(map(str, args)), p.stderr.decode()))
    return p.stdout.decode("latin-1")


def windows(display, title=None, pid=None):
    """The visible windows whose title is exactly title, or of process pid."""
    if pid is not None:
        args = ["search", "--all", "--onlyvisible", "--pid", pid, "--name", ".*"]
    else:
        args = ["search", "--onlyvisible", "--name", "^" + re.escape(title) + "$"]
    env = dict(os.environ, DISPLAY=display)
    for _ in range(3):
        p = subprocess.run(["xdotool"] + [str(a) for a in args], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WINDOW_LIMIT)
        if p.returncode == 0 or (p.returncode == 1 and not p.stdout.strip() and not p.stderr.strip()):
            return [int(w) for w in p.stdout.split()]
        time.sleep(0.2)  # a window that went while it was looked at
    raise AssertionError("xdotool %s failed: %s" % (" ".join(map(str, args)), p.stderr.decode()))


def window_pid(display, window):
    out = xdotool(display, "getwindowpid", window, check=False).strip()
    return int(out) if out.isdigit() else None


def process_gone(pid):
    """Whether the process has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def wait_for(what, test, alive=None):
    """Waits until test() gives something true and returns it.  alive, when
    given, is a process that must not end meanwhile."""
    deadline = time.time() + WINDOW_LIMIT
    while time.time() < deadline:
        got = test()
        if got:
            return got
        if alive is not None and alive.poll() is not None:
            raise AssertionError("the program ended (exit code %s) while waiting for %s"
                                 % (alive.returncode, what))
        time.sleep(0.2)
    raise AssertionError("timed out waiting for %s" % what)


def wait_window(display, title, alive=None, not_pid=None):
    """Waits for a visible window titled title (of another process than
    not_pid, when given) and returns its id, once it can take the keyboard."""
    def found():
        for w in windows(display, title):
            pid = window_pid(display, w)
            if pid is not None and pid != not_pid:
                return w
        return None
    w = wait_for("a window titled %r" % title, found, alive)
    time.sleep(0.5)  # mapped is not yet drawn: keys sent at once get lost
    return w


def focus(display, window):
    xdotool(display, "windowfocus", "--sync", window)


def keys(display, window, *names):
    focus(display, window)
    for name in names:
        xdotool(display, "key", "--clearmodifiers", name)
        time.sleep(0.1)


def type_text(display, window, text):
    focus(display, window)
    xdotool(display, "type", "--clearmodifiers", "--delay", 15, text)
    time.sleep(0.3)


def screenshot(display, path):
    """Saves the whole display as a PNG (ImageMagick's import)."""
    if shutil.which("import") is None:
        raise AssertionError("ImageMagick's import is not installed (tools/install-deps.sh installs it)")
    env = dict(os.environ, DISPLAY=display)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["import", "-window", "root", path], env=env, check=True,
                   stdin=subprocess.DEVNULL, timeout=WINDOW_LIMIT)
