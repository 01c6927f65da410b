#!/usr/bin/env python3
"""Runs one case of browser_cases.py: kdatview.exe under Wine on a virtual
display of the case's own, its window read by read_controls.exe.

    run_browser.py --mode wine --exe KDATVIEW --doubles READ_CONTROLS --work DIR
                   --shots DIR --case NAME
    run_browser.py --mode wine --list

Wine's desktop keeps the display of the wineserver's first program, so the
case stops the prefix's wineserver, starts it afresh on its own display and
stops it again at the end (the dialog tests' prefix, WINEPREFIX).  The
case's folder is left behind after a failure, with a screenshot.
"""

import os
import shutil
import struct
import subprocess
import sys
import time

import desktop
import harness
import sample
from browser_cases import CASES

PRODUCT = "Lumivane Archive Browser"
HEADER = struct.Struct("<4sIII")
ENTRY = struct.Struct("<128sIIII")


# ---- what the window must show, from the archive's bytes --------------------

def read_directory(path):
    """The archive's entries as (name, size, packed size) from its own bytes."""
    with open(path, "rb") as f:
        data = f.read()
    magic, offset, length, _ = HEADER.unpack_from(data)
    assert magic == b"KDAT", "the case's archive is no KDAT archive"
    entries = []
    for k in range(length // ENTRY.size):
        raw, _, size, packed, _ = ENTRY.unpack_from(data, offset + k * ENTRY.size)
        entries.append((raw.split(b"\0")[0].decode("latin-1"), size, packed))
    return entries


def levels(name):
    return [level for level in name.split("\\") if level]


def ratio(size, packed):
    if size == 0:
        return "-"
    return "%.0f%%" % max(0.0, 100.0 * (1.0 - packed / size))


def row(name, size, packed, method):
    return [name, "{:,}".format(size), "{:,}".format(packed), ratio(size, packed), method]


def expected_view(entries, top):
    """{folder path: its rows, in the list's order} and the status line."""
    folders = {(): {"spelling": [top], "subfolders": [], "files": [], "size": 0, "packed": 0}}
    for name, size, packed in entries:
        taken = packed or size
        parts = levels(name)
        key = ()
        spelt = [top]
        for level in parts[:-1]:
            folders[key]["size"] += size
            folders[key]["packed"] += taken
            child = key + (level.lower(),)
            if child not in folders:
                folders[child] = {"spelling": spelt + [level], "subfolders": [], "files": [],
                                  "size": 0, "packed": 0}
                folders[key]["subfolders"].append(child)
            spelt = folders[child]["spelling"]
            key = child
        folders[key]["size"] += size
        folders[key]["packed"] += taken
        folders[key]["files"].append(row(parts[-1], size, taken, "compressed" if packed else "stored"))
    view = {}
    for key, f in folders.items():
        subs = sorted((folders[s] for s in f["subfolders"]), key=lambda s: s["spelling"][-1].lower())
        rows = [row(s["spelling"][-1], s["size"], s["packed"], "folder") for s in subs]
        rows += sorted(f["files"], key=lambda r: r[0].lower())
        view["\\".join(f["spelling"])] = rows
    n = len(entries)
    status = ["%s %s, %s bytes, %s packed" % ("{:,}".format(n), "entry" if n == 1 else "entries",
                                              "{:,}".format(folders[()]["size"]),
                                              "{:,}".format(folders[()]["packed"])), ""]
    return view, status


def parse_dump(text):
    """read_controls.exe's lines as (title, {folder: rows}, status)."""
    title, view, status, folder = None, {}, None, None
    for line in text.replace("\r\n", "\n").splitlines():
        fields = line.split("\t")
        if fields[0] == "title":
            title = fields[1]
        elif fields[0] == "folder":
            folder = fields[1]
            if folder in view:
                raise AssertionError("the tree shows the folder %s twice" % folder)
            view[folder] = []
        elif fields[0] == "row":
            view[folder].append(fields[1:])
        elif fields[0] == "status":
            status = fields[1:]
    return title, view, status


# ---- the display and the program ---------------------------------------------

def wine(args, cwd, display, out_path):
    return harness.run("wine", args[0], args[1:], cwd, env={"DISPLAY": display}, out_path=out_path)


def stop_wineserver():
    subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=harness.HANG_LIMIT)


