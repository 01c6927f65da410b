#!/usr/bin/env python3
"""Two clean clones of the commit checked out, in folders of different
names and depths, each build one package, and the two must be the same
bytes.

    check_reproducible.py win32|native --cmake CMAKE --cpack CPACK --work DIR [--jobs N]

win32 makes the zip (preset win32), native the .deb (preset native).  Each
clone builds only what the package holds (the four programs, and the
.deb's documentation and kdat's completion scripts), reusing the Windows libdeflate of this checkout's
build/deps/, and CPack packs it, the first under the umask 022, the second
under 077, without SOURCE_DATE_EPOCH in the environment.  Then:
- the two packages, and the two SHA256SUMS written beside them, are the
  same bytes, and SHA256SUMS holds the package's SHA-256 as sha256sum
  writes it; where the packages differ, the files that differ are named;
- every entry of the package bears the time of the commit;
- no file in it holds the path of the folder the clones are in.
What is compared is the commit, not the changes not yet committed.  Without
git, or outside a git checkout, it is skipped (exit code 77) and says why.
"""

import argparse
import io
import os
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile

import harness
import sha256sums

SKIP = 77
# where the two clones go beneath the work folder: other names, other depths
CLONES = ["first/Lumivane", "second/a/deeper/folder/lumivane-again"]
PROGRAMS = ["unpacker", "preflight", "aftercare", "kdat"]
BUILDS = {
    "win32": {"preset": "win32", "generator": "ZIP", "suffix": ".zip",
              "targets": PROGRAMS + ["kdatview"]},
    "native": {"preset": "native", "generator": "DEB", "suffix": ".deb",
               "targets": PROGRAMS + ["lumivane_docs", "lumivane_completions"]},
}


def run(cmd, cwd, env=None, umask=None):
    def set_umask():
        if umask is not None:
            os.umask(umask)
    proc = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, preexec_fn=set_umask)
    if proc.returncode != 0:
        raise SystemExit("%s (in %s) failed with exit code %d:\n%s%s"
                         % (" ".join(cmd), cwd, proc.returncode, proc.stdout[-4000:],
                            proc.stderr[-4000:]))
    return proc.stdout


def build_package(args, kind, commit, clone, umask):
    """Clones the commit into clone, builds and packs: the package's path."""
    want = BUILDS[kind]
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    os.makedirs(os.path.dirname(clone))
    run(["git", "clone", "--quiet", "--no-checkout", harness.SOURCE_DIR, clone], cwd=args.work)
    run(["git", "checkout", "--quiet", "--detach", commit], cwd=clone)
    if kind == "win32":
        deps = os.path.join(harness.SOURCE_DIR, "build", "deps", "libdeflate-win32")
        if not os.path.isdir(deps):
            raise SystemExit("no %s: run make deps (tools/libdeflate-source.sh)" % deps)
        shutil.copytree(deps, os.path.join(clone, "build", "deps", "libdeflate-win32"))
    # cpack installs without building the tests first: only the package's
    # targets are built
    run([args.cmake, "--preset", want["preset"], "-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON"],
        cwd=clone, env=env)
    build = os.path.join(clone, "build", want["preset"])
    run([args.cmake, "--build", build, "-j", str(args.jobs), "--target"] + want["targets"],
        cwd=clone, env=env)
    out = os.path.join(clone, "dist")
    run([args.cpack, "-G", want["generator"], "-B", out,
         "--config", os.path.join(build, "CPackConfig.cmake")], cwd=build, env=env, umask=umask)
    made = sorted(n for n in os.listdir(out) if n.endswith(want["suffix"]))
    if len(made) != 1:
        raise SystemExit("cpack made %r in %s, want one %s" % (made, out, want["suffix"]))
    return os.path.join(out, made[0])


def zip_members(path):
    """Each entry of the zip: (time, mode, bytes)."""
    with zipfile.ZipFile(path) as z:
        return {i.filename: (i.date_time, i.external_attr >> 16, z.read(i)) for i in z.infolist()}


