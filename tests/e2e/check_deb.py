#!/usr/bin/env python3
"""The .deb as Debian's policy asks, read without installing it.

    check_deb.py --build DIR --cpack CPACK --version X.Y.Z --work DIR

CPack makes the package as make deb does, under a private umask (077), as
a developer's shell may have.  Then:
- lintian finds no error in it (its other findings are printed);
- Depends names each package once, SQLite's at least at the version the
  registry store needs, and libfuse3 and fuse3 (fusermount3) for kdat mount;
- it holds exactly the programs, their manual pages, kdat's completion for
  bash and zsh, and in /usr/share/doc/lumivane/ the three files Debian asks
  for and docs/, owned by root, folders and programs 0755, every other file
  0644; each relative link of the README names a file the package holds
  there;
- copyright is in Debian's machine-readable format (as python3-debian's
  parser reads it), every licence it names is written out, and the
  project's is the notice and terms of LICENSE; changelog.gz is a Debian
  changelog that dpkg-parsechangelog reads without a warning, its latest
  entry of this version; README.md.gz is the project's README;
- SHA256SUMS beside it holds its SHA-256, as sha256sum writes it;
- every .gz in it was made by gzip -9n: no file name or time in its header,
  so that the same text gives the same package.
Without lintian, dpkg-deb, dpkg-parsechangelog or python3-debian it is
skipped (exit code 77) and says why.  It is run by Debian's own Python,
the one that sees python3-debian.
"""

import argparse
import gzip
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile

from check_install import INSTALLED, PACKAGE, SKIP, fresh, make_deb
import harness
import sha256sums

# The registry store refuses a link in the database's place only from this
# SQLite on; no symbol the programs link tells dpkg-shlibdeps so.
SQLITE_PACKAGE, SQLITE_AT_LEAST = "libsqlite3-0", "3.31"
DOC = "usr/share/doc/%s/" % PACKAGE
FILES = ["usr/" + f for f in INSTALLED]
DEP5_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def lintian_problems(deb):
    # off a terminal, as here, lintian shows every finding of each kind
    proc = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True, text=True)
    tags = [line for line in proc.stdout.splitlines() if re.match(r"[A-Z]: ", line)]
    errors = [t for t in tags if t.startswith("E: ")]
    others = [t for t in tags if t not in errors]
    if others:
        print("lintian's warnings and notes:\n" + "\n".join(others))
    # 2: it found errors; 1 or anything else: lintian itself failed
    if proc.returncode not in (0, 2) or (proc.returncode == 2) != bool(errors):
        return ["lintian failed (exit code %d):\n%s%s" % (proc.returncode, proc.stdout, proc.stderr)]
    return ["lintian: " + e for e in errors]


def depends_problems(deb):
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True,
                             check=True).stdout.strip()
    problems = []
    named = {}
    for alternatives in depends.split(","):
        for d in alternatives.split("|"):
            m = re.match(r"\s*([^\s(]+)\s*(?:\((\S+)\s*([^)\s]+)\))?\s*$", d)
            if not m:
                problems.append("Depends: cannot read %r" % d)
                continue
            named.setdefault(m.group(1), []).append(m.group(2, 3))
    twice = sorted(n for n, versions in named.items() if len(versions) > 1)
    if twice:
        problems.append("Depends names %s more than once: %s" % (", ".join(twice), depends))
    floor = [v for op, v in named.get(SQLITE_PACKAGE, []) if op == ">="]
    if not floor or subprocess.run(["dpkg", "--compare-versions", floor[0], "ge",
                                    SQLITE_AT_LEAST]).returncode != 0:
        problems.append("Depends asks for %s at %r, want at least %s: %s"
                        % (SQLITE_PACKAGE, floor, SQLITE_AT_LEAST, depends))
    for wanted in ("fuse3", "libfuse3-"):
        if not any(n == wanted or (wanted.endswith("-") and n.startswith(wanted)) for n in named):
            problems.append("Depends names no %s: %s" % (wanted.rstrip("-"), depends))
    return problems


def member_problems(members):
    """Ownership, permissions and the list of files."""
    problems = []
    files = []
    for m in members:
        name = os.path.normpath(m.name).lstrip("./")
        if m.uid != 0 or m.gid != 0 or m.uname != "root" or m.gname != "root":
            problems.append("%s is owned by %s:%s (%d:%d), want root:root"
                            % (name, m.uname, m.gname, m.uid, m.gid))
        if m.isdir():
            want = 0o755
        elif m.isfile():
            files.append(name)
            want = 0o755 if name.startswith("usr/bin/") else 0o644
        else:
            problems.append("%s is neither a folder nor a regular file" % name)
            continue
        if m.mode != want:
            problems.append("%s has mode %04o, want %04o" % (name, m.mode, want))
    if sorted(files) != sorted(FILES):
        problems.append("the package holds %r, want %r" % (sorted(files), sorted(FILES)))
    return problems