def read_window(reader, title, root, display):
    dump = os.path.join(root, "controls.txt")
    rc, out, err = wine([reader, title, harness.windows_path(dump)], root, display,
                        os.path.join(root, "reader.out"))
    if rc != 0:
        raise AssertionError("read_controls.exe: exit code %d\n%s%s" % (rc, out, err))
    with open(dump, "rb") as f:
        return parse_dump(f.read().decode("latin-1"))


def extract_by_keyboard(c, reader, kdat, title, root, here, archive_name, display, window, proc):
    """Extracts through the keys alone (Ctrl+E, or the case's keys that
    select, then Ctrl+Shift+E;
    the archive's folder typed into the folder dialog, then Enter), waits
    for the status bar to say it is done, and compares the archive's folder
    with what kdat.exe extract makes of the archive."""
    if c["extract"] == "selection":
        desktop.keys(display, window, *(c["select_keys"] + ["ctrl+shift+e"]))
    else:
        desktop.keys(display, window, "ctrl+e")
    pid = desktop.window_pid(display, window)
    dialog = desktop.wait_for("the folder dialog", lambda: [w for w in desktop.windows(display, pid=pid)
                                                           if w != window], proc)[0]
    time.sleep(0.5)
    # the folder's full path typed into its name box: Wine's dialog does
    # not open on the folder asked for
    desktop.type_text(display, dialog, harness.windows_path(here))
    desktop.keys(display, dialog, "Return")
    if c.get("cancel"):
        return cancel_extraction(c, reader, title, root, here, archive_name, display, window, proc)
    said = desktop.wait_for("the end of the extraction on the status bar", lambda: [
        s for s in [read_window(reader, title, root, display)[2]] if s and s[1].startswith(("Extracted", "Extraction"))],
        proc)[0]
    problems = []
    want_text = "Extracted into " + harness.windows_path(here)
    if said[1] != want_text:
        problems.append("the status bar says %r, want %r" % (said[1], want_text))
    want_dir = os.path.join(root, "by-kdat")
    rc, out, err = harness.run("wine", kdat, ["extract", harness.windows_path(os.path.join(here, archive_name))]
                               + c.get("patterns", []) + ["-C", harness.windows_path(want_dir)], root,
                               out_path=os.path.join(root, "kdat.out"))
    if rc != 0:
        problems.append("kdat.exe extract: exit code %d\n%s%s" % (rc, out, err))
    got = {p: v for p, v in harness.list_tree(here).items() if p != archive_name}
    d = harness.diff_trees(harness.list_tree(want_dir), got)
    if d:
        problems.append("the browser's extraction differs from kdat extract's:\n" + d)
    return problems


def read_progress(reader, title, root, display):
    """The progress bar as (position, top of its range), or None while it
    is hidden, and the status bar's parts."""
    path = os.path.join(root, "progress.txt")
    rc, out, err = wine([reader, title, "--progress", harness.windows_path(path)], root, display,
                        os.path.join(root, "progress.out"))
    if rc != 0:
        raise AssertionError("read_controls.exe --progress: exit code %d\n%s%s" % (rc, out, err))
    with open(path, "rb") as f:
        lines = [line.split("\t") for line in f.read().decode("latin-1").replace("\r\n", "\n").splitlines()]
    bar = None if lines[0][1] == "hidden" else (int(lines[0][1]), int(lines[0][2]))
    return bar, lines[1][1:]


