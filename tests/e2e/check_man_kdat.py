#!/usr/bin/env python3
"""kdat(1) names every command and every option that the built kdat has.

    check_man_kdat.py --kdat KDAT --page packaging/man/kdat.1.in

The commands are those `kdat --help` lists; each command's options are
those `kdat help COMMAND` prints (`kdat help --help` for help itself), long
and short.  The page's source must have each command in its SYNOPSIS
("kdat NAME") and as an entry of COMMANDS, and each option as an entry of
OPTIONS, so that a command or an option added to kdat/main.cpp fails here
until the manual page says what it does.  A kdat that lists no command, or
a command that shows no option, is a failure too: the check would test
nothing.
"""

import argparse
import re
import subprocess
import sys

import harness

# A word of the page that is an option: "-j", "--jobs", "--skip-existing".
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z0-9][\w-]*)")


def plain(line):
    """A line of the page's source as it reads: escapes and quotes gone,
    "\\-" a dash."""
    line = line.replace("\\-", "-").replace("\\e", "\\")
    line = re.sub(r"\\f[BIRP]|\\&|\\c|\\\(..", "", line)
    return line.replace('"', " ")


def sections(page):
    """{SECTION: [lines]} of the page's source."""
    found = {}
    current = None
    for line in page.splitlines():
        if line.startswith(".SH "):
            current = line[4:].strip().strip('"')
            found[current] = []
        elif current is not None:
            found[current].append(line)
    return found


def tags(lines):
    """The tag of every .TP entry of a section, as it reads (its font
    macro, ".B" or ".BR", left out)."""
    return [re.sub(r"^\.[A-Z]+\s", "", plain(lines[i + 1]))
            for i, line in enumerate(lines[:-1]) if line.strip() == ".TP"]


def kdat_help(kdat, args):
    proc = subprocess.run([kdat] + args, capture_output=True, text=True, timeout=60)
    if proc.returncode != 0:
        raise SystemExit("kdat %s ended with status %d:\n%s%s" % (" ".join(args), proc.returncode,
                                                                    proc.stdout, proc.stderr))
    return proc.stdout


def block(text, heading):
    """The lines of a help text's block ("Options:", "Subcommands:")."""
    lines = text.splitlines()
    if heading not in lines:
        return []
    out = []
    for line in lines[lines.index(heading) + 1:]:
        if not line.strip():
            break
        out.append(line)
    return out


def commands(kdat):
    return [line.split()[0] for line in block(kdat_help(kdat, ["--help"]), "Subcommands:")
            if line.startswith("  ") and not line.startswith("   ")]


def options(kdat, command):
    """The options a command's help shows: "-q,--quiet Excludes: --verbose"
    gives -q and --quiet."""
    args = ["help", "--help"] if command == "help" else ["help", command]
    found = []
    for line in block(kdat_help(kdat, args), "Options:"):
        if line.startswith("  -"):
            found += [n for n in line.split()[0].split(",") if n.startswith("-")]
    return found


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--kdat", required=True)
    ap.add_argument("--page", required=True)
    a = ap.parse_args(argv[1:])
    with open(a.page, encoding="utf-8") as f:
        page = sections(f.read())
    synopsis = " ".join(plain(line) for line in page.get("SYNOPSIS", []))
    entries = {t.split()[0] for t in tags(page.get("COMMANDS", [])) if t.split()}
    described = {m for t in tags(page.get("OPTIONS", [])) for m in OPTION.findall(t)}

    problems = []
    names = commands(a.kdat)
    if not names:
        problems.append("kdat --help lists no command: nothing to check")
    undescribed = {}  # option: the commands that have it
    every = set()
    for c in names:
        if not re.search(r"\bkdat %s\b" % re.escape(c), synopsis):
            problems.append("kdat(1): the SYNOPSIS has no line for 'kdat %s'" % c)
        if c not in entries:
            problems.append("kdat(1): COMMANDS has no entry for '%s'" % c)
        shown = options(a.kdat, c)
        if not shown:
            problems.append("kdat help %s shows no option: nothing to check" % c)
        every.update(shown)
        for o in shown:
            if o not in described:
                undescribed.setdefault(o, []).append(c)
    for o, cs in sorted(undescribed.items()):
        problems.append("kdat(1): OPTIONS has no entry for %s (kdat %s)" % (o, ", ".join(cs)))
    if not problems:
        print("kdat(1) names all %d commands and their %d options" % (len(names), len(every)))
    return harness.exit_status(problems)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
