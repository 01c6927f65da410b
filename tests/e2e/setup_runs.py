"""What the runners of preflight's and aftercare's cases share: a case
folder with the program under test and the doubles it should find beside
it, the doubles' logs, and the registry as each build keeps it (the Linux
store's text file, or Wine's registry through `wine reg`)."""

import os
import shutil

import harness

GAME_KEY = "SOFTWARE\\Halcyra\\Kestovar"
WINE_KEY = "HKLM\\" + GAME_KEY

TYPES = {"REG_NONE": 0, "REG_SZ": 1, "REG_EXPAND_SZ": 2, "REG_BINARY": 3, "REG_DWORD": 4,
         "REG_DWORD_BIG_ENDIAN": 5, "REG_LINK": 6, "REG_MULTI_SZ": 7, "REG_QWORD": 11}
TYPE_NAMES = {v: k for k, v in TYPES.items()}


def fresh_folder(work, name):
    root = os.path.realpath(os.path.join(work, name))
    if os.path.lexists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    return root


def install(folder, exe, doubles=()):
    """Copies the program under test, and the doubles named, into folder;
    returns the program's path there."""
    os.makedirs(folder, exist_ok=True)
    for path in [exe] + list(doubles):
        shutil.copy2(path, os.path.join(folder, os.path.basename(path)))
    return os.path.join(folder, os.path.basename(exe))


def double_named(doubles, name):
    for d in doubles:
        base = os.path.basename(d)
        if base == name or base == name + ".exe" or os.path.splitext(base)[0] == name:
            return d
    raise SystemExit("no double for %s among %s" % (name, doubles))


def read_log(path):
    """The double's log as a list of (tag, text) pairs; [] when it never ran."""
    if not os.path.exists(path):
        return []
    items = []
    with open(path, "rb") as f:
        for line in f.read().decode("latin-1").split("\n"):
            if line:
                tag, _, text = line.partition(" ")
                items.append((tag, text))
    return items


def logged(items, tag):
    out = []
    for t, text in items:
        if t == tag:
            out.append(text.partition(" ")[2] if tag == "arg" else text)
    return out


def installer_problems(log, where, mode):
    """What is wrong with the installer's run as its double logged it in
    log.  where None: it must not have run.  Otherwise preflight must have
    started it as the bare "Installer.exe" (under Wine the whole command
    line is that), in the folder where, and waited for it: "end" is logged
    after the double's sleep."""
    items = read_log(log)
    if where is None:
        return ["the installer ran: %r" % items] if items else []
    problems = []
    if logged(items, "arg") != ["Installer.exe"]:
        problems.append("installer's arguments: %r" % logged(items, "arg"))
    if mode == "wine" and logged(items, "line") != ["Installer.exe"]:
        problems.append("installer's command line: %r" % logged(items, "line"))
    if logged(items, "cwd") != [where]:
        problems.append("installer ran in %r, want %r" % (logged(items, "cwd"), where))
    if logged(items, "end") != ["Installer.exe"]:
        problems.append("preflight did not wait for the installer: %r" % items)
    return problems


# ---- the Linux registry store: a second reader and writer of its format ----

def _quote(data):
    out = '"'
    for b in data:
        c = chr(b)
        if c in '\\"':
            out += "\\" + c
        elif b == 0:
            out += "\\0"
        elif c == "\t":
            out += "\\t"
        elif c == "\n":
            out += "\\n"
        elif c == "\r":
            out += "\\r"
        elif b < 0x20 or b >= 0x7F:
            out += "\\x%02x" % b
        else:
            out += c
    return out + '"'


def _unquote(text):
    assert text[0] == '"', text
    out = bytearray()
    i = 1
    while text[i] != '"':
        if text[i] == "\\":
            e = text[i + 1]
            if e == "x":
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            out.append({"0": 0, "t": 9, "n": 10, "r": 13}.get(e, ord(e)))
            i += 2
        else:
            out.append(ord(text[i]))
            i += 1
    return bytes(out), text[i + 1:]


def write_store(path, keys):
    """keys: {key path: {value name: (type, data bytes)}}."""
    lines = ["# written by the tests"]
    for key, values in keys.items():
        lines.append("[%s]" % key)
        for name, (type_, data) in values.items():
            if type_ in (1, 2, 7):
                shown = _quote(data)
            else:
                shown = "hex:" + ",".join("%02x" % b for b in data)
            lines.append("%s %s %d %s" % (_quote(name.encode("latin-1")), TYPE_NAMES.get(type_, str(type_)),
                                          len(data), shown))
    with open(path, "wb") as f:
        f.write(("\n".join(lines) + "\n").encode("latin-1"))


def read_store(path):
    """The store as {key path in lower case: {value name: (type, data)}}; None
    when there is no file."""
    if not os.path.exists(path):
        return None
    keys = {}
    current = None
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    for line in text.split("\n"):
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            current = keys.setdefault(line[1:-1].lower(), {})
            continue
        name, rest = _unquote(line)
        type_word, length, data = rest.strip().split(" ", 2)
        type_ = TYPES[type_word] if type_word in TYPES else int(type_word)
        if data.startswith('"'):
            value, _ = _unquote(data)
        elif data.startswith("0x"):
            value = int(data, 16).to_bytes(4, "little")
        else:
            value = bytes(int(h, 16) for h in data[4:].split(",") if h)
        assert len(value) == int(length), line
        current[name.decode("latin-1")] = (type_, value)
    return keys


# ---- Wine's registry, in the 32-bit view that a 32-bit program sees -------

def wine_reg(args, cwd, env=None):
    rc, out, err = harness.run("wine", "reg", args, cwd, env=env)
    return rc, out


def wine_clear(cwd):
    wine_reg(["delete", "HKLM\\SOFTWARE\\Halcyra", "/reg:32", "/f"], cwd)


def wine_set(values, cwd):
    """values: {name: (type name, data as reg add takes it)}, or {} for the
    key alone."""
    rc, out = wine_reg(["add", WINE_KEY, "/reg:32", "/f"], cwd)
    assert rc == 0, out
    for name, (type_, data) in values.items():
        rc, out = wine_reg(["add", WINE_KEY, "/v", name, "/t", type_, "/d", data, "/reg:32", "/f"], cwd)
        assert rc == 0, out


def wine_query(cwd, env=None):
    """{value name: (type name, data text)} of the game's key in the 32-bit
    view, or None when the key is missing.  env: what the Wine process gets
    beyond the test's environment (a DISPLAY, for one)."""
    rc, out = wine_reg(["query", WINE_KEY, "/reg:32"], cwd, env)
    if rc != 0:
        return None
    values = {}
    for line in out.split("\n"):
        if line.startswith("    "):
            parts = line[4:].split("    ", 2)
            values[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
    return values