def cancel_extraction(c, reader, title, root, here, archive_name, display, window, proc):
    """Waits for the progress bar to move, presses Esc, waits for the
    status bar to say the extraction was cancelled, and checks the folder
    against the archive: the first N entries' files, whole, and nothing
    else."""
    problems = []
    bar, status = desktop.wait_for("the progress bar to move", lambda: [
        got for got in [read_progress(reader, title, root, display)] if got[0] and got[0][0] > 0], proc)[0]
    if not bar[0] < bar[1]:
        problems.append("the progress bar stands at %d of %d before the end" % bar)
    if " of " not in status[0]:
        problems.append("while extracting the status bar says %r, without how far it is" % status[0])
    desktop.keys(display, window, "Escape")
    said = desktop.wait_for("the end of the extraction on the status bar", lambda: [
        s for s in [read_progress(reader, title, root, display)] if s[0] is None and
        s[1][1].startswith(("Extracted", "Extraction"))], proc)[0][1]
    entries = c["archive"]["entries"]
    head = "Extraction into %s cancelled after " % harness.windows_path(here)
    tail = " of {:,} entries".format(len(entries))
    if not (said[1].startswith(head) and said[1].endswith(tail)):
        problems.append("the status bar says %r, want %r" % (said[1], head + "N" + tail))
        return problems
    done = int(said[1][len(head):-len(tail)].replace(",", ""))
    if not 0 < done < len(entries):
        problems.append("cancelled after %d of %d entries" % (done, len(entries)))
    want = {}
    for e in entries[:done]:
        parts = e["name"].split("\\")
        for k in range(1, len(parts)):
            want["/".join(parts[:k]) + "/"] = None
        want["/".join(parts)] = harness.kdat.entry_contents(e)
    got = {p: v for p, v in harness.list_tree(here).items() if p != archive_name}
    d = harness.diff_trees(want, got)
    if d:
        problems.append("the cancelled extraction left another tree than the first %d entries:\n%s" % (done, d))
    return problems


def prefix_path(windows):
    """The Linux path of a path of the prefix's drive C: or of Z:."""
    drive, rest = windows[:2].upper(), windows[3:].split("\\")
    at = os.path.join(os.environ["WINEPREFIX"], "drive_c") if drive == "C:" else "/"
    for level in rest:
        found = [n for n in os.listdir(at) if n.lower() == level.lower()] if os.path.isdir(at) else []
        at = os.path.join(at, found[0] if found else level)
    return at


OPENER_CLASS = "HKLM\\Software\\Classes\\Lumivane.TestOpener"


def open_entry(c, reader, opener, root, display, window, proc):
    """Chooses and opens a line with the case's keys, and checks what the
    opener was started on, or the message where no program has the type."""
    o = c["open"]
    log = os.path.join(root, "opener.log")
    problems = []
    if "type" in o:
        for args in (["HKLM\\Software\\Classes\\" + o["type"], "/ve", "/d", "Lumivane.TestOpener"],
                     [OPENER_CLASS + "\\shell\\open\\command", "/ve", "/d",
                      '"%s" "%%1"' % harness.windows_path(opener)]):
            rc, out, err = wine(["reg", "add"] + args + ["/f"], root, display, os.path.join(root, "reg.out"))
            assert rc == 0, out + err
    try:
        for key in o["keys"]:
            if key.startswith("*"):
                desktop.type_text(display, window, key)
            else:
                desktop.keys(display, window, key)
        if "message_has" in o:
            said = message_box(reader, root, display, proc)
            for piece in o["message_has"]:
                if piece not in said:
                    problems.append("the message box says %r, without %r" % (said, piece))
            return problems
        lines = desktop.wait_for("the opener's log", lambda: os.path.exists(log) and [
            line for line in open(log, "rb").read().decode("latin-1").splitlines() if line.startswith("end")], proc)
        args = [line.split(" ", 2)[2] for line in open(log, "rb").read().decode("latin-1").splitlines()
                if line.startswith("arg 1 ")]
        if len(args) != 1:
            return problems + ["the opener was started with %r" % args]
        opened = args[0]
        leaf = o["want"].split("\\")[-1]
        if opened.split("\\")[-1] != leaf:
            problems.append("the opener was given %r, not a file named %r" % (opened, leaf))
        if "\\kdatview-" not in opened or not opened.upper().startswith("C:\\"):
            problems.append("the opener was given %r, not a copy in the temporary folder" % opened)
        entry = [e for e in c["archive"]["entries"] if e["name"] == o["want"]][0]
        path = prefix_path(opened)
        if not os.path.isfile(path) or open(path, "rb").read() != harness.kdat.entry_contents(entry):
            problems.append("the copy %s does not hold the entry's bytes" % opened)
    finally:
        if "type" in o:
            for key in ("HKLM\\Software\\Classes\\" + o["type"], OPENER_CLASS):
                wine(["reg", "delete", key, "/f"], root, display, os.path.join(root, "reg.out"))
    return problems