def gzip_problems(name, data):
    """gzip -9n: deflate, no file name (flag 0x08), no time, the maximum
    compression's mark (2)."""
    if len(data) < 10 or data[:3] != b"\x1f\x8b\x08":
        return ["%s is not gzip data" % name]
    problems = []
    if data[3] & 0x08 or data[4:8] != b"\0\0\0\0":
        problems.append("%s keeps a file name or a time in its header (not gzip -n)" % name)
    if data[8] != 2:
        problems.append("%s was not compressed with gzip -9" % name)
    return problems


def copyright_problems(text):
    from debian import copyright as dep5
    try:
        parsed = dep5.Copyright(io.StringIO(text), strict=True)
    except (dep5.Error, ValueError) as e:
        return ["copyright is not in Debian's machine-readable format: %s" % e]
    problems = []
    if parsed.header.format != DEP5_FORMAT:
        problems.append("copyright: its Format is %r, want %r" % (parsed.header.format, DEP5_FORMAT))
    written = {p.license.synopsis for p in parsed.all_license_paragraphs() if p.license.text}
    files = list(parsed.all_files_paragraphs())
    for p in files:
        if not p.license.synopsis or not (p.license.text or p.license.synopsis in written):
            problems.append("copyright: the licence %r of %s is not written out"
                            % (p.license.synopsis, " ".join(p.files)))
    ours = [p for p in files if p.files == ("*",)]
    with open(os.path.join(harness.SOURCE_DIR, "LICENSE"), encoding="utf-8") as f:
        licence = f.read()
    m = re.search(r"^Copyright \(c\) ([^\n]+)\n\n(.*)", licence, re.M | re.S)
    if not ours or not m:
        problems.append("copyright: no paragraph for Files: * (or LICENSE has no copyright line)")
    else:
        if ours[0].copyright != m.group(1):
            problems.append("copyright: Files: * is %r, LICENSE %r" % (ours[0].copyright, m.group(1)))
        if ours[0].license.text.split() != m.group(2).split():
            problems.append("copyright: the terms of Files: * are not those of LICENSE:\n"
                            + ours[0].license.text)
    return problems


def changelog_problems(text, version, work):
    path = os.path.join(work, "changelog")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    problems = []
    for field, want in (("Source", PACKAGE), ("Version", version)):
        proc = subprocess.run(["dpkg-parsechangelog", "--all", "-l", path, "-S", field],
                              capture_output=True, text=True)
        if proc.returncode != 0 or proc.stderr:
            return ["changelog.gz is not a Debian changelog: dpkg-parsechangelog says:\n"
                    + proc.stdout + proc.stderr]
        if proc.stdout.strip() != want:
            problems.append("changelog.gz: the latest entry's %s is %r, want %r"
                            % (field, proc.stdout.strip(), want))
    return problems


def doc_problems(tar, version, work):
    def read(name):
        return tar.extractfile("./" + name).read()
    problems = []
    for name in FILES:
        if name.endswith(".gz"):
            problems += gzip_problems(name, read(name))
    problems += copyright_problems(read(DOC + "copyright").decode("utf-8"))
    problems += changelog_problems(gzip.decompress(read(DOC + "changelog.gz")).decode("utf-8"),
                                   version, work)
    with open(os.path.join(harness.SOURCE_DIR, "README.md"), "rb") as f:
        if gzip.decompress(read(DOC + "README.md.gz")) != f.read():
            problems.append("README.md.gz is not the project's README.md")
    readme = gzip.decompress(read(DOC + "README.md.gz")).decode("utf-8")
    for target in re.findall(r"\]\(([^)#\s]+)", readme):
        if "://" not in target and not target.startswith("mailto:") and DOC + target not in FILES:
            problems.append("the installed README links to %s, which the package does not hold" % target)
    return problems


def check(args):
    missing = [t for t in ("lintian", "dpkg-deb", "dpkg-parsechangelog") if shutil.which(t) is None]
    if missing:
        print("skipped: no %s on this machine (tools/install-deps.sh installs them)"
              % ", ".join(missing))
        return SKIP
    try:
        import debian.copyright  # noqa: F401
    except ImportError:
        print("skipped: this Python (%s) has no python3-debian to read the copyright file"
              % sys.executable)
        return SKIP

    work = fresh(args.work)
    deb, problems = make_deb(args, os.path.join(work, "cpack"), umask=0o077)
    if problems:
        return problems
    problems += sha256sums.problems(deb)
    problems += lintian_problems(deb)
    problems += depends_problems(deb)
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True,
                             check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(listing)) as tar:
        found = member_problems(tar.getmembers())
        # the documentation is read only where the files are all there
        problems += found or doc_problems(tar, args.version, work)
    if not problems:
        shutil.rmtree(work)
    return problems


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--cpack", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args(argv[1:])
    args.build = os.path.realpath(args.build)
    return harness.exit_status(check(args), SKIP)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
