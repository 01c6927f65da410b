"""The benchmark's rows: which tools run on which content, and how.

Each function returns the jobs of one table.  Every job runs in a fresh,
empty folder into which its archive is hard-linked; the tools that extract
a zip or a tar get a folder "out" made beforehand.
"""

import os
import re
import subprocess

from model import (CHECK_ENTRY, CHECK_MERGED, CHECK_PACKED, CHECK_PATCH, CHECK_SAME, CHECK_STATUS, CHECK_SUMS,
                   CHECK_TREE, NATIVE, SYSTEM, WIN32, Job, Tool)

CONTENTS = ("compressed", "stored")
CORE_COUNTS = (1, 2, 4, 8)
PARALLEL_FLOOR = "parallel floor"  # floor_parallel: one thread a processor, in no order


def extraction_jobs(bin_dir, base):
    """unpacker on every core, its output to a file, a pipe and a
    pseudo-terminal, and with a flush forced after every line; the floor
    and unpacker a second time over the tree an untimed first run left;
    the general archive tools on the zip and tar of the same tree.  The
    floor is each group's baseline, the parallel floor its second measure
    (it cannot run over a tree: it never replaces a file)."""
    unpacker = os.path.join(bin_dir, "unpacker")
    floor = os.path.join(bin_dir, "floor")
    floor_parallel = os.path.join(bin_dir, "floor_parallel")
    a = lambda name: os.path.join(base, name)
    peers = {
        "compressed": [
            ("unzip -q", ["unzip", "-q", a("compressed.zip"), "-d", "out"]),
            ("bsdtar -xf (zip)", ["bsdtar", "-xf", a("compressed.zip"), "-C", "out"]),
            ("7z x (zip)", ["7z", "x", "-y", "-bd", "-oout", a("compressed.zip")]),
        ],
        "stored": [
            ("bsdtar -xf (tar)", ["bsdtar", "-xf", a("stored.tar"), "-C", "out"]),
            ("tar -xf (tar)", ["tar", "-xf", a("stored.tar"), "-C", "out"]),
            ("unzip -q (stored zip)", ["unzip", "-q", a("stored.zip"), "-d", "out"]),
            ("bsdtar -xf (stored zip)", ["bsdtar", "-xf", a("stored.zip"), "-C", "out"]),
            ("cp -r (the tree)", ["cp", "-r", a("tree"), "out/t"]),
        ],
    }
    out = []
    for content in CONTENTS:
        dat = content + ".dat"
        floor_tool = Tool("floor", (floor, dat, content), NATIVE)
        unpacker_tool = Tool("unpacker", (unpacker, dat), NATIVE)
        common = dict(content=content, table="extraction", archive=dat, tree=content)
        out.append(Job(tool=floor_tool, baseline=True, **common))
        out.append(Job(tool=Tool(PARALLEL_FLOOR, (floor_parallel, dat, content), NATIVE), parallel=True, **common))
        for stdout in ("file", "pipe", "pty"):
            out.append(Job(tool=unpacker_tool, stdout=stdout, **common))
        # what a flush after every line would cost: the C library's line
        # buffering forced onto the pipe
        out.append(Job(tool=Tool("unpacker, flush per line", ("stdbuf", "-oL", unpacker, dat), NATIVE),
                       stdout="pipe", **common))
        out.append(Job(tool=floor_tool, again=True, **common))
        out.append(Job(tool=unpacker_tool, again=True, versus=("floor, over its tree", "file"), **common))
        for name, cmd in peers[content]:
            out.append(Job(content=content, table="extraction", tool=Tool(name, tuple(cmd)),
                           tree="out/t" if cmd[0] == "cp" else "out", premake="out"))
    return out