def drag_out(c, reader, title, root, display, window, proc):
    """Chooses the case's lines, drags them with the mouse onto
    read_controls.exe's drop target and checks what it was handed."""
    d = c["drag"]
    desktop.keys(display, window, *d["select_keys"])
    point = os.path.join(root, "point.txt")
    rc, o, e = wine([reader, title, "--item-point", harness.windows_path(point)], root, display,
                    os.path.join(root, "point.out"))
    if rc != 0:
        raise AssertionError("read_controls.exe --item-point: exit code %d\n%s%s" % (rc, o, e))
    x, y = [int(v) for v in open(point, "rb").read().decode().split()[1:3]]
    out = os.path.join(root, "dropped.txt")
    log = open(os.path.join(root, "target.out"), "wb")
    target = subprocess.Popen(["wine", reader, title, "--drop-target", harness.windows_path(out), "60"], cwd=root,
                              env=harness.wine_env({"DISPLAY": display}), stdin=subprocess.DEVNULL,
                              stdout=log, stderr=log)
    problems = []
    try:
        desktop.wait_window(display, "Drop target", target)
        # pressed on the focused line, moved past the drag's threshold and
        # on in steps to the target's middle, released there
        desktop.xdotool(display, "mousemove", x, y)
        desktop.xdotool(display, "mousedown", 1)
        for k in range(1, 21):
            desktop.xdotool(display, "mousemove", x + (1075 - x) * k // 20, y + (325 - y) * k // 20)
            time.sleep(0.05)
        desktop.xdotool(display, "mouseup", 1)
        target.wait(harness.HANG_LIMIT)
    finally:
        if target.poll() is None:
            target.kill()
            target.wait()
        log.close()
    lines = [line.split("\t") for line in open(out, "rb").read().decode("latin-1").replace("\r\n", "\n").splitlines()]
    got = [line[1] for line in lines if line[0] == "file"]
    if len(got) != len(d["items"]):
        return ["the target was handed %r, want %d paths" % (lines, len(d["items"]))]
    entries = sample.description()["entries"] if c["archive"] == "sample" else c["archive"]["entries"]
    for item, path in zip(d["items"], got):
        if path.split("\\")[-1] != item.split("\\")[-1] or "\\kdatview-" not in path:
            problems.append("the target was handed %r for %s, not its copy in the temporary folder" % (path, item))
            continue
        want = {}
        for e in entries:
            if e["name"] == item:
                want[""] = harness.kdat.entry_contents(e)
            elif e["name"].startswith(item + "\\"):
                parts = e["name"][len(item) + 1:].split("\\")
                for k in range(1, len(parts)):
                    want["/".join(parts[:k]) + "/"] = None
                want["/".join(parts)] = harness.kdat.entry_contents(e)
        at = prefix_path(path)
        if os.path.isdir(at):
            d_ = harness.diff_trees(want, harness.list_tree(at))
        else:
            d_ = "" if want == {"": open(at, "rb").read()} else "its bytes differ"
        if d_:
            problems.append("the copy of %s differs from the entry's:\n%s" % (item, d_))
    return problems


def verb_run(c, reader, kdat, root, here, archive_name, display, proc):
    """The message the window ends an Explorer verb with, and, after
    --extract-here, the folder beside the archive against kdat.exe
    extract's without -C."""
    problems = []
    said = message_box(reader, root, display, proc)
    for piece in c["says"]:
        piece = piece.replace("{HERE}", harness.windows_path(here))
        if piece not in said:
            problems.append("the message box says %r, without %r" % (said, piece))
    if c["verb"] == "--extract-here":
        base = archive_name.split(".")[0]
        by_kdat = os.path.join(root, "by-kdat")
        os.makedirs(by_kdat)
        shutil.copy(os.path.join(here, archive_name), by_kdat)
        rc, out, err = harness.run("wine", kdat, ["extract", harness.windows_path(os.path.join(by_kdat, archive_name))],
                                   by_kdat, out_path=os.path.join(root, "kdat.out"))
        if rc != 0:
            problems.append("kdat.exe extract: exit code %d\n%s%s" % (rc, out, err))
        d = harness.diff_trees(harness.list_tree(os.path.join(by_kdat, base)), harness.list_tree(os.path.join(here, base)))
        if d:
            problems.append("Extract here made another tree than kdat extract:\n" + d)
    return problems


def keep_writes_in_prefix():
    """Wine links the user's Desktop and Documents to the Linux home: a
    dialog that fell back to one of them would have the browser write
    there.  In the tests' prefix they become folders of the prefix."""
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    for user in os.listdir(users):
        for name in ("Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos", "Templates"):
            path = os.path.join(users, user, name)
            if os.path.islink(path):
                os.remove(path)
                os.makedirs(path)


def message_box(reader, root, display, proc):
    """The texts of the browser's message box, once it shows."""
    path = os.path.join(root, "message.txt")

    def shown():
        rc, out, err = wine([reader, PRODUCT, "--message", harness.windows_path(path), "1"], root, display,
                            os.path.join(root, "message.out"))
        if rc != 0:
            return None
        with open(path, "rb") as f:
            return f.read().decode("latin-1").replace("\r\n", "\n") or None
    return desktop.wait_for("the browser's message box", shown, proc)


def drop_files(c, reader, kdat, title, root, here, archive_name, display, proc):
    """Drops the case's files on a folder of the tree (WM_DROPFILES) and
    compares the archive with what kdat.exe update makes of the archive as
    it was and the same files under that folder's levels."""
    drop = c["drop"]
    dropped = os.path.join(root, "dropped")
    stage = os.path.join(root, "stage", *drop["onto"].split("\\")[1:])
    os.makedirs(dropped)
    os.makedirs(stage)
    names = []
    for name, data in sorted(drop["files"].items()):
        for folder in (dropped, stage):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        names.append(harness.windows_path(os.path.join(dropped, name)))
    archive = os.path.join(here, archive_name)
    before = open(archive, "rb").read()
    copy = os.path.join(root, "by-kdat.dat")
    with open(copy, "wb") as f:
        f.write(before)
    rc, out, err = wine([reader, title, "--drop", drop["onto"]] + names, root, display,
                        os.path.join(root, "drop.out"))
    if rc != 0:
        raise AssertionError("read_controls.exe --drop: exit code %d\n%s%s" % (rc, out, err))
    problems = []
    want_rc, out, err = harness.run("wine", kdat, ["update", harness.windows_path(copy),
                                                   harness.windows_path(os.path.join(root, "stage"))], root,
                                    out_path=os.path.join(root, "kdat.out"))
    if want_rc != 0:
        said = message_box(reader, root, display, proc)
        for piece in drop.get("message_has", []):
            if piece not in said:
                problems.append("the message box says %r, without %r" % (said, piece))
        if open(archive, "rb").read() != before:
            problems.append("a failed update changed the archive")
        return problems
    desktop.wait_for("the end of the update on the status bar", lambda: [
        s for s in [read_window(reader, title, root, display)[2]] if s and s[1].startswith("Update")], proc)
    if open(archive, "rb").read() != open(copy, "rb").read():
        problems.append("the dropped files made another archive than kdat.exe update")
    return problems


def delete_by_keyboard(c, reader, kdat, title, root, here, archive_name, display, window, proc):
    """Selects with the case's keys, presses Delete, reads the question and
    answers it with Enter, then compares the archive with what kdat.exe
    delete makes of it with the case's patterns."""
    d = c["delete"]
    archive = os.path.join(here, archive_name)
    copy = os.path.join(root, "by-kdat.dat")
    shutil.copy(archive, copy)
    desktop.keys(display, window, *(d["select_keys"] + ["Delete"]))
    said = message_box(reader, root, display, proc)
    problems = []
    if d["question"] not in said:
        problems.append("the question says %r, want %r" % (said, d["question"]))
    pid = desktop.window_pid(display, window)
    box = desktop.wait_for("the question", lambda: [w for w in desktop.windows(display, pid=pid) if w != window],
                           proc)[0]
    desktop.keys(display, box, "Return")
    desktop.wait_for("the end of the delete on the status bar", lambda: [
        s for s in [read_window(reader, title, root, display)[2]] if s and s[1].startswith("Delete")], proc)
    rc, out, err = harness.run("wine", kdat, ["delete", harness.windows_path(copy)] + d["patterns"], root,
                               out_path=os.path.join(root, "kdat.out"))
    if rc != 0:
        problems.append("kdat.exe delete: exit code %d\n%s%s" % (rc, out, err))
    if open(archive, "rb").read() != open(copy, "rb").read():
        problems.append("the browser's delete made another archive than kdat.exe delete")
    return problems


def hex_dump(data):
    """The preview's hex form: sixteen bytes a line, offset, hex, ASCII."""
    lines = []
    for at in range(0, len(data), 16):
        piece = data[at:at + 16]
        cells = "".join(" %02x" % b for b in piece) + "   " * (16 - len(piece))
        text = "".join(chr(b) if 32 <= b < 127 else "." for b in piece)
        lines.append("%08x %s  |%s|\r\n" % (at, cells, text))
    return "".join(lines)


def preview_text(reader, title, root, display):
    path = os.path.join(root, "preview.txt")
    rc, out, err = wine([reader, title, "--preview", harness.windows_path(path)], root, display,
                        os.path.join(root, "preview.out"))
    if rc != 0:
        raise AssertionError("read_controls.exe --preview: exit code %d\n%s%s" % (rc, out, err))
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def check_image(want, reader, title, root, display, proc):
    """The picture in the preview's place: its size, fitted as the case
    says, and the colour at its middle on the screen."""
    path = os.path.join(root, "image.txt")

    def shown():
        rc, out, err = wine([reader, title, "--image", harness.windows_path(path)], root, display,
                            os.path.join(root, "image.out"))
        if rc != 0:
            raise AssertionError("read_controls.exe --image: exit code %d\n%s%s" % (rc, out, err))
        with open(path, "rb") as f:
            lines = {line.split("\t")[0]: line.split("\t")[1:]
                     for line in f.read().decode("latin-1").replace("\r\n", "\n").splitlines()}
        return lines if lines["image"] != ["none"] else None
    got = desktop.wait_for("a picture in the preview", shown, proc)
    time.sleep(0.5)  # drawn once shown
    got = shown() or got
    size = [int(v) for v in got["image"]]
    problems = []
    if want["size"] == "fit":
        box = [int(v) - 2 * 4 for v in got["pane"]]
        w, h = want["of"]
        fit = [box[0], max(1, h * box[0] // w)] if w * box[1] > h * box[0] else [max(1, w * box[1] // h), box[1]]
        if size != fit:
            problems.append("the picture is %r in a place of %r, want %r" % (size, got["pane"], fit))
    elif size != want["size"]:
        problems.append("the picture is %r, want %r" % (size, want["size"]))
    pixel = bytes.fromhex(got["pixel"][0])
    near = want.get("near", 0)
    if any(abs(a - b) > near for a, b in zip(pixel, want["pixel"])):
        problems.append("the picture's middle is %r on the screen, want %r" % (list(pixel), want["pixel"]))
    return problems


SETTINGS = "HKCU\\Software\\Lumivane\\Archive Browser"


def settings_values(root, display):
    """The browser's kept settings as reg query shows them: {name: data}."""
    rc, out, err = wine(["reg", "query", SETTINGS], root, display, os.path.join(root, "query.out"))
    values = {}
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] == "REG_SZ":
            values[parts[0]] = parts[2]
    return values


def check_settings(c, reader, title, root, display, proc):
    """The window's size and columns as the settings kept them, and the
    settings written again when it closes."""
    problems = []
    path = os.path.join(root, "geometry.txt")
    rc, out, err = wine([reader, title, "--geometry", harness.windows_path(path)], root, display,
                        os.path.join(root, "geometry.out"))
    with open(path, "rb") as f:
        got = f.read().decode("latin-1").replace("\r\n", "\n")
    if got != c["settings"]["shown"]:
        problems.append("the window is\n%s, want\n%s" % (got, c["settings"]["shown"]))
    rc, out, err = wine([reader, title, "--close"], root, display, os.path.join(root, "close.out"))
    if rc != 0:
        problems.append("the window did not close on WM_CLOSE")
    proc.wait(harness.HANG_LIMIT)
    kept = settings_values(root, display)
    for name, want in c["settings"]["kept"].items():
        if kept.get(name) != want:
            problems.append("the setting %s is %r, want %r" % (name, kept.get(name), want))
    return problems


def run_case(c, exe, doubles, mode, work, shots):
    reader, kdat = doubles[0], doubles[1]
    keep_writes_in_prefix()
    root = os.path.join(work, c["name"])
    if os.path.lexists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    archive_name = c.get("file", "sample.dat")
    # the archive alone in a folder: the folder dialog opens there
    here = os.path.join(root, "in")
    os.makedirs(here)
    archive = os.path.join(here, archive_name)
    if c["archive"] == "sample":
        sample.write(archive)
    else:
        harness.kdat.write(c["archive"], archive)
    title = archive_name + " - " + PRODUCT

    xvfb, display = desktop.start_display(os.path.join(root, "xvfb.log"))
    proc = None
    problems = []
    err = ""
    try:
        stop_wineserver()
        rc, out, err = wine(["reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Decorated",
                             "/d", "N", "/f"], root, display, os.path.join(root, "reg.out"))
        assert rc == 0, out + err
        wine(["reg", "delete", SETTINGS, "/f"], root, display, os.path.join(root, "reg.out"))
        for name, data in c.get("settings", {}).get("before", {}).items():
            rc, out, err = wine(["reg", "add", SETTINGS, "/v", name, "/d", data, "/f"], root, display,
                                os.path.join(root, "reg.out"))
            assert rc == 0, out + err
        with open(os.path.join(root, "kdatview.out"), "wb") as out_f, \
                open(os.path.join(root, "kdatview.err"), "wb") as err_f:
            proc = subprocess.Popen(["wine", exe] + ([c["verb"]] if "verb" in c else []) + [archive_name], cwd=here,
                                    env=harness.wine_env({"DISPLAY": display,
                                                          "LUMIVANE_DOUBLE_LOG": harness.windows_path(
                                                              os.path.join(root, "opener.log")),
                                                          "LUMIVANE_DOUBLE_SLEEP_MS": "0"}),
                                    stdin=subprocess.DEVNULL, stdout=out_f, stderr=err_f)
        window = desktop.wait_window(display, title, proc)
        if "filter" in c:
            desktop.keys(display, window, "ctrl+f")
            desktop.type_text(display, window, c["filter"])
        if c.get("keys"):
            desktop.keys(display, window, *c["keys"])
        if "preview" in c:
            want = c["preview"]
            if isinstance(want, dict):
                described = sample.description() if c["archive"] == "sample" else c["archive"]
                entry = [e for e in described["entries"] if e["name"] == want["hex_of"]][0]
                want = hex_dump(harness.kdat.entry_contents(entry)[:65536])
            got = desktop.wait_for("the preview", lambda: preview_text(reader, title, root, display), proc)
            for piece in c.get("preview_has", []):
                if piece not in got:
                    problems.append("the preview shows\n%r\nwithout %r" % (got[:400], piece))
            if "preview_has" in c:
                got = got[got.find("\r\n\r\n") + 4:]  # what follows the reason
            if got != want:
                problems.append("the preview shows\n%r\nwant\n%r" % (got[:400], want[:400]))
        if "image" in c:
            problems += check_image(c["image"], reader, title, root, display, proc)
        for column in c.get("sort", []):
            rc, out, e = wine([reader, title, "--click-column", str(column)], root, display,
                              os.path.join(root, "click.out"))
            if rc != 0:
                raise AssertionError("read_controls.exe --click-column: exit code %d\n%s%s" % (rc, out, e))
        if c.get("extract"):
            problems += extract_by_keyboard(c, reader, kdat, title, root, here, archive_name, display, window,
                                            proc)
        if c.get("drop"):
            problems += drop_files(c, reader, kdat, title, root, here, archive_name, display, proc)
        if c.get("verb"):
            problems += verb_run(c, reader, kdat, root, here, archive_name, display, proc)
        if c.get("drag"):
            problems += drag_out(c, reader, title, root, display, window, proc)
        if c.get("open"):
            problems += open_entry(c, reader, doubles[2], root, display, window, proc)
        if c.get("delete"):
            problems += delete_by_keyboard(c, reader, kdat, title, root, here, archive_name, display, window, proc)
        if c.get("test"):
            desktop.keys(display, window, "ctrl+t")
            said = message_box(reader, root, display, proc)
            for piece in c["test"]:
                if piece not in said:
                    problems.append("the message box says %r, without %r" % (said, piece))
        if c.get("cancel"):
            # the tree of so many entries is not read back: the case ends here
            if problems:
                desktop.screenshot(display, os.path.join(root, "failed.png"))
            return harness.report(c["name"], mode, problems, "", root)
        if c.get("settings"):
            problems += check_settings(c, reader, title, root, display, proc)
            if problems:
                desktop.screenshot(display, os.path.join(root, "failed.png"))
            return harness.report(c["name"], mode, problems, "", root)
        if c.get("shot"):
            desktop.screenshot(display, os.path.join(shots, c["shot"] + ".png"))
        got_title, got_view, got_status = read_window(reader, title, root, display)

        entries = read_directory(archive)
        want_view, want_status = expected_view(entries, archive_name)
        if c.get("extract"):
            want_status[1] = "Extracted into " + harness.windows_path(here)
        elif "status_said" in c:
            want_status[1] = c["status_said"].replace("{HERE}", harness.windows_path(here))
        if got_title != title:
            problems.append("no window titled %r" % title)
        if "want_rows" in c:
            # a filter or a sort: the list as the top folder shows it, by name
            names = [r[0] for r in got_view.get(archive_name, [])]
            if names != c["want_rows"]:
                problems.append("the list shows %r, want %r" % (names, c["want_rows"]))
        else:
            if sorted(got_view) != sorted(want_view):
                problems.append("the tree shows the folders %r, want %r" % (sorted(got_view), sorted(want_view)))
            for folder, rows in sorted(want_view.items()):
                if folder in got_view and got_view[folder] != rows:
                    problems.append("the list of %s shows\n  %r\nwant\n  %r" % (folder, got_view[folder], rows))
        if got_status != want_status and not c.get("test"):
            problems.append("the status bar shows %r, want %r" % (got_status, want_status))
        if proc.poll() is not None:
            problems.append("kdatview.exe ended (exit code %d) while its window was read" % proc.returncode)
        if problems:
            desktop.screenshot(display, os.path.join(root, "failed.png"))
    except Exception:
        desktop.screenshot(display, os.path.join(root, "failed.png"))
        raise
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        stop_wineserver()
        desktop.stop_display(xvfb)
        try:
            with open(os.path.join(root, "kdatview.err"), "rb") as f:
                err = f.read().decode("latin-1")
        except OSError:
            pass
    if harness.crashed_under_wine(err):
        problems.append("kdatview.exe crashed under Wine")
    return harness.report(c["name"], mode, problems, err, root)


def main(argv):
    # --shots DIR is this runner's own; the rest is harness.case_main's
    shots = None
    if "--shots" in argv:
        at = argv.index("--shots")
        shots = os.path.abspath(argv[at + 1])
        del argv[at:at + 2]
    if shots is None and "--list" not in argv:
        raise SystemExit("running cases needs --shots DIR")
    return harness.case_main(CASES, lambda c, exe, doubles, mode, work:
                             run_case(c, exe, doubles, mode, work, shots))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
