#!/usr/bin/env python3
"""The notices that a build's package ships against what its programs are
really made of.

    check_notices.py win32|native --build DIR --ninja NINJA --notices FILE
                     [--list packaging/third_party.py]

What the programs are made of is read from the build itself: each
program's link map (build/link-maps/PROGRAM.map, written by the linker)
names every object file and every member of a static library that went
into it; Ninja's record of each compilation (ninja -t deps) names every
header that the program's objects, and the members of its own libraries,
were compiled from.  Each such file outside this tree is given to the
Debian package that installed it (dpkg -S), and so to the first entry of
the list that claims it (see third_party.py).  Then:
- a file that no entry claims is a library without its line in the list,
  and code linked from an entry of shared libraries only is a static link
  that the list does not know of;
- a library that the build carries (a static library or an object file
  linked, or a header of a library of headers only) must have its notice
  in FILE, and the list must give the build no notice of a library that it
  does not carry;
- FILE is the zip's THIRD-PARTY-NOTICES.txt (a heading a library, the
  name underlined) or the .deb's copyright (a paragraph a library, its
  Comment beginning with the name).
A link without maps, or a build whose programs link nothing from outside,
fails: it would show nothing.
"""

import argparse
import fnmatch
import os
import re
import runpy
import subprocess
import sys

import harness

PROGRAMS = ["unpacker", "preflight", "aftercare", "kdat"]


def load_list(path):
    return runpy.run_path(path)["LIBRARIES"]


