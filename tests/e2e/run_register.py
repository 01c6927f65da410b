#!/usr/bin/env python3
"""Runs one case of register_cases.py: kdat.exe register and unregister
under Wine, the user's Software\\Classes read back with `reg export`.

    run_register.py --mode wine --exe KDAT --doubles KDATVIEW --work DIR --case NAME
    run_register.py --mode wine --list

kdat.exe and kdatview.exe are copied into the case's folder, as the zip
puts them side by side.  The cases share the prefix's registry: CTest runs
them one at a time (RESOURCE_LOCK), and each starts by removing what a
register left there.
"""

import os
import shutil
import sys

import harness
from register_cases import CASES, REGISTERED, PROGID

CLASSES = "HKEY_CURRENT_USER\\Software\\Classes"


def wine(args, cwd):
    return harness.run("wine", args[0], args[1:], cwd, out_path=os.path.join(cwd, "wine.out"))


def exported(root):
    """{key below Software\\Classes: {value name: the line's data}} of the
    current user's classes, parsed from reg export's file."""
    path = os.path.join(root, "classes.reg")
    rc, out, err = wine(["reg", "export", CLASSES, harness.windows_path(path), "/y"], root)
    if rc != 0:
        if not os.path.exists(path):
            return {}
        raise AssertionError("reg export: exit code %d\n%s%s" % (rc, out, err))
    with open(path, "rb") as f:
        text = f.read().decode("utf-16")
    os.remove(path)
    keys, key = {}, None
    for line in text.replace("\\\r\n  ", "").splitlines():
        if line.startswith("[") and line.endswith("]"):
            full = line[1:-1]
            key = full[len(CLASSES) + 1:] if full != CLASSES else ""
            keys[key] = {}
        elif "=" in line and key is not None:
            if line.startswith("@="):
                name, data = "", line[2:]
            else:
                end = line.index('"=')
                name, data = line[1:end].replace('\\"', '"').replace("\\\\", "\\"), line[end + 2:]
            keys[key][name] = data
    keys.pop("", None)  # Software\Classes itself
    return keys


def reg_data(text):
    """A value's data as reg export writes it."""
    if text is None:
        return "hex(0):"
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def difference(want, got):
    lines = []
    for key in sorted(set(want) | set(got)):
        if key not in got:
            lines.append("missing key %s" % key)
        elif key not in want:
            lines.append("unexpected key %s %r" % (key, got[key]))
        elif want[key] != got[key]:
            lines.append("key %s holds %r, want %r" % (key, got[key], want[key]))
    return "\n".join(lines)


def run_case(c, exe, doubles, mode, work):
    root = os.path.join(work, c["name"])
    if os.path.lexists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    kdat = os.path.join(root, "kdat.exe")
    shutil.copy(exe, kdat)
    if not c.get("without_browser"):
        shutil.copy(doubles[0], os.path.join(root, "kdatview.exe"))
    problems = []

    # a clean start: what an earlier run may have left, and the case's own
    for key in (".dat", PROGID, "SystemFileAssociations"):
        wine(["reg", "delete", CLASSES + "\\" + key, "/f"], root)
    for key, name, data in c.get("before", []):
        args = ["reg", "add", CLASSES + "\\" + key, "/f"]
        args += ["/ve"] if name is None else ["/v", name]
        args += ["/t", "REG_NONE"] if data is None else ["/d", data]
        rc, out, err = wine(args, root)
        assert rc == 0, "reg add %r: %s%s" % (args, out, err)
    before = exported(root)

    paths = {"KDAT": harness.windows_path(kdat), "VIEW": harness.windows_path(os.path.join(root, "kdatview.exe"))}
    registered = dict((k, dict(v)) for k, v in before.items())
    for key, values in REGISTERED.items():
        merged = registered.setdefault(key, {})
        for name, data in values.items():
            merged[name] = reg_data(data.format(**paths) if data is not None else None)

    err = ""
    for i, step in enumerate(c["steps"]):
        rc, out, err = wine([kdat, step], root)
        if rc != 0:
            problems.append("step %d, kdat %s: exit code %d, want 0\n%s%s" % (i, step, rc, out, err))
        missing_note = "kdatview.exe is not there" in err
        if step == "register" and missing_note != bool(c.get("without_browser")):
            problems.append("step %d: the note of a missing kdatview.exe is %s" %
                            (i, "given" if missing_note else "missing"))
        want = registered if step == "register" else before
        d = difference(want, exported(root))
        if d:
            problems.append("after step %d (kdat %s) the user's classes differ:\n%s" % (i, step, d))
    for key in (".dat", PROGID, "SystemFileAssociations"):
        wine(["reg", "delete", CLASSES + "\\" + key, "/f"], root)
    return harness.report(c["name"], mode, problems, err, root)


if __name__ == "__main__":
    sys.exit(harness.case_main(CASES, run_case))
