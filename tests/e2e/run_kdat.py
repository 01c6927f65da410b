#!/usr/bin/env python3
"""Runs one case of kdat_cases.py against a built kdat.

    run_kdat.py --exe KDAT --doubles UNPACKER --mode native|wine --work DIR --case NAME
    run_kdat.py --mode native|wine --list

The extractor is given as the one "double": the round trips and the table
of broken archives run it beside kdat.  The case gets a fresh folder
DIR/NAME, left there after a failure so that what the programs made can be
looked at.  A case with a step run as another user gets a fresh folder
under the system's temporary folder instead, removed afterwards: the
checkout may lie below a folder closed to others, and the only thing that
user may be denied is what the case denies.
"""

import contextlib
import glob
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import harness
from kdat_cases import CASES, GONE, kdat


def expected_tree(c):
    """What the case's folder must hold at the end: the setup as made (a
    sparse file is left out of the comparison), the archive, and the
    case's tree on top."""
    want = {}
    if c.get("archive") is not None:
        want[c.get("at", "pak0.dat")] = c["archive_bytes"]
    for rel, content in c.get("setup", {}).items():
        if isinstance(content, tuple) and content[0] == "symlink":
            want[rel] = "symlink"
        elif content == ("fifo",):
            want[rel] = "fifo"
        elif isinstance(content, tuple):
            want[os.path.dirname(rel) + "/"] = None  # the file itself is not read back
            continue
        else:
            want[rel] = content if content is not None else None
            if content is None:
                want[rel.rstrip("/") + "/"] = want.pop(rel)
    for rel, content in c.get("tree", {}).items():
        if content == GONE:
            want.pop(rel, None)
        else:
            want[rel] = content
    return harness.with_parents(want)


