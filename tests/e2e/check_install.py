#!/usr/bin/env python3
"""The Linux install, two ways, each checked by running what it installed
on the sample archive, and kdat on a round trip of its tree.

    check_install.py prefix --build DIR --cmake CMAKE --version X.Y.Z --work DIR
    check_install.py deb --build DIR --cpack CPACK --version X.Y.Z --work DIR

prefix: `cmake --install` into a fresh folder must give exactly the four
programs in bin/, a manual page each in share/man/man1/ (well-formed, of
this version), kdat's completion for bash and zsh (what the installed kdat
writes for each) and the package's documentation in share/doc/lumivane/
(docs/ as in the source); the installed unpacker must extract the sample.

deb: the package that CPack makes must depend on the package of every
shared library its programs need; it is installed into this machine with
dpkg, the installed unpacker is run from PATH on the sample, its manual
page is looked up, and the package is removed again, whatever happened:
afterwards none of its files, nor dpkg's record of it, may be left.  It
needs root and dpkg, and a machine without the package: otherwise it is
skipped (exit code 77) and says why.
"""

import argparse
import fcntl
import gzip
import io
import os
import shutil
import subprocess
import sys
import tarfile

import harness
import sample

PROGRAMS = ["unpacker", "preflight", "aftercare", "kdat"]
PACKAGE = "lumivane"
DOCS = sorted(os.path.relpath(os.path.join(d, f), harness.SOURCE_DIR)
              for d, _, files in os.walk(os.path.join(harness.SOURCE_DIR, "docs")) for f in files)
# kdat's completion script for each shell, where that shell looks for it
COMPLETIONS = {"bash": "share/bash-completion/completions/kdat", "zsh": "share/zsh/vendor-completions/_kdat"}
# What an install puts under its prefix (/usr for the package).
INSTALLED = (["bin/" + p for p in PROGRAMS] +
             ["share/man/man1/%s.1.gz" % p for p in PROGRAMS] +
             sorted(COMPLETIONS.values()) +
             ["share/doc/%s/%s" % (PACKAGE, d) for d in ["copyright", "changelog.gz", "README.md.gz"] + DOCS])
SKIP = 77
# Two runs of this test on one machine (two checkouts) take turns, by a lock
# on dpkg's folder, which is always there (dpkg's own lock is another).
DPKG_TURN = "/var/lib/dpkg"


def fresh(path):
    path = os.path.realpath(path)
    if os.path.lexists(path):
        shutil.rmtree(path)
    os.makedirs(path)
    return path