def tmpfs_jobs(bin_dir):
    """The extraction once more with the run's folder on tmpfs, where the
    file system costs least (the rows above are on the data set's own file
    system, a disk): the floor, the parallel floor, unpacker and kdat
    extract on every core, and the floor and unpacker on one.  Their own
    groups: every ratio is to the floor on tmpfs."""
    unpacker = os.path.join(bin_dir, "unpacker")
    floor = os.path.join(bin_dir, "floor")
    kdat = os.path.join(bin_dir, "kdat")
    out = []
    for content in CONTENTS:
        dat = content + ".dat"
        common = dict(content=content, table="extraction-tmpfs", archive=dat, tree=content, on_tmpfs=True)
        out += [
            Job(tool=Tool("floor", (floor, dat, content), NATIVE), baseline=True, **common),
            Job(tool=Tool(PARALLEL_FLOOR, (os.path.join(bin_dir, "floor_parallel"), dat, content), NATIVE),
                parallel=True, **common),
            Job(tool=Tool("unpacker", (unpacker, dat), NATIVE), **common),
            Job(tool=Tool("kdat extract", (kdat, "extract", dat, "-C", content, "-q"), NATIVE),
                versus=("unpacker", "file"), **common),
            Job(tool=Tool("floor", (floor, dat, content), NATIVE, cores=1), **common),
            Job(tool=Tool("unpacker", (unpacker, dat), NATIVE, cores=1), versus=("floor, 1 core", "file"),
                **common),
        ]
    return out


def core_jobs(bin_dir, cpu_count):
    """unpacker held to 1, 2, 4 and 8 cores by its affinity mask (taskset),
    from which it counts the processors it may use and so its workers (on
    one core it starts none: the plain path).  Counts from the machine's
    own upwards are left out: they are the rows on every core.  The floor
    held to the first core as well is the measure of the one-core rows: a
    program held to one processor meets there what the system runs on it
    (the writeback of its own files among it), which the free floor
    escapes to other processors."""
    unpacker = os.path.join(bin_dir, "unpacker")
    floor = os.path.join(bin_dir, "floor")
    out = []
    for content in CONTENTS:
        dat = content + ".dat"
        common = dict(content=content, table="cores", archive=dat, tree=content)
        out.append(Job(tool=Tool("floor", (floor, dat, content), NATIVE, cores=1), **common))
        for n in CORE_COUNTS:
            if n >= cpu_count:
                continue
            for stdout in ("file", "pipe", "pty"):
                out.append(Job(tool=Tool("unpacker", (unpacker, dat), NATIVE, cores=n), stdout=stdout,
                               versus=("floor, 1 core", "file") if n == 1 else None, **common))
    return out


def tiny_jobs(bin_dir):
    """The floor, the parallel floor and unpacker on the tiny set: standard
    output to /dev/null, to a file and to a pipe, on all cores and on
    one."""
    unpacker = os.path.join(bin_dir, "unpacker")
    floor = os.path.join(bin_dir, "floor")
    out = []
    for content in CONTENTS:
        dat = content + ".dat"
        common = dict(content=content, table="tiny", archive=dat, tree=content)
        out.append(Job(tool=Tool("floor", (floor, dat, content), NATIVE), stdout="null", baseline=True,
                       **common))
        out.append(Job(tool=Tool(PARALLEL_FLOOR, (os.path.join(bin_dir, "floor_parallel"), dat, content), NATIVE),
                       stdout="null", parallel=True, **common))
        for stdout in ("null", "file", "pipe"):
            out.append(Job(tool=Tool("unpacker", (unpacker, dat), NATIVE), stdout=stdout, **common))
        out.append(Job(tool=Tool("floor", (floor, dat, content), NATIVE, cores=1), stdout="null", **common))
        for stdout in ("null", "file"):
            out.append(Job(tool=Tool("unpacker", (unpacker, dat), NATIVE, cores=1), stdout=stdout,
                           versus=("floor, 1 core", "null"), **common))
    return out