def deb_members(path):
    """Each member of the .deb's ar archive and each file of its two tar
    files: (time, mode, owner, bytes)."""
    members = {}
    with open(path, "rb") as f:
        data = f.read()
    pos = 8
    while pos + 60 <= len(data):
        h = data[pos:pos + 60]
        size = int(h[48:58])
        members["ar:" + h[:16].decode().strip()] = (int(h[16:28]), int(h[40:48], 8),
                                                     (h[28:34].strip(), h[34:40].strip()),
                                                     data[pos + 60:pos + 60 + size])
        pos += 60 + size + (size & 1)
    for part, option in (("control", "--ctrl-tarfile"), ("data", "--fsys-tarfile")):
        data = subprocess.run(["dpkg-deb", option, path], capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            for m in tar.getmembers():
                content = tar.extractfile(m).read() if m.isfile() else b""
                members["%s:%s" % (part, m.name)] = (m.mtime, m.mode,
                                                     (m.uid, m.gid, m.uname, m.gname), content)
    return members


def differences(kind, one, two):
    read = zip_members if kind == "win32" else deb_members
    a, b = read(one), read(two)
    names = sorted(set(a) | set(b))
    return ["%s differs: %s" % (n, "only in one build" if n not in a or n not in b else
                                "its " + ", ".join(field for field, x, y in
                                                   zip(("time", "mode", "owner", "bytes"),
                                                       a[n], b[n]) if x != y))
            for n in names if a.get(n) != b.get(n)]


def time_problems(kind, package, epoch):
    problems = []
    if kind == "win32":
        # a zip keeps the time to two seconds, without a zone (UTC here)
        want = time.gmtime(epoch - epoch % 2)[:6]
        for name, (stamp, _, _) in zip_members(package).items():
            if stamp != want:
                problems.append("%s bears the time %r, want the commit's %r" % (name, stamp, want))
    else:
        for name, (mtime, _, _, _) in deb_members(package).items():
            # the ar members bear the time that the tar files inside do
            if mtime != epoch:
                problems.append("%s bears the time %d, want the commit's %d" % (name, mtime, epoch))
    return problems


def path_problems(kind, package, folders):
    """No file in the package holds the path of a folder it was built in."""
    if kind == "win32":
        files = {n: data for n, (_, _, data) in zip_members(package).items()}
    else:
        files = {n: data for n, (_, _, _, data) in deb_members(package).items()}
    problems = []
    for name, data in sorted(files.items()):
        for folder in folders:
            if folder.encode() in data:
                problems.append("%s holds %r, the path of the folder it was built in"
                                % (name, folder))
    return problems


def check(args):
    if shutil.which("git") is None:
        print("skipped: no git on this machine to clone the commit")
        return SKIP
    proc = subprocess.run(["git", "-C", harness.SOURCE_DIR, "rev-parse", "HEAD"],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        print("skipped: %s is not a git checkout, so there is no commit to clone"
              % harness.SOURCE_DIR)
        return SKIP
    commit = proc.stdout.strip()
    epoch = int(run(["git", "log", "-1", "--format=%ct", commit], cwd=harness.SOURCE_DIR))
    args.work = os.path.realpath(args.work)
    if os.path.lexists(args.work):
        shutil.rmtree(args.work)
    os.makedirs(args.work)

    clones = [os.path.join(args.work, c) for c in CLONES]
    packages = [build_package(args, args.kind, commit, clone, umask)
                for clone, umask in zip(clones, (0o022, 0o077))]
    problems = []
    for package in packages:
        problems += sha256sums.problems(package)
    with open(packages[0], "rb") as f, open(packages[1], "rb") as g:
        if f.read() != g.read():
            problems.append("the two builds of %s give different packages:" % commit)
            problems += ["  " + d for d in differences(args.kind, *packages)]
    problems += time_problems(args.kind, packages[0], epoch)
    problems += path_problems(args.kind, packages[0], [args.work])
    if not problems:
        shutil.rmtree(args.work)
    return problems


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=sorted(BUILDS))
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--cpack", required=True)
    ap.add_argument("--work", required=True)
    # the processors this run may use, a few at most: other tests run beside it
    ap.add_argument("--jobs", type=int, default=min(4, len(os.sched_getaffinity(0))))
    args = ap.parse_args(argv[1:])
    return harness.exit_status(check(args), SKIP)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