def run_sample(unpacker, work, env=None):
    """Problems with one run of unpacker on the sample, in its own folder."""
    folder = fresh(os.path.join(work, "run"))
    sample.write(os.path.join(folder, "sample.dat"))
    proc = subprocess.run([unpacker, "sample.dat"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace", timeout=120)
    return sample.check_extraction(proc.returncode, proc.stdout, proc.stderr, folder)


def run_round_trip(kdat, work, env=None):
    """Problems with the installed kdat: the sample's tree packed, tested,
    and extracted again to the same tree."""
    folder = fresh(os.path.join(work, "kdat"))
    sample.write(os.path.join(folder, "sample.dat"))
    problems = []
    for args in (["extract", "sample.dat", "-C", "once"], ["pack", "once", "-o", "again.dat"],
                 ["test", "again.dat"], ["extract", "again.dat", "-C", "twice"]):
        proc = subprocess.run([kdat] + args, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace", timeout=120)
        if proc.returncode != 0:
            problems.append("kdat %s: exit code %d\n%s%s" % (" ".join(args), proc.returncode,
                                                              proc.stdout, proc.stderr))
    for base in ("once", "twice"):
        for rel, content in sample.tree(base).items():
            full = os.path.join(folder, rel)
            if content is not None and (not os.path.isfile(full) or open(full, "rb").read() != content):
                problems.append("kdat's round trip: %s is not the sample's" % rel)
    return problems


def man_page_problems(path, program, version):
    with gzip.open(path, "rt", encoding="utf-8") as f:
        text = f.read()
    problems = []
    title = [line for line in text.splitlines() if line.startswith(".TH ")]
    if not title or not title[0].startswith(".TH %s 1 " % program.upper()) or \
            ("Lumivane %s" % version) not in title[0]:
        problems.append("%s: its title line is %r, want section 1 and Lumivane %s"
                        % (path, title, version))
    # every warning groff has: a macro it does not know, a bad escape, ...
    proc = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8"], input=text,
                          capture_output=True, text=True)
    if proc.returncode != 0 or proc.stderr:
        problems.append("%s: groff says:\n%s" % (path, proc.stderr))
    return problems


def check_prefix(args):
    work = fresh(args.work)
    prefix = os.path.join(work, "prefix")
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    proc = subprocess.run([args.cmake, "--install", args.build, "--prefix", prefix],
                          env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        return ["cmake --install failed:\n" + proc.stdout + proc.stderr]
    problems = []
    got = sorted(os.path.relpath(os.path.join(d, f), prefix)
                 for d, _, files in os.walk(prefix) for f in files)
    want = sorted(INSTALLED)
    if got != want:
        problems.append("installed %r, want %r" % (got, want))
    for shell, path in COMPLETIONS.items():
        written = subprocess.run([os.path.join(prefix, "bin", "kdat"), "completion", shell],
                                 capture_output=True).stdout
        if os.path.exists(os.path.join(prefix, path)):
            with open(os.path.join(prefix, path), "rb") as f:
                if f.read() != written or not written:
                    problems.append("%s is not what `kdat completion %s` writes" % (path, shell))
    for d in DOCS:
        if os.path.exists(os.path.join(prefix, "share/doc", PACKAGE, d)):
            with open(os.path.join(prefix, "share/doc", PACKAGE, d), "rb") as f, \
                    open(os.path.join(harness.SOURCE_DIR, d), "rb") as g:
                if f.read() != g.read():
                    problems.append("share/doc/%s/%s is not the source's" % (PACKAGE, d))
    for p in PROGRAMS:
        exe = os.path.join(prefix, "bin", p)
        if os.path.exists(exe) and not os.access(exe, os.X_OK):
            problems.append("bin/%s is not executable" % p)
        page = os.path.join(prefix, "share/man/man1/%s.1.gz" % p)
        if os.path.exists(page):
            problems += man_page_problems(page, p, args.version)
    if not problems:
        problems += run_sample(os.path.join(prefix, "bin", "unpacker"), work)
    if not problems:
        problems += run_round_trip(os.path.join(prefix, "bin", "kdat"), work)
    if not problems:
        shutil.rmtree(work)
    return problems


def dpkg_status():
    """dpkg's state of the package: "not-installed" when it has none."""
    proc = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status}", PACKAGE],
                          capture_output=True, text=True)
    return proc.stdout.strip() if proc.returncode == 0 and proc.stdout.strip() else "not-installed"


def dpkg_record():
    """dpkg's own files about the package."""
    info = "/var/lib/dpkg/info"
    return sorted(n for n in os.listdir(info) if n.split(".")[0].split(":")[0] == PACKAGE)


def check_deb(args):
    if os.geteuid() != 0:
        print("skipped: installing a package with dpkg needs root")
        return SKIP
    missing = [t for t in ("dpkg", "dpkg-deb", "dpkg-query") if shutil.which(t) is None]
    if missing:
        print("skipped: no %s on this machine (not a Debian system)" % ", ".join(missing))
        return SKIP

    turn = os.open(DPKG_TURN, os.O_RDONLY)
    try:
        fcntl.flock(turn, fcntl.LOCK_EX)
        return install_and_remove(args)
    finally:
        os.close(turn)


def depends_problems(deb, work):
    """Every shared library that a packaged program needs must come from a
    package that the .deb depends on (a machine that lacks one would get
    the package but not a program that starts)."""
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True,
                             check=True).stdout
    named = {d.strip().split()[0].split(":")[0] for d in depends.replace("|", ",").split(",") if d.strip()}
    tree = os.path.join(work, "deb-tree")
    subprocess.run(["dpkg-deb", "-x", deb, tree], check=True)
    problems = []
    for program in PROGRAMS:
        dynamic = subprocess.run(["readelf", "-d", os.path.join(tree, "usr/bin", program)],
                                 capture_output=True, text=True, check=True).stdout
        for line in dynamic.splitlines():
            if "(NEEDED)" not in line:
                continue
            library = line.split("[", 1)[1].rstrip("]")
            owner = subprocess.run(["dpkg-query", "-S", "*/" + library], capture_output=True, text=True)
            packages = {o.split(":")[0] for o in owner.stdout.splitlines()}
            if owner.returncode != 0 or not packages & named:
                problems.append("%s needs %s (of %s), which Depends (%s) does not name"
                                % (program, library, ", ".join(sorted(packages)) or "no package",
                                   depends.strip()))
    return problems