def has_command(kdat, name):
    """Whether this kdat has the command: its own help for it, not the
    general help that kdat prints for a name it does not know."""
    got = subprocess.run([kdat, name, "--help"], capture_output=True, text=True)
    usage = [line for line in got.stdout.splitlines() if line.startswith("Usage:")]
    return got.returncode == 0 and bool(usage) and re.search(r"\b%s\b" % re.escape(name), usage[0]) is not None


NO_SUM = "not measured: this kdat has no sum command"


def reference_patch(kdat, base):
    """The patch from compressed.dat to new.dat (datasets.prepare_mods),
    made by this kdat before the series: what the row "kdat diff, then the
    patch written" copies, and what kdat patch apply applies."""
    path = os.path.join(base, "reference.patch")
    subprocess.run([kdat, "patch", "create", os.path.join(base, "compressed.dat"), os.path.join(base, "new.dat"),
                    "-o", path, "-f", "-q"], check=True)
    return path


def kdat_jobs(bin_dir, base, paths, cpu_count):
    """kdat's rows, each group against its first tool in the same round:
    packing the tree (kdat on one thread and on all, against the general
    tools, and against the parallel deflate floor), testing the compressed
    archive, taking one entry out of it, the SHA-256 of every entry against
    sha256sum over the tree (and against the parallel SHA-256 floor), and
    the mod commands: kdat patch create against kdat diff of the same two
    archives followed by a copy of a patch made beforehand (what writing
    the patch costs), kdat patch apply and kdat merge against a copy of the
    archive (cp).  The extraction of the whole archive by kdat is measured
    against unpacker on all cores (in the extraction's groups, so against
    the floors too).  Makes the reference patch (reference_patch)."""
    kdat = os.path.join(bin_dir, "kdat")
    tree = os.path.join(base, "tree")
    cores = str(cpu_count)
    one = paths[len(paths) // 2]
    compressed_dat = os.path.join(base, "compressed.dat")
    new_dat, mod_dat = os.path.join(base, "new.dat"), os.path.join(base, "mod.dat")
    patch = reference_patch(kdat, base)

    def sh(script):
        return ("sh", "-c", script, "sh", tree)

    def job(content, name, argv, **kw):
        kw.setdefault("check", CHECK_STATUS)
        # kdat and the floors come from the release build, the rest from the system
        ours = os.path.dirname(argv[0]) == bin_dir
        return Job(content=content, table="kdat", tool=Tool(name, tuple(argv), NATIVE if ours else SYSTEM), **kw)
    out = [
        job("pack", "zip -r -6", sh('cd "$1" && zip -q -r -6 "$OLDPWD/out.zip" .'), output="out.zip",
            baseline=True),
        job("pack", "kdat pack -j1", [kdat, "pack", tree, "-o", "out.dat", "-j", "1", "-q"],
            output="out.dat", check=CHECK_PACKED),
        job("pack", "kdat pack -j" + cores, [kdat, "pack", tree, "-o", "out.dat", "-j", cores, "-q"],
            output="out.dat", check=CHECK_PACKED),
        job("pack", "7z a -tzip -mx=5 -mmt=on",
            sh('cd "$1" && 7z a -tzip -mx=5 -mmt=on -bd -bso0 "$OLDPWD/out.zip" .'), output="out.zip"),
        job("pack", "bsdtar -a -cf x.zip", ["bsdtar", "-a", "-cf", "out.zip", "-C", tree, "."],
            output="out.zip"),
        job("pack", "tar -cf - | pigz -6", sh('tar -cf - -C "$1" . | pigz -6 > out.tar.gz'),
            output="out.tar.gz"),
        job("pack", "parallel deflate floor", [os.path.join(bin_dir, "floor_pack"), tree, "out.dat"],
            output="out.dat", check=CHECK_PACKED, parallel=True),
        job("test", "unzip -tq", ["unzip", "-tq", os.path.join(base, "compressed.zip")], baseline=True),
        job("test", "kdat test", [kdat, "test", compressed_dat, "-q"]),
        job("test", "7z t", ["7z", "t", "-bd", "-bso0", os.path.join(base, "compressed.zip")]),
        job("one entry", "unzip (one name)", ["unzip", "-q", os.path.join(base, "compressed.zip"), one,
                                              "-d", "out"], baseline=True, check=CHECK_ENTRY, entry=one),
        job("one entry", "kdat extract (one name)", [kdat, "extract", compressed_dat, one.replace("/", "\\"),
                                                     "-C", "out", "-q"], check=CHECK_ENTRY, entry=one),
        job("sum", "sha256sum", sh('cd "$1" && xargs -d "\\n" sha256sum < "$1.list"'), baseline=True,
            check=CHECK_SUMS),
        job("sum", "kdat sum", [kdat, "sum", compressed_dat], check=CHECK_SUMS,
            missing=None if has_command(kdat, "sum") else NO_SUM),
        job("sum", "parallel SHA-256 floor", [os.path.join(bin_dir, "floor_sum"), compressed_dat], check=CHECK_SUMS,
            parallel=True),
        # kdat diff ends with 1 when the archives differ, as they do here
        job("patch create", "kdat diff, then the patch written",
            ("sh", "-c", '"$1" diff "$2" "$3" > diff.txt; [ $? = 1 ] && cp "$4" out.patch', "sh", kdat,
             compressed_dat, new_dat, patch), baseline=True, output="out.patch"),
        job("patch create", "kdat diff", ("sh", "-c", '"$1" diff "$2" "$3" > diff.txt; [ $? = 1 ]', "sh", kdat,
                                          compressed_dat, new_dat)),
        job("patch create", "kdat patch create", [kdat, "patch", "create", compressed_dat, new_dat, "-o", "out.patch",
                                                  "-q"], output="out.patch", check=CHECK_PATCH, old=compressed_dat,
            expect=new_dat),
        job("patch apply", "cp (the archive)", ["cp", compressed_dat, "out.dat"], baseline=True, output="out.dat"),
        job("patch apply", "kdat patch apply", [kdat, "patch", "apply", compressed_dat, patch, "-o", "out.dat", "-q"],
            output="out.dat", check=CHECK_SAME, expect=new_dat),
        job("merge", "cp (the archive)", ["cp", compressed_dat, "out.dat"], baseline=True, output="out.dat"),
        job("merge", "kdat merge", [kdat, "merge", compressed_dat, mod_dat, "-o", "out.dat", "-q"], output="out.dat",
            check=CHECK_MERGED, expect=os.path.join(base, "merged.sha256")),
    ]
    for content in CONTENTS:
        dat = content + ".dat"
        out.append(Job(content=content, table="kdat", archive=dat, tree=content,
                       tool=Tool("kdat extract", (kdat, "extract", dat, "-C", content, "-q"), NATIVE),
                       versus=("unpacker", "file")))
    # the compressed archive mounted (and the stored one, for cp -r), against
    # the extracted tree on disk: the copy alone, mounted before it and
    # unmounted after it untimed, and the compressed one's copy with its
    # mount and unmount timed too (the unmount gives back the page cache
    # the copy filled); the one entry's runs mount, read and unmount
    copy_out = ("cp", "-r", "--no-preserve=mode", "m", "out/t")
    out += [
        job("mount, cp -r", "cp -r (the tree)", ["cp", "-r", "--no-preserve=mode", tree, "out/t"],
            baseline=True, check=CHECK_TREE, tree="out/t", premake="out"),
        job("mount, cp -r", "cp -r (kdat mount)", copy_out, around=around_mount(kdat, compressed_dat),
            check=CHECK_TREE, tree="out/t", premake="out"),
        job("mount, cp -r", "cp -r (kdat mount, stored)", copy_out,
            around=around_mount(kdat, os.path.join(base, "stored.dat")), check=CHECK_TREE, tree="out/t",
            premake="out"),
        job("mount, cp -r", "cp -r (kdat mount), mounted and unmounted",
            mounted(kdat, compressed_dat, 'cp -r --no-preserve=mode m out/t'),
            check=CHECK_TREE, tree="out/t", premake="out"),
        job("mount, one entry", "kdat extract (one name)", [kdat, "extract", compressed_dat, one.replace("/", "\\"),
                                                            "-C", "out", "-q"], baseline=True, check=CHECK_ENTRY,
            entry=one),
        job("mount, one entry", "cat (kdat mount)", mounted(kdat, compressed_dat, 'mkdir -p "out/$(dirname "$3")" && '
                                                            'cat "m/$3" > "out/$3"', one),
            check=CHECK_ENTRY, entry=one),
    ]
    return out


def around_mount(kdat, archive):
    """The archive mounted on m before a run, and unmounted after it."""
    return (("sh", "-c", 'mkdir m && "$1" mount -q "$2" m', "sh", kdat, archive), (kdat, "unmount", "m"))


def mounted(kdat, archive, script, *args):
    """A shell script that mounts the archive on m, runs script there ($3
    and on: args) and unmounts it, however the script ends."""
    return ("sh", "-c", 'mkdir m && "$1" mount -q "$2" m || exit 1; trap \'"$1" unmount m\' EXIT; ' + script,
            "sh", kdat, archive) + tuple(args)


def mount_tiny_jobs(bin_dir, base):
    """kdat mount on the tiny set: mounting and unmounting alone (the time
    to be ready), and find reading every file's size over it against find
    over the tree on disk."""
    kdat = os.path.join(bin_dir, "kdat")
    tree = os.path.join(base, "tree")
    dat = os.path.join(base, "compressed.dat")

    def job(name, argv, **kw):
        return Job(content="find", table="tiny", check=CHECK_STATUS, tool=Tool(name, tuple(argv), SYSTEM), **kw)
    return [
        job("find (the tree)", ["sh", "-c", 'find "$1" -type f -printf "%s %p\\n" > found', "sh", tree],
            baseline=True),
        job("find (kdat mount)", mounted(kdat, dat, 'find m -type f -printf "%s %p\\n" > found')),
        job("kdat mount, unmount", mounted(kdat, dat, 'true')),
    ]


def windows_jobs(win32_dir):
    """The Windows programs under Wine, against the floor built for Windows
    the same way (MinGW, static, zlib) in the same round, and against its
    parallel twin (libdeflate, one thread a processor, CREATE_NEW):
    unpacker.exe on every core and on one (against floor.exe on one as
    well), and kdat.exe test of the compressed archive.  They run on tmpfs, where the file
    system costs least and Wine's own costs show."""
    unpacker = os.path.join(win32_dir, "unpacker.exe")
    floor = os.path.join(win32_dir, "floor.exe")
    kdat = os.path.join(win32_dir, "kdat.exe")
    out = []
    for content in CONTENTS:
        dat = content + ".dat"
        common = dict(content=content, table="windows", archive=dat, tree=content, on_tmpfs=True)
        out.append(Job(tool=Tool("floor.exe", (floor, dat, content), WIN32), baseline=True, **common))
        out.append(Job(tool=Tool("parallel floor.exe", (os.path.join(win32_dir, "floor_parallel.exe"), dat, content),
                                 WIN32), parallel=True, **common))
        out.append(Job(tool=Tool("floor.exe", (floor, dat, content), WIN32, cores=1), **common))
        out.append(Job(tool=Tool("unpacker.exe", (unpacker, dat), WIN32), **common))
        out.append(Job(tool=Tool("unpacker.exe", (unpacker, dat), WIN32, cores=1),
                       versus=("floor.exe, 1 core", "file"), **common))
    out.append(Job(content="compressed", table="windows", archive="compressed.dat", on_tmpfs=True,
                   check=CHECK_STATUS, tool=Tool("kdat.exe test", (kdat, "test", "compressed.dat", "-q"),
                                                 WIN32)))
    return out
