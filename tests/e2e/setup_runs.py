"""What the runners of preflight's and aftercare's cases share: a case
folder with the program under test and the doubles it should find beside
it, the doubles' logs, and the registry as each build keeps it (the Linux
store's SQLite file, or Wine's registry through `wine reg`)."""

import os
import shutil
import sqlite3
import urllib.parse

import harness

GAME_KEY = "SOFTWARE\\Halcyra\\Kestovar"
WINE_KEY = "HKLM\\" + GAME_KEY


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


# ---- the Linux registry store: a second reader and writer of its schema ----
# (docs/architecture.md's, through Python's own sqlite3 module)

SCHEMA = """
CREATE TABLE keys (
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL UNIQUE COLLATE NOCASE CHECK (typeof(path) = 'text'));
CREATE TABLE key_values (
    key INTEGER NOT NULL REFERENCES keys (id),
    name TEXT NOT NULL COLLATE NOCASE CHECK (typeof(name) = 'text'),
    type INTEGER NOT NULL CHECK (typeof(type) = 'integer' AND type BETWEEN 0 AND 4294967295),
    data BLOB NOT NULL CHECK (typeof(data) = 'blob'),
    UNIQUE (key, name));
PRAGMA application_id = 1280725575;
PRAGMA user_version = 1;
"""


def write_store(path, keys):
    """keys: {key path: {value name: (type, data bytes)}}; each key path
    gets a row, the keys above it none.  Names are stored as their Latin-1
    bytes, as a program's ANSI strings are."""
    con = sqlite3.connect(path, isolation_level=None)
    try:
        con.execute("BEGIN")
        for statement in SCHEMA.split(";"):
            if statement.strip():
                con.execute(statement)
        for key, values in keys.items():
            cur = con.execute("INSERT INTO keys (path) VALUES (CAST(? AS TEXT))", (key.encode("latin-1"),))
            for name, (type_, data) in values.items():
                con.execute("INSERT INTO key_values (key, name, type, data) VALUES (?, CAST(? AS TEXT), ?, ?)",
                            (cur.lastrowid, name.encode("latin-1"), type_, bytes(data)))
        con.execute("COMMIT")
    finally:
        con.close()


def read_store(path):
    """The store as {key path in lower case: {value name: (type, data)}}; None
    when there is no file.  Opened read-only: reading changes nothing."""
    if not os.path.exists(path):
        return None
    con = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(path), uri=True)
    con.text_factory = lambda b: b.decode("latin-1")
    try:
        keys = {}
        for (key,) in con.execute("SELECT path FROM keys"):
            keys[key.lower()] = {}
        for key, name, type_, data in con.execute(
                "SELECT k.path, v.name, v.type, v.data FROM key_values v JOIN keys k ON k.id = v.key"):
            keys[key.lower()][name] = (type_, bytes(data))
        return keys
    finally:
        con.close()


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