def make_deb(args, out, umask=None):
    """The .deb that CPack makes into the folder out, as make deb does (with
    the umask given, if any): its path and the problems found, if any."""
    def set_umask():
        if umask is not None:
            os.umask(umask)
    proc = subprocess.run([args.cpack, "-G", "DEB", "-B", out,
                           "--config", os.path.join(args.build, "CPackConfig.cmake")],
                          cwd=args.build, capture_output=True, text=True, preexec_fn=set_umask)
    if proc.returncode != 0:
        return None, ["cpack failed:\n" + proc.stdout + proc.stderr]
    debs = sorted(n for n in os.listdir(out) if n.endswith(".deb"))
    if len(debs) != 1 or not debs[0].startswith("%s_%s_" % (PACKAGE, args.version)):
        return None, ["cpack made %r, want one %s_%s_<arch>.deb" % (debs, PACKAGE, args.version)]
    return os.path.join(out, debs[0]), []


def install_and_remove(args):
    """Builds the .deb, installs it, runs it and removes it: the problems
    found, or SKIP."""
    if dpkg_status() != "not-installed":
        print("skipped: the package %s is on this machine already (%s); the test would"
              " replace it and then remove it" % (PACKAGE, dpkg_status()))
        return SKIP

    work = fresh(args.work)
    deb, problems = make_deb(args, os.path.join(work, "cpack"))
    if problems:
        return problems
    problems = depends_problems(deb, work)
    if problems:
        return problems

    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True,
                             check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(listing)) as t:
        members = [os.path.normpath("/" + m.name) for m in t.getmembers()]
    ours = [p for p in members if p != "/"]
    existed = {p for p in ours if os.path.lexists(p)}
    record_before = dpkg_record()

    problems = []
    try:
        proc = subprocess.run(["dpkg", "-i", deb], capture_output=True, text=True)
        if proc.returncode != 0:
            problems.append("dpkg -i failed:\n" + proc.stdout + proc.stderr)
        else:
            if dpkg_status() != "installed":
                problems.append("after dpkg -i the package is %s" % dpkg_status())
            env = dict(os.environ, PATH="/usr/bin:/bin")
            found = shutil.which("unpacker", path=env["PATH"])
            if found != "/usr/bin/unpacker":
                problems.append("unpacker on PATH is %r, want /usr/bin/unpacker" % found)
            else:
                problems += run_sample("unpacker", work, env)
            if shutil.which("kdat", path=env["PATH"]) != "/usr/bin/kdat":
                problems.append("kdat is not /usr/bin/kdat on PATH")
            else:
                problems += run_round_trip("kdat", work, env)
            page = "/usr/share/man/man1/unpacker.1.gz"
            if shutil.which("man"):
                where = subprocess.run(["man", "-w", "1", "unpacker"], capture_output=True,
                                       text=True).stdout.strip()
            else:
                # no man on this machine: the page must still lie where man looks
                where = page if os.path.isfile(page) else "nothing"
            if where != page:
                problems.append("the manual page of unpacker is found at %r, want %r" % (where, page))
    finally:
        if dpkg_status() != "not-installed":
            proc = subprocess.run(["dpkg", "-r", PACKAGE], capture_output=True, text=True)
            if proc.returncode != 0:
                problems.append("dpkg -r failed:\n" + proc.stdout + proc.stderr)

    if dpkg_status() != "not-installed":
        problems.append("after dpkg -r the package is %s" % dpkg_status())
    left = sorted(p for p in ours if p not in existed and os.path.lexists(p))
    if left:
        problems.append("left behind after dpkg -r: %r" % left)
    if dpkg_record() != record_before:
        problems.append("dpkg's record of the package was left: %r" % dpkg_record())
    if not problems:
        shutil.rmtree(work)
    return problems


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("how", choices=["prefix", "deb"])
    ap.add_argument("--build", required=True)
    ap.add_argument("--cmake")
    ap.add_argument("--cpack")
    ap.add_argument("--version", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args(argv[1:])
    args.build = os.path.realpath(args.build)
    return harness.exit_status(check_prefix(args) if args.how == "prefix" else check_deb(args), SKIP)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
