#!/usr/bin/env python3
"""Writes the notices of the code of others that a build's programs carry,
from the list in third_party.py and the copyright files of Debian's
packages (Debian's machine-readable format).

    notices.py win32 --version X.Y.Z --out THIRD-PARTY-NOTICES.txt
    notices.py native --out PARAGRAPHS [--depends FILE]

win32: the zip's THIRD-PARTY-NOTICES.txt, plain text with Windows line
ends: for each library the list gives the build, its copyright lines and
licence texts, then the libraries that ask no notice.  native: the
paragraphs that the .deb's copyright (copyright.in) takes after the
project's own, in that same format.  --depends writes the files read, one
a line, for CMake to configure again when one changes.
"""

import argparse
import os
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from third_party import LIBRARIES  # noqa: E402

DOC = "/usr/share/doc/%s/copyright"


def paragraphs(text):
    """The paragraphs of a copyright file: each a dict of field name to its
    lines (the first line's value, then the continuation lines as they are)."""
    found, current, field = [], {}, None
    for line in text.splitlines():
        if not line.strip():
            if current:
                found.append(current)
            current, field = {}, None
        elif line[0] in " \t" and field:
            current[field].append(line)
        elif ":" in line:
            field, value = line.split(":", 1)
            current[field] = [value.strip()]
    if current:
        found.append(current)
    return found


def licence_text(lines):
    """A field's continuation lines as plain text: one space of indent
    dropped, a lone "." an empty line."""
    out = []
    for line in lines:
        line = line[1:] if line.startswith(" ") else line.lstrip("\t")
        out.append("" if line.strip() == "." else line.rstrip())
    return out


def notice(library):
    """(paragraphs) of the library's notice: each (copyright lines,
    licence name, licence lines), in the order the list names them."""
    path = DOC % library["package"]
    with open(path, encoding="utf-8") as f:
        parsed = paragraphs(f.read())
    files = {p["Files"][0].split()[0]: p for p in parsed if "Files" in p}
    standalone = {p["License"][0]: p["License"][1:] for p in parsed
                  if "License" in p and "Files" not in p and "Format" not in p}
    out = []
    for glob in library["notice"]:
        p = files.get(glob)
        if p is None or "License" not in p:
            raise SystemExit("%s: no paragraph of Files: %s with a License (third_party.py, %s)"
                             % (path, glob, library["name"]))
        name = p["License"][0]
        text = p["License"][1:] or standalone.get(name)
        if not text:
            raise SystemExit("%s: the licence %r of Files: %s is not written out"
                             % (path, name, glob))
        copyright_lines = [p["Copyright"][0]] + [c.strip() for c in p["Copyright"][1:]]
        out.append((copyright_lines, name, licence_text(text)))
    return out


def for_build(build):
    return [lib for lib in LIBRARIES if build in lib.get("builds", [])]


def win32_text(version):
    carried = [lib for lib in for_build("win32") if "notice" in lib]
    lines = ["Lumivane %s for Windows: the code of others in its programs" % version, "",
             "unpacker.exe, preflight.exe, aftercare.exe and kdat.exe are linked",
             "statically: besides Lumivane's own code (LICENSE.txt) they carry code of",
             "the libraries below, whose licences ask that their notices go with the",
             "programs.  Each notice is as the copyright file of Debian's package of",
             "the library gives it.", ""]
    for lib in carried:
        lines += ["", lib["name"], "-" * len(lib["name"]),
                  "Debian's package: %s" % lib["package"]]
        for copyright_lines, name, text in notice(lib):
            lines += [""] + ["Copyright: " + copyright_lines[0]]
            lines += ["           " + c for c in copyright_lines[1:]]
            lines += ["License: " + name, ""] + text
    exempt = [lib for lib in for_build("win32") if "why" in lib]
    if exempt:
        title = "Also in the programs, asking no notice"
        lines += ["", "", title, "-" * len(title)]
        for lib in exempt:
            lines += [""] + textwrap.wrap("%s: %s." % (lib["name"], lib["why"]), 76)
    return "\r\n".join(lines) + "\r\n"


def native_paragraphs():
    out = []
    for lib in for_build("native"):
        if "notice" not in lib:
            continue
        for copyright_lines, name, text in notice(lib):
            out += ["", "Files: " + lib["deb_files"], "Copyright: " + copyright_lines[0]]
            out += [" " + c for c in copyright_lines[1:]]
            out += ["Comment: %s: compiled into the programs from Debian's %s; the notice"
                    % (lib["name"], lib["package"]),
                    " as that package's copyright file gives it.",
                    "License: " + name]
            out += [" " + (t if t else ".") for t in text]
    return "\n".join(out) + "\n"


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("build", choices=["win32", "native"])
    ap.add_argument("--version")
    ap.add_argument("--out", required=True)
    ap.add_argument("--depends")
    args = ap.parse_args(argv[1:])
    if args.build == "win32":
        text = win32_text(args.version)
    else:
        text = native_paragraphs()
    with open(args.out, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    if args.depends:
        read = sorted({DOC % lib["package"] for lib in for_build(args.build) if "notice" in lib})
        with open(args.depends, "w", encoding="utf-8") as f:
            f.write("".join(p + "\n" for p in read + [os.path.abspath(__file__),
                                                     os.path.join(os.path.dirname(
                                                         os.path.abspath(__file__)),
                                                         "third_party.py")]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