def read_map(path):
    """(objects, archive members) of one link map: each object file loaded
    by path, each member as (archive path, member name)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    members = set()
    # the members pulled in for a symbol, then the input sections placed in
    # the output (which also shows a member taken whole); the sections
    # discarded in between are left out
    pulled, _, rest = text.partition("\nDiscarded input sections")
    placed = rest.partition("\nLinker script and memory map")[2]
    for section in (pulled, placed):
        for m in re.finditer(r"(?:^|\s)(\S+?\.(?:a|lib))\(([^)\s]*)\)", section, re.M):
            members.add((m.group(1), m.group(2)))
    objects = set()
    for m in re.finditer(r"^LOAD (\S+)$", text, re.M):
        p = m.group(1)
        if not re.search(r"\.(a|lib)$|\.so(\.[0-9]+)*$", p):
            objects.add(p)
    return objects, members


def read_deps(ninja, build):
    """Each object of the build: the files it was compiled from."""
    out = subprocess.run([ninja, "-C", build, "-t", "deps"], capture_output=True, text=True,
                         check=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if line and not line[0].isspace():
            current = line.split(":", 1)[0]
            deps[current] = []
        elif line.strip() and current:
            deps[current].append(line.strip())
    return deps


def owners(paths):
    """The Debian package that installed each path, where one did."""
    found = {}
    want = {}
    for p in paths:
        for alt in (p, os.path.realpath(p), re.sub(r"^/usr/lib/", "/lib/", p),
                    re.sub(r"^/usr/lib/", "/lib/", os.path.realpath(p))):
            want.setdefault(alt, p)
    proc = subprocess.run(["dpkg", "-S"] + sorted(want), capture_output=True, text=True)
    for line in proc.stdout.splitlines():
        m = re.match(r"([^:\s,]+)(?::\S+)?(?:, [^:]+)?: (/.*)$", line)
        if m and m.group(2) in want:
            found.setdefault(want[m.group(2)], m.group(1))
    return found


def claim(libraries, path, package, source):
    """The first entry of the list that claims the file."""
    rel = os.path.relpath(path, source)
    for lib in libraries:
        if any(fnmatch.fnmatch(rel, g) for g in lib.get("local", [])):
            return lib
        if package and any(fnmatch.fnmatch(package, g) for g in lib["package"].split("|")):
            if "files" not in lib or any(fnmatch.fnmatch(path, g) for g in lib["files"]):
                return lib
    return None


def notices_in(build, text):
    """The libraries that the notices file names."""
    if build == "win32":
        lines = text.replace("\r\n", "\n").split("\n")
        return {lines[i] for i in range(len(lines) - 1)
                if lines[i] and re.fullmatch(r"-+", lines[i + 1])
                and len(lines[i + 1]) == len(lines[i])}
    return set(re.findall(r"^Comment: ([^:\n]+):", text, re.M))


def check(args):
    libraries = load_list(args.list)
    source = os.path.realpath(harness.SOURCE_DIR)
    build = os.path.realpath(args.build)
    deps = read_deps(args.ninja, build)

    def outside(path):
        real = os.path.realpath(os.path.join(build, path))
        inside = (real.startswith(source + os.sep) and
                  not real.startswith(os.path.join(source, "build", "deps") + os.sep))
        return None if inside or real.startswith(build + os.sep) else real

    code, headers = {}, {}   # file outside the tree -> the programs that use it
    for program in PROGRAMS:
        path = os.path.join(build, "link-maps", program + ".map")
        if not os.path.isfile(path):
            return ["no link map %s: the build does not write one for %s" % (path, program)]
        objects, members = read_map(path)
        compiled = {o for o in objects if o.startswith("CMakeFiles/")}
        for archive, member in members:
            if outside(archive):
                code.setdefault(os.path.normpath(archive), set()).add(program)
            else:
                target = os.path.basename(archive)[3:-2]
                compiled |= {o for o in deps if o.startswith("CMakeFiles/%s.dir/" % target)
                             and os.path.basename(o) == member}
        for o in objects:
            if outside(o):
                code.setdefault(os.path.normpath(o), set()).add(program)
        if not compiled:
            return ["%s: no object of the program's own in its link map" % program]
        for o in compiled:
            if o not in deps:
                return ["ninja has no record of the headers of %s" % o]
            for h in deps[o]:
                real = outside(h)
                if real:
                    headers.setdefault(real, set()).add(program)
    if not code:
        return ["the link maps name no file from outside the tree: nothing to check"]

    owner = owners(set(code) | set(headers))
    problems = []
    carried = {}
    for path, programs in sorted(code.items()) + sorted(headers.items()):
        lib = claim(libraries, path, owner.get(path), source)
        if lib is None:
            problems.append("%s (of %s, in %s) is in no entry of %s: a library without its line"
                            % (path, owner.get(path, "no package"), ", ".join(sorted(programs)),
                               args.list))
        elif path in code and lib.get("shared"):
            problems.append("%s (of %s) is linked into %s, but the list has %s as shared"
                            " libraries only" % (path, owner.get(path), ", ".join(sorted(programs)),
                                                 lib["name"]))
        elif path in code or lib.get("code_in_headers"):
            carried.setdefault(lib["name"], set()).update(programs)
    with open(args.notices, encoding="utf-8") as f:
        named = notices_in(args.kind, f.read())
    for lib in libraries:
        listed = args.kind in lib.get("builds", [])
        if "notice" not in lib:
            continue
        if lib["name"] in carried and not listed:
            problems.append("%s is carried by %s, but the list gives the %s build no notice of it"
                            % (lib["name"], ", ".join(sorted(carried[lib["name"]])), args.kind))
        elif listed and lib["name"] not in carried:
            problems.append("the list gives the %s build the notice of %s, which none of its"
                            " programs carries" % (args.kind, lib["name"]))
        if lib["name"] in carried and lib["name"] not in named:
            problems.append("%s is carried by %s, but %s has no notice of it (it names %s)"
                            % (lib["name"], ", ".join(sorted(carried[lib["name"]])),
                               args.notices, ", ".join(sorted(named)) or "none"))
    for name, programs in sorted(carried.items()):
        print("%s: carried by %s" % (name, ", ".join(sorted(programs))))
    return problems


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["win32", "native"])
    ap.add_argument("--build", required=True)
    ap.add_argument("--ninja", required=True)
    ap.add_argument("--notices", required=True)
    ap.add_argument("--list", default=os.path.join(harness.SOURCE_DIR, "packaging",
                                                   "third_party.py"))
    args = ap.parse_args(argv[1:])
    problems = check(args)
    if problems:
        print("\n".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