def run_step(step, exe, unpacker, mode, root, work, name, faults=None):
    """Runs one step; returns (problems, standard error)."""
    prog = unpacker if step.get("prog") == "unpacker" else exe
    if "tool" in step:
        # a program of the system (sha256sum), run natively in either mode
        prog, mode = shutil.which(step["tool"]), "native"
        if prog is None:
            return ["%s is not installed" % step["tool"]], ""
    sep = "\\" if mode == "wine" else "/"
    args = [a.replace("{S}", sep) for a in step["args"]]
    cwd = os.path.join(root, step.get("cwd", ""))
    problems = []
    if "kill_when" in step:
        return run_killed(step, prog, args, cwd, mode, root)
    if "signal_rounds" in step:
        return run_signalled(step, prog, args, cwd, mode, root)
    if "stderr_terminal" in step:
        return run_on_terminal(step, prog, args, cwd)
    if step.get("as_nobody"):
        if os.geteuid() == 0:
            args = ["--reuid=65534", "--regid=65534", "--clear-groups", prog] + args
            prog = shutil.which("setpriv")
    env = dict(step.get("env", {}))
    call_log = os.path.join(work, name + ".calls")
    if "fail_close" in step or "flushed_before_rename" in step or "appear_on_close" in step:
        if faults is None:
            return ["the step needs the fault library, and none was given (--doubles)"], ""
        # the library is built without sanitizers; they need not come first
        env.update({"LD_PRELOAD": faults, "ASAN_OPTIONS": "verify_asan_link_order=0"})
        if "fail_close" in step:
            env["LUMIVANE_FAIL_CLOSE"] = step["fail_close"]
        if "appear_on_close" in step:
            glob_, made = step["appear_on_close"]
            env["LUMIVANE_APPEAR_ON_CLOSE"] = glob_ + ":" + os.path.join(root, made)
        if os.path.exists(call_log):
            os.remove(call_log)
        env["LUMIVANE_CALL_LOG"] = call_log
    stdin_data = step.get("stdin")  # bytes given in the case
    if "stdin_from" in step:
        with open(os.path.join(root, step["stdin_from"]), "rb") as f:
            stdin_data = f.read()
    rc, out, err = harness.run(mode, prog, args, cwd, out_path=os.path.join(work, name + ".stdout"),
                               stdin_data=stdin_data, terminal=step.get("stdout_terminal", False),
                               file_size_limit=step.get("file_size_limit"),
                               one_core=step.get("one_core", False), env=env,
                               open_files_limit=step.get("open_files_limit"),
                               stdout_full=step.get("stdout_full", False), raw=True)
    if isinstance(out, str):  # read from a terminal
        out = out.encode("latin-1")
    if "out_bytes" in step and out != step["out_bytes"]:
        problems.append("standard output of %s is not the bytes wanted:\n%s"
                        % (" ".join(step["args"]), bytes_differ(step["out_bytes"], out)))
    if "stdout_to" in step:
        with open(os.path.join(root, step["stdout_to"]), "wb") as f:
            f.write(out)
    # the rest reads it as text, line ends as Linux has them
    out = (out.replace(b"\r\n", b"\n") if mode == "wine" else out).decode("latin-1")
    if step.get("flushed_before_rename"):
        problems += check_flushed_before_rename(call_log)
    if "fail_close" in step:
        problems += check_closed_once(call_log, step.get("ahead_closes_fail", False))
    err = err.replace("\r\n", "\n")
    if "\r" in err:
        problems.append("%s: a progress line on a standard error that is no terminal:\n%r"
                        % (" ".join(step["args"]), err))
    want_rc = step.get("rc", 0)
    if rc != want_rc:
        problems.append("%s: exit code %d, want %d" % (" ".join(step["args"]), rc, want_rc))
    if "out" in step:
        d = harness.diff_text("".join(l.replace("{S}", sep) + "\n" for l in step["out"]), out)
        if d:
            problems.append("standard output of %s differs:\n%s" % (" ".join(step["args"]), d))
    for piece in step.get("out_has", []):
        if piece.replace("{S}", sep) not in out:
            problems.append("standard output of %s lacks %r:\n%s" % (" ".join(step["args"]), piece, out))
    for piece in step.get("err_has", []):
        if piece.replace("{S}", sep) not in err:
            problems.append("standard error of %s lacks %r" % (" ".join(step["args"]), piece))
    for piece in step.get("err_once", []):
        n = err.count(piece.replace("{S}", sep))
        if n != 1:
            problems.append("standard error of %s holds %r %d times, not once:\n%s"
                            % (" ".join(step["args"]), piece, n, err))
    if step.get("err_no_repeat"):
        lines = err.splitlines()
        twice = sorted(set(l for l in lines if lines.count(l) > 1))
        if twice:
            problems.append("standard error of %s says more than once:\n%s" % (" ".join(step["args"]), "\n".join(twice)))
    for piece in step.get("err_lacks", []):
        if piece.replace("{S}", sep) in err:
            problems.append("standard error of %s holds %r:\n%s" % (" ".join(step["args"]), piece, err))
    if step.get("err_empty") and err.strip():
        problems.append("standard error of %s should be empty" % " ".join(step["args"]))
    if "json_names" in step:
        problems += check_json_names(out, step["json_names"])
    if "json_equals" in step:
        import json
        try:
            doc = json.loads(out.encode("latin-1").decode("utf-8"))

            def native(v):
                if isinstance(v, str):
                    return v.replace("{S}", sep)
                if isinstance(v, list):
                    return [native(x) for x in v]
                if isinstance(v, dict):
                    return {k: native(x) for k, x in v.items()}
                return v
            if doc != native(step["json_equals"]):
                problems.append("the document of %s is\n%r\nwant\n%r" % (" ".join(step["args"]), doc,
                                                                       native(step["json_equals"])))
        except (UnicodeDecodeError, ValueError) as e:
            problems.append("standard output of %s is no strict UTF-8 JSON document: %s" % (" ".join(step["args"]), e))
    if "unpacker_error" in step:
        said = "ERROR : " in out
        if said != step["unpacker_error"]:
            problems.append("unpacker %s an error, kdat test says %s:\n%s"
                            % ("printed" if said else "printed no", "damaged" if step["unpacker_error"]
                               else "sound", out))
    return problems, err


def bytes_differ(want, got):
    """Where two byte strings part, readably."""
    at = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b), min(len(want), len(got)))
    return ("%d bytes wanted, %d written; they part at byte %d: want %r, got %r"
            % (len(want), len(got), at, want[max(0, at - 8):at + 16], got[max(0, at - 8):at + 16]))


def check_archive_ranges(path, want):
    """The archive at path against the one wanted, range by range: the
    header, then each entry's record and its data region (as the wanted
    archive's directory places them), so that a failure names the entry
    and the part of it that differs."""
    import struct
    with open(path, "rb") as f:
        got = f.read()
    if got == want:
        return []
    problems = []
    if got[:16] != want[:16]:
        problems.append("the header differs: want %s, got %s" % (want[:16].hex(), got[:16].hex()))
    _, want_dir, want_len, _ = struct.unpack_from("<4sIII", want)
    _, got_dir, got_len, _ = struct.unpack_from("<4sIII", got) if len(got) >= 16 else (0, 0, 0, 0)
    for i in range(want_len // 144):
        w = want[want_dir + 144 * i:want_dir + 144 * (i + 1)]
        g = got[got_dir + 144 * i:got_dir + 144 * (i + 1)]
        name = w[:128].split(b"\0")[0].decode("latin-1")
        for part, a, b in (("name field", 0, 128), ("offset, size, packed size and unused field", 128, 144)):
            if w[a:b] != g[a:b]:
                problems.append("entry #%d %s: its %s differs: want %s, got %s"
                                % (i, name, part, w[a:b].hex(), g[a:b].hex()))
        at, size, packed = struct.unpack_from("<III", w, 128)
        got_at = struct.unpack_from("<I", g, 128)[0] if len(g) == 144 else 0
        length = packed or size
        if want[at:at + length] != got[got_at:got_at + length]:
            problems.append("entry #%d %s: its %d bytes of data differ: %s"
                            % (i, name, length, bytes_differ(want[at:at + length], got[got_at:got_at + length])))
    if len(got) != len(want):
        problems.append("the archive is %d bytes, want %d" % (len(got), len(want)))
    return problems or ["the archive differs, though no range does"]


def check_flushed_before_rename(call_log):
    """The new file must have been put on disk (fsync or fdatasync of it)
    before it was renamed over the archive."""
    try:
        with open(call_log) as f:
            calls = [line.rstrip("\n").split(" ") for line in f]
    except FileNotFoundError:
        return ["no call was recorded (was the fault library loaded?)"]
    renames = [(i, c[1]) for i, c in enumerate(calls) if c[0] == "rename"]
    if not renames:
        return ["the new file was never renamed: %r" % calls]
    problems = []
    for i, moved in renames:
        if not any(c[0] in ("fsync", "fdatasync") and c[1] == moved for c in calls[:i]):
            problems.append("%s was renamed before its data were put on disk: %r" % (moved, calls))
    return problems


def check_closed_once(call_log, ahead_closes_fail):
    """No descriptor whose close failed may be closed again: by then its
    number may be another file's.  ahead_closes_fail: a file written ahead
    (made without a name) must have been among those whose close failed,
    or the step did not test what it is for."""
    try:
        with open(call_log) as f:
            calls = [line.rstrip("\n").split(" ", 1) for line in f]
    except FileNotFoundError:
        calls = []
    problems = ["descriptor %s was closed again after its close failed" % c[1]
                for c in calls if c[0] == "close-again"]
    if ahead_closes_fail and not any(c[0] == "close-failed" and c[1].endswith(" (deleted)") for c in calls):
        problems.append("no close of a file written ahead was made to fail: %r" % calls)
    return problems


def check_json_names(out, names):
    """The listing must be strict UTF-8 and valid JSON, and give each entry's
    name (bytes, here as Latin-1 text) exactly in name_hex, and readably in
    name: as it is when it is valid UTF-8, else each byte as Latin-1."""
    import json
    try:
        doc = json.loads(out.encode("latin-1").decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        return ["the listing is no strict UTF-8 JSON document: %s" % e]
    got = [(bytes.fromhex(e["name_hex"]), e["name"]) for e in doc["entries"]]
    problems = []
    for (raw, text), name in zip(got, names):
        want = name.encode("latin-1")
        try:
            readable = want.decode("utf-8")
        except UnicodeDecodeError:
            readable = name
        if raw != want or text != readable:
            problems.append("entry %r: name_hex %s and name %r, want %s and %r"
                            % (name, raw.hex(), text, want.hex(), readable))
    if len(got) != len(names):
        problems.append("%d entries listed, want %d" % (len(got), len(names)))
    return problems


def run_on_terminal(step, prog, args, cwd):
    """Runs kdat (Linux) with its standard error on a pseudo-terminal and
    checks the progress line: shown and then wiped, or never shown."""
    import pty
    import select
    master, slave = pty.openpty()
    proc = subprocess.Popen([prog] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=slave, env=dict(os.environ, **step.get("env", {})))
    os.close(slave)
    chunks = []
    while True:
        ready, _, _ = select.select([master], [], [], harness.HANG_LIMIT)
        if not ready:
            proc.kill()
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    rc = proc.wait(timeout=harness.HANG_LIMIT)
    err = b"".join(chunks).decode("latin-1")
    problems = []
    if rc != step.get("rc", 0):
        problems.append("%s on a terminal: exit code %d" % (" ".join(step["args"]), rc))
    shown = "\r" + step["stderr_terminal"] in err if step["stderr_terminal"] else "\r" in err
    if shown != bool(step["stderr_terminal"]):
        problems.append("%s on a terminal: the progress line %s:\n%r"
                        % (" ".join(step["args"]), "is missing" if step["stderr_terminal"]
                           else "is shown", err[-400:]))
    elif shown and not err.endswith("\r"):
        problems.append("%s on a terminal: the progress line is not wiped at the end:\n%r"
                        % (" ".join(step["args"]), err[-200:]))
    return problems, err


# What a run ended by the console's Ctrl-C returns under Wine: the low byte
# of STATUS_CONTROL_C_EXIT (0xC000013A), as Windows reports it.
CTRL_C_STATUS = 0xC000013A & 0xFF


def run_killed(step, prog, args, cwd, mode, root):
    """Starts kdat, waits until its new file exists beside the archive and
    ends it: on Linux with SIGTERM, checking that it ended by it; under
    Wine with SIGINT, which Wine hands to the program as the console's
    Ctrl-C, checking that it ended as Ctrl-C ends a program."""
    if mode == "wine":
        cmd, env, sig, want = ["wine", prog] + args, harness.wine_env(), signal.SIGINT, CTRL_C_STATUS
    else:
        cmd, env, sig, want = [prog] + args, None, signal.SIGTERM, -signal.SIGTERM
    # standard error to a file: Wine's helper processes would hold a pipe open
    with tempfile.TemporaryFile() as err_file, tempfile.TemporaryFile() as out_file:
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out_file, stderr=err_file)
        patterns = step["kill_when"] if isinstance(step["kill_when"], list) else [step["kill_when"]]

        def found():
            """The files of kill_when that exist: a glob, or "unnamed:DIR",
            a file the process holds open that has no name (yet) in DIR or
            beneath it (Linux: its descriptor reads "... (deleted)")."""
            seen = []
            for pattern in patterns:
                if pattern.startswith("unnamed:"):
                    under = os.path.join(root, pattern[len("unnamed:"):]) + os.sep
                    for fd in glob.glob("/proc/%d/fd/*" % proc.pid):
                        try:
                            target = os.readlink(fd)
                        except OSError:
                            continue
                        if target.startswith(under) and target.endswith(" (deleted)"):
                            seen.append(target[:-len(" (deleted)")])
                else:
                    seen += glob.glob(os.path.join(root, pattern))
            return seen

        deadline = time.time() + harness.HANG_LIMIT
        while not found() and proc.poll() is None and time.time() < deadline:
            time.sleep(0.005)
        seen = found()
        temp_mode = None
        if seen:
            try:
                temp_mode = os.stat(seen[0]).st_mode & 0o7777
            except FileNotFoundError:
                pass
        proc.send_signal(sig)
        proc.wait(timeout=harness.HANG_LIMIT)
        # Wine's server removes the files marked to go with their handles a
        # moment after the process is gone
        deadline = time.time() + (5 if mode == "wine" else 0)
        while any(glob.glob(os.path.join(root, p)) for p in patterns if not p.startswith("unnamed:")) \
                and time.time() < deadline:
            time.sleep(0.05)
        err_file.seek(0)
        err = err_file.read().decode("latin-1")
        out_file.seek(0)
        out = out_file.read().decode("latin-1")
    problems = []
    for piece in step.get("err_has", []):
        if piece.replace("{S}", "\\" if mode == "wine" else "/") not in err.replace("\r\n", "\n"):
            problems.append("standard error of the interrupted run lacks %r:\n%s" % (piece, err))
    if "names_files_in" in step:
        # every file the run left must be named by the lines that reached
        # standard output (a file, here) before it ended
        folder = os.path.join(root, step["names_files_in"])
        files = [os.path.relpath(os.path.join(d, f), folder) for d, _, fs in os.walk(folder) for f in fs]
        if not files:
            problems.append("the run left no file in %s to check its lines against" % step["names_files_in"])
        unnamed = [f for f in files if f.replace("/", "\\" if mode == "wine" else "/") not in out]
        if unnamed:
            problems.append("%d of the %d files left are named by no line that reached standard output, "
                            "e.g. %s" % (len(unnamed), len(files), sorted(unnamed)[0]))
    if "within_note" in step:
        # the files left are those of the first N entries, whole, N from
        # the note "interrupted after N of ..."; nothing of a later one
        found = re.search(r"interrupted after ([0-9,]+) of", err)
        within, entries = step["within_note"]
        if found is None:
            problems.append("standard error has no note of the interruption:\n" + err[-400:])
        else:
            done = int(found.group(1).replace(",", ""))
            folder = os.path.join(root, within)
            first = harness.with_parents({e["name"].replace("\\", "/"): kdat.entry_contents(e)
                                          for e in entries[:done]})
            got = harness.list_tree(folder)
            # the folders of the entry at hand may stand, empty, where the
            # signal came between their making and its file (one processor:
            # nothing is held then, as one core has always done)
            if done < len(entries):
                at_hand = entries[done]["name"].replace("\\", "/").split("/")[:-1]
                for n in range(1, len(at_hand) + 1):
                    level = "/".join(at_hand[:n]) + "/"
                    if level in got and level not in first:
                        first[level] = got[level]
            d = harness.diff_trees(first, got)
            if d:
                problems.append("after %d entries, the output folder differs:\n%s" % (done, d[:2000]))
    if mode == "wine" and step.get("alone_by_default") and len(os.sched_getaffinity(0)) == 1:
        # with one processor nothing is named out of turn and the program
        # leaves Ctrl-C to the system's handling, which under Wine ends it
        # with 0 (Windows' own ends it as by Ctrl-C)
        want = 0
    if not seen:
        problems.append("no file %s appeared before the run ended (exit code %s)"
                        % (step["kill_when"], proc.returncode))
    elif proc.returncode != want:
        problems.append("the run ended with %s, not as ended by %s (%s)" % (proc.returncode, sig.name, want))
    if mode == "wine" and harness.crashed_under_wine(err):
        problems.append("the program crashed under Wine:\n" + err)
    if mode != "wine" and "temp_mode" in step and temp_mode is not None and temp_mode != step["temp_mode"]:
        problems.append("the new file was made with mode %s, want %s"
                        % (oct(temp_mode), oct(step["temp_mode"])))
    return problems, err


INTERRUPTIONS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
MIN_ROUNDS = 5


def run_signalled(step, prog, args, cwd, mode, root):
    """Runs kdat once to its end, timing it, then up to signal_rounds times
    more, as many as start within signal_seconds (at least MIN_ROUNDS),
    each ended at a moment drawn (seeded by the round) from the length of
    the shortest whole run so far: on Linux by SIGINT, SIGTERM or SIGHUP in
    turn, under Wine by SIGINT, the console's Ctrl-C, once the program has
    made its first temporary file.  After every run the folder watched may
    hold only the files of "whole", each with one of the contents given: a
    temporary file left behind, or a file cut short, is a problem of that
    round.  A round that ended before its signal
    counts, but at least half of them must have been interrupted, or the
    moments drawn did not fall inside the runs."""
    if mode == "wine":
        cmd, env, signals = ["wine", prog] + args, harness.wine_env(), [signal.SIGINT]
    else:
        cmd, env, signals = [prog] + args, None, INTERRUPTIONS
    whole = {rel: want if isinstance(want, list) else [want] for rel, want in step["whole"].items()}
    watched = os.path.join(root, step["watch"])

    def left_wrong():
        wrong = []
        for rel, content in harness.list_tree(watched).items():
            path = os.path.join(step["watch"], rel)
            if content is None:
                continue
            if path not in whole:
                wrong.append("%s is left" % path)
            elif content not in whole[path]:
                wrong.append("%s is left with %d bytes that are none of its contents" % (path, len(content)))
        return wrong

    def left_wrong_at_end():
        # Under Wine the server closes a dead process's handles, and with
        # them removes the files marked to go, a moment after the process
        # is gone: what is wrong must stay wrong for a while.
        deadline = time.monotonic() + (5 if mode == "wine" else 0)
        while True:
            try:
                wrong = left_wrong()
            except FileNotFoundError:  # one went while it was read
                wrong = ["a file went while the folder was read"]
            if not wrong or time.monotonic() >= deadline:
                return wrong
            time.sleep(0.05)

    def start():
        # standard error to a file: Wine's helper processes would hold a pipe open
        err = tempfile.TemporaryFile()
        return subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=err), err

    def finish(proc, err):
        try:
            proc.wait(timeout=harness.HANG_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            problems.append("%s did not end within %d s" % (" ".join(args), harness.HANG_LIMIT))
        err.seek(0)
        text = err.read().decode("latin-1")
        err.close()
        return text

    problems = []
    began = time.monotonic()
    first, err = start()
    first_err = finish(first, err)
    length = time.monotonic() - began
    if first.returncode != 0:
        problems.append("%s: exit code %d" % (" ".join(args), first.returncode))
    problems += ["after the uninterrupted run: " + w for w in left_wrong_at_end()]
    interrupted, bad_rounds, errs = 0, 0, [first_err]
    wine_died = 0  # rounds where Wine's own process died by SIGSEGV as it ended the program
    rounds, until = 0, time.monotonic() + step["signal_seconds"]
    for r in range(step["signal_rounds"]):
        if time.monotonic() > until:
            break
        rounds += 1
        sig = signals[r % len(signals)]
        began = time.monotonic()
        proc, err = start()
        moment = random.Random(r).uniform(0, length)
        if mode == "wine":
            # Wine takes SIGINT for the console's Ctrl-C only once it has
            # started the program: before that the signal is Wine's own
            # end.  The signal waits for the program's first file.
            temps = os.path.join(watched, "**", ".*.tmp")
            while not glob.glob(temps, recursive=True) and proc.poll() is None and \
                    time.monotonic() < began + harness.HANG_LIMIT:
                time.sleep(0.002)
            moment -= time.monotonic() - began
        time.sleep(max(0, moment))
        if proc.poll() is None:
            proc.send_signal(sig)
        err = finish(proc, err)
        if proc.returncode == 0:
            # a busy machine may have made the first run slow
            length = min(length, time.monotonic() - began)
        wrong = left_wrong_at_end()
        if proc.returncode == (CTRL_C_STATUS if mode == "wine" else -sig):
            interrupted += 1
        elif mode == "wine" and proc.returncode == -signal.SIGSEGV and not harness.crashed_under_wine(err):
            # Wine's loader, not the program (whose crash Wine would report),
            # now and then dies as the console's Ctrl-C ends the program; what
            # the run left is still checked below
            wine_died += 1
        elif proc.returncode != 0:
            wrong.append("the run ended with %s, neither by %s nor whole" % (proc.returncode, sig.name))
        if mode == "wine" and harness.crashed_under_wine(err):
            wrong.append("the program crashed under Wine")
        if wrong:
            bad_rounds += 1
            errs.append(err)
            problems += ["round %d (%s): %s" % (r, sig.name, w) for w in wrong[:5]]
            # the next round starts from what a whole run leaves
            finish(*start())
            for rel in [w.split(" ", 1)[0] for w in left_wrong_at_end()]:
                if os.path.isfile(os.path.join(root, rel)):
                    os.remove(os.path.join(root, rel))
    if bad_rounds:
        problems.append("%d of %d rounds left a wrong folder (%d interrupted)"
                        % (bad_rounds, rounds, interrupted))
    if wine_died > 2:
        problems.append("Wine itself died in %d of %d rounds" % (wine_died, rounds))
    if rounds < MIN_ROUNDS:
        problems.append("only %d rounds in %d seconds: runs of %.1f s are too slow for the case"
                        % (rounds, step["signal_seconds"], length))
    elif interrupted < rounds // 2:
        problems.append("only %d of %d rounds were interrupted: the runs ended before their signals"
                        % (interrupted, rounds))
    return problems, "".join(errs)


def reachable_by_others(path):
    """Whether a user other than the owner can go through every folder down
    to path."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def folder_for_others():
    """A fresh folder, open to others, under the first temporary folder that
    others can reach (TMPDIR may point below a closed one); the caller
    removes it."""
    for base in (tempfile.gettempdir(), "/tmp"):
        if os.path.isdir(base) and reachable_by_others(base):
            folder = tempfile.mkdtemp(prefix="lumivane-kdat-", dir=base)
            os.chmod(folder, 0o755)
            return folder
    raise SystemExit("no temporary folder that another user can reach: %s, /tmp"
                     % tempfile.gettempdir())


def run_case(c, exe, doubles, mode, work):
    if any(step.get("as_nobody") for step in c["steps"]):
        outside = folder_for_others()
        try:
            return run_case_in(c, exe, doubles, mode, work, os.path.realpath(os.path.join(outside, c["name"])))
        finally:
            shutil.rmtree(outside, ignore_errors=True)
    return run_case_in(c, exe, doubles, mode, work, os.path.realpath(os.path.join(work, c["name"])))


def run_case_in(c, exe, doubles, mode, work, root):
    harness.unmount_beneath(root)
    if os.path.lexists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    os.chmod(root, 0o777)

    def make_files():
        if c.get("archive") is not None:
            at = os.path.join(root, c.get("at", "pak0.dat"))
            os.makedirs(os.path.dirname(at), exist_ok=True)
            with open(at, "wb") as f:
                f.write(c["archive_bytes"])
        harness.make_setup(root, c.get("setup", {}))

    with contextlib.ExitStack() as stack:
        if "small_disk" in c:
            # the case's folder is a disk of its own with that much room left
            stack.enter_context(harness.SmallDisk(root, c["small_disk"], before_fill=make_files))
        else:
            make_files()
        problems, errs = run_made_case(c, exe, doubles, mode, work, root)
    return harness.report(c["name"], mode, problems, "".join(errs), root)


def run_made_case(c, exe, doubles, mode, work, root):
    for rel, (uid, gid) in c.get("chown", {}).items():
        if os.geteuid() != 0:
            raise harness.Skip("giving a file to another user needs root")
        os.chown(os.path.join(root, rel), uid, gid)
    for rel, mode_bits in c.get("chmod", {}).items():
        os.chmod(os.path.join(root, rel), mode_bits)
    unpacker = doubles[0] if doubles else None

    problems, errs = [], []
    for step in c["steps"]:
        if step.get("prog") == "unpacker" and unpacker is None:
            problems.append("the case runs unpacker, and none was given (--doubles)")
            break
        p, err = run_step(step, exe, unpacker, mode, root, work, c["name"],
                          faults=doubles[1] if len(doubles) > 1 else None)
        problems += p
        errs.append(err)
    for rel, want in c.get("archive_ranges", {}).items():
        problems += check_archive_ranges(os.path.join(root, rel), want)
    for rel, want in c.get("stat_after", {}).items():
        st = os.lstat(os.path.join(root, rel))
        got = (st.st_mode & 0o7777, st.st_uid, st.st_gid)
        for what, w, g in zip(("mode", "owner", "group"), want, got):
            if w is not None and w != g:
                problems.append("%s of %s is %s, want %s" % (what, rel, oct(g) if what == "mode" else g,
                                                             oct(w) if what == "mode" else w))
    for rel, mode_bits in c.get("chmod", {}).items():
        path = os.path.join(root, rel)
        os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
    for rel, content in c.get("setup", {}).items():
        if isinstance(content, tuple) and content[0] == "sparse":
            os.remove(os.path.join(root, rel))  # not read back: gigabytes of nothing
    got = harness.list_tree(root, skip=[harness.SmallDisk.FILLER])
    want = expected_tree(c)
    for prefix in c.get("ignore", []):
        got = {k: v for k, v in got.items() if not k.startswith(prefix)}
        want = {k: v for k, v in want.items() if not k.startswith(prefix)}
    d = harness.diff_trees(want, got)
    if d:
        problems.append("the folder differs:\n" + d)
    return problems, errs


if __name__ == "__main__":
    sys.exit(harness.case_main(CASES, run_case))
