"""The benchmark's tables, one function each, every one built from the
summaries (model.Summary) of a series.

A ratio is the median over the rounds of a job's time over another job's
in the same round: its group's baseline (the floor, floor.exe, or a kdat
group's first tool), its group's parallel floor, or the job it names to
compare with.
"""

import os

from datasets import directory_bytes, largest_entry
from model import NATIVE, MiB, Table, median_difference
from series import file_system

WINDOW = 64 * MiB  # the region unpacker's workers read ahead into


class Results:
    """The summaries of a series, found by content, label and stdout."""

    def __init__(self, summaries, paths, cpu_count, base):
        self.all = summaries
        self.paths = paths
        self.cpu_count = cpu_count
        self.base = base
        self.by_key = {s.job.key: s for s in summaries}

    def get(self, content, label, stdout="file", windows=False, tmpfs=None):
        return self.by_key.get(self.key(content, label, stdout, windows, tmpfs))

    def key(self, content, label, stdout="file", windows=False, tmpfs=None):
        """A job's key (model.Job.key); the Windows rows are on tmpfs,
        the native ones on the data set's file system unless told."""
        return ((windows, windows if tmpfs is None else tmpfs, content), label, stdout)

    def of_table(self, name):
        return [s for s in self.all if s.job.table == name]


def seconds(s, digits=3):
    return "%.*f" % (digits, s.seconds)


def mib(n):
    return "%.1f" % (n / MiB)


def versus_cell(s):
    if s.job.versus is None or not s.measured:
        return ""
    return "%.2f to %s" % (s.versus_ratio, s.job.versus[0])


def parallel_cell(s):
    if not s.measured or s.parallel_ratio is None:
        return ""
    return "%.2f" % s.parallel_ratio


def timing_table(results, name, title, baseline_name, parallel_name="parallel floor"):
    """The rows of one extraction table: wall time, ratio to the group's
    baseline and its range over the rounds, the ratio to the group's
    parallel floor, the ratio to the job it is compared with where it
    names one, and peak memory."""
    t = Table(title, ["content", "tool", "stdout", "median s:", "ratio to %s:" % baseline_name,
                      "ratio range:", "ratio to %s:" % parallel_name, "other ratio:", "peak RSS MiB:"])
    for s in results.of_table(name):
        t.rows.append([s.job.content, s.job.label, s.job.stdout, seconds(s), "%.2f" % s.ratio,
                       "%.2f-%.2f" % (s.low, s.high), parallel_cell(s), versus_cell(s), mib(s.peak)])
    return t


def extraction_table(results):
    return timing_table(results, "extraction", "unpacker against the floors and the general tools, every core, "
                        "on %s (the data set's file system)" % (file_system(results.base) or "?"), "floor")


def tmpfs_table(results):
    return timing_table(results, "extraction-tmpfs", "the extraction on tmpfs (/dev/shm): the floors, unpacker "
                        "and kdat extract", "floor on tmpfs", "parallel floor on tmpfs")


def cores_table(results):
    return timing_table(results, "cores", "unpacker held to the first N cores, on %s" % (
        file_system(results.base) or "?"), "floor")


def tiny_table(results):
    t = timing_table(results, "tiny", "many tiny entries", "floor")
    if any(s.job.content == "find" for s in results.of_table("tiny")):
        t.notes.append("The find rows: each ratio is to find over the tree on disk; a kdat mount row's time "
                       "includes mounting the compressed archive and unmounting it.")
    return t


def windows_table(results):
    return timing_table(results, "windows", "the Windows programs under Wine, on tmpfs", "floor.exe",
                        "parallel floor.exe")


def memory_bound(dat, cores):
    """What unpacker may hold: the directory whole (144 bytes an entry),
    the largest entry's packed and extracted size, 4 MiB, and with workers
    their window and 1 MiB each (a worker's block for packed bytes grows
    to 1 MiB, its stack and claims besides)."""
    bound = largest_entry(dat) + directory_bytes(dat) + 4 * MiB
    return bound + (WINDOW + cores * MiB if cores > 1 else 0)


def speed_goal(content, cores, tiny):
    """unpacker's speed goal as a fraction of the floor's time: on many
    tiny entries 1.05; compressed content with 4 cores or more 0.35;
    stored content 1.0."""
    if tiny:
        return 1.05
    if content == "compressed":
        return 0.35 if cores >= 4 else None
    return 1.0


def unpacker_goals_table(results, tiny):
    """Each unpacker row against its speed goal (the one-core rows against
    the floor on one core, the second extraction against the floor's second
    extraction, which has no goal) and its peak memory against the bound."""
    t = Table("unpacker against its goals and its memory bound",
              ["content", "tool", "cores:", "stdout", "ratio:", "against", "goal:", "peak MiB:", "bound MiB:"])
    for s in results.all:
        if not s.job.label.startswith("unpacker") or s.job.tool.build != NATIVE or not s.measured:
            continue
        cores = s.job.cores or results.cpu_count
        ratio, against = s.ratio, "floor"
        if s.job.versus is not None:
            ratio, against = s.versus_ratio, s.job.versus[0]
        goal = None if s.job.again else speed_goal(s.job.content, cores, tiny)
        bound = memory_bound(os.path.join(results.base, s.job.content + ".dat"), cores)
        content = s.job.content + (", tmpfs" if s.job.on_tmpfs else "")
        t.rows.append([content, s.job.label, cores, s.job.stdout, "%.2f" % ratio, against,
                       "" if goal is None else "%.2f %s" % (goal, "met" if ratio <= goal else "MISSED"),
                       mib(s.peak), "%s %s" % (mib(bound), "within" if s.peak <= bound else "OVER")])
    return t


def peers_table(results):
    """How far unpacker on every core is ahead of the fastest general tool
    on the same content."""
    t = Table("unpacker against the fastest general tool",
              ["content", "unpacker's stdout", "ratio:", "fastest other tool", "its ratio:", "unpacker ahead:"])
    for content in ("compressed", "stored"):
        peers = [s for s in results.of_table("extraction") if s.job.content == content and
                 not s.job.label.startswith(("unpacker", "floor", "parallel", "cp"))]
        best = min(peers, key=lambda s: s.ratio)
        for stdout in ("file", "pipe", "pty"):
            s = results.get(content, "unpacker", stdout)
            t.rows.append([content, stdout, "%.2f" % s.ratio, best.job.label, "%.2f" % best.ratio,
                           "%.1fx" % (best.ratio / s.ratio)])
    return t


def per_line_table(results):
    """What a progress line costs where unpacker's output goes: the median
    of per-round differences of whole runs, over the number of entries."""
    t = Table("microseconds a progress line costs (median of per-round differences)",
              ["content", "a flush per line, on a pipe:", "a pty against a file:", "a pipe against a file:"])
    n = len(results.paths)
    for content in ("compressed", "stored"):
        k = lambda label, stdout: results.key(content, label, stdout)
        t.rows.append([content] + ["%+.1f" % median_difference(results.by_key, k(*a), k(*b), n) for a, b in (
            (("unpacker, flush per line", "pipe"), ("unpacker", "pipe")),
            (("unpacker", "pty"), ("unpacker", "file")),
            (("unpacker", "pipe"), ("unpacker", "file")))])
    return t


def per_entry_table(results):
    """On the tiny set: what an entry costs unpacker over the floor's own
    cost an entry (the one-core rows over the floor on one core)."""
    t = Table("microseconds an entry over the floor's (median of per-round differences)",
              ["content", "tool", "stdout", "over the floor's:", "the floor's:", "floor"])
    n = len(results.paths)
    for content in ("compressed", "stored"):
        for label, stdout in (("unpacker", "null"), ("unpacker", "file"), ("unpacker, 1 core", "null"),
                              ("unpacker, 1 core", "file")):
            floor = "floor, 1 core" if label.endswith(", 1 core") else "floor"
            fk = results.key(content, floor, "null")
            t.rows.append([content, label, stdout,
                           "%+.1f" % median_difference(results.by_key, results.key(content, label, stdout), fk, n),
                           "%.1f" % (results.by_key[fk].seconds / n * 1e6), floor])
    return t


def kdat_table(results):
    """kdat's rows: each group's ratio is to its first tool in the same
    round; the extraction of the whole archive is to unpacker on every
    core.  A job that was not run says why."""
    t = Table("kdat against the general tools and the parallel floors",
              ["task", "tool", "median s:", "ratio:", "to", "ratio to parallel floor:", "archive MB:",
               "peak RSS MiB:"])
    first = {}
    for s in results.of_table("kdat"):
        if s.job.baseline:
            first[s.job.content] = s.job.label
        if not s.measured:
            t.rows.append([s.job.content, s.job.label, s.job.missing, "", "", "", "", ""])
            continue
        if s.job.versus is not None:
            task, ratio, to = "extract (%s, whole)" % s.job.content, s.versus_ratio, s.job.versus[0]
        else:
            task, ratio, to = s.job.content, s.ratio, first[s.job.content]
        t.rows.append([task, s.job.label, seconds(s), "%.2f" % ratio, to, parallel_cell(s),
                       "%.2f" % (s.size / 1e6) if s.size else "", mib(s.peak)])
    return t


def goal_cell(ratio, goal):
    return "at most %.2f: %s" % (goal, "met" if ratio <= goal else "MISSED")


def parallel_goals_table(results):
    """Each program against the least that does its work on every
    processor (the parallel floors), with the goals they are held to on a
    disk: unpacker within 1.15 of the parallel floor, kdat extract within
    1.10 of unpacker, unpacker.exe within 1.25 of the parallel floor.exe,
    kdat sum within 1.3 of the parallel SHA-256, kdat pack within 1.3 of
    the parallel deflate.  The rows on tmpfs are shown beside, with no
    goal."""
    t = Table("against the parallel floors", ["comparison", "measured", "goal"])
    disk = file_system(results.base) or "the data set's file system"
    for tmpfs in (False, True):
        where = "tmpfs" if tmpfs else disk
        for content in ("compressed", "stored"):
            floor, par = results.get(content, "floor", tmpfs=tmpfs), results.get(content, "parallel floor",
                                                                                    tmpfs=tmpfs)
            up, kx = results.get(content, "unpacker", tmpfs=tmpfs), results.get(content, "kdat extract", tmpfs=tmpfs)
            if par is None or not par.measured:
                continue
            t.rows.append(["parallel floor against the floor, %s, %s" % (content, where),
                           "%.2f of its time (%.3f s against %.3f s)" % (par.ratio, par.seconds, floor.seconds), ""])
            t.rows.append(["unpacker, every core, against the parallel floor, %s, %s" % (content, where),
                           "%.2f (%.3f s)" % (up.parallel_ratio, up.seconds),
                           "" if tmpfs else goal_cell(up.parallel_ratio, 1.15)])
            if kx is not None and kx.measured:
                t.rows.append(["kdat extract against unpacker, %s, %s" % (content, where),
                               "%.2f (%.2f of the parallel floor)" % (kx.versus_ratio, kx.parallel_ratio),
                               "" if tmpfs else goal_cell(kx.versus_ratio, 1.10)])
    for content in ("compressed", "stored"):
        up = results.get(content, "unpacker.exe", windows=True)
        if up is not None and up.measured and up.parallel_ratio is not None:
            t.rows.append(["unpacker.exe, every core, against the parallel floor.exe, %s, tmpfs" % content,
                           "%.2f (%.3f s)" % (up.parallel_ratio, up.seconds), goal_cell(up.parallel_ratio, 1.25)])
    ksum = results.get("sum", "kdat sum")
    if ksum is not None and ksum.measured and ksum.parallel_ratio is not None:
        t.rows.append(["kdat sum against the parallel SHA-256 floor", "%.2f (%.3f s against %.3f s)" % (
            ksum.parallel_ratio, ksum.seconds, results.get("sum", "parallel SHA-256 floor").seconds),
            goal_cell(ksum.parallel_ratio, 1.3)])
    pack = results.get("pack", "kdat pack -j%d" % results.cpu_count)
    if pack is not None and pack.parallel_ratio is not None:
        t.rows.append(["kdat pack -j%d against the parallel deflate floor" % results.cpu_count,
                       "%.2f (%.3f s against %.3f s)" % (pack.parallel_ratio, pack.seconds,
                                                        results.get("pack", "parallel deflate floor").seconds),
                       goal_cell(pack.parallel_ratio, 1.3)])
    return t


def kdat_comparisons_table(results):
    """The comparisons kdat is judged by, each with its goal where it has
    one."""
    t = Table("kdat's comparisons", ["comparison", "measured", "goal"])
    get = lambda content, label: results.get(content, label)
    many = "kdat pack -j%d" % results.cpu_count
    pack, zip6, z7 = get("pack", many), get("pack", "zip -r -6"), get("pack", "7z a -tzip -mx=5 -mmt=on")
    speed = zip6.seconds / pack.seconds
    growth = pack.size / zip6.size - 1
    t.rows.append(["%s against zip -r -6: speed" % many, "%.1fx as fast" % speed,
                   "8x: %s" % ("met" if speed >= 8 else "MISSED")])
    t.rows.append(["%s against zip -r -6: archive size" % many, "%+.2f %%" % (100 * growth),
                   "at most +1 %%: %s" % ("met" if growth <= 0.01 else "MISSED")])
    t.rows.append(["%s against 7z's multithreaded zip" % many,
                   "%.3f s against %.3f s" % (pack.seconds, z7.seconds),
                   "faster: %s" % ("met" if pack.seconds < z7.seconds else "MISSED")])
    test, unzip_t = get("test", "kdat test"), get("test", "unzip -tq")
    t.rows.append(["kdat test against unzip -t", "%.1fx as fast" % (unzip_t.seconds / test.seconds),
                   "4x: %s" % ("met" if unzip_t.seconds >= 4 * test.seconds else "MISSED")])
    one, unzip_one = get("one entry", "kdat extract (one name)"), get("one entry", "unzip (one name)")
    t.rows.append(["kdat extract of one entry", "%.1f ms (unzip: %.1f ms)" % (
        1000 * one.seconds, 1000 * unzip_one.seconds), ""])
    for content in ("compressed", "stored"):
        s = get(content, "kdat extract")
        t.rows.append(["kdat extract of the whole %s archive against unpacker, every core" % content,
                       "%.2f of unpacker's time (%.3f s against %.3f s)" % (
                           s.versus_ratio, s.seconds, get(content, "unpacker").seconds), ""])
    win_test = results.get("compressed", "kdat.exe test", windows=True)
    if win_test is not None:
        t.rows.append(["kdat.exe test under Wine against native kdat test",
                       "%.3f s against %.3f s" % (win_test.seconds, test.seconds), ""])
    t.rows += mount_comparisons(results)
    create = get("patch create", "kdat patch create")
    if create is not None and create.measured:
        t.rows.append(["kdat patch create against kdat diff of the two archives, then the patch written",
                       "%.2f of its time (%.3f s against %.3f s; kdat diff alone %.3f s)" % (
                           create.ratio, create.seconds, get("patch create", "kdat diff, then the patch written").seconds,
                           get("patch create", "kdat diff").seconds), goal_cell(create.ratio, 1.0)])
    for task, label, goal in (("patch apply", "kdat patch apply", 3.0), ("merge", "kdat merge", None)):
        s = get(task, label)
        if s is not None and s.measured:
            t.rows.append(["%s against cp of the archive" % label, "%.2f of its time (%.3f s against %.3f s)" % (
                s.ratio, s.seconds, get(task, "cp (the archive)").seconds), "" if goal is None else
                goal_cell(s.ratio, goal)])
    ksum, shasum = get("sum", "kdat sum"), get("sum", "sha256sum")
    if ksum.measured:
        t.rows.append(["kdat sum against sha256sum over the tree", "%.2f of its time (%.3f s against %.3f s)" % (
            ksum.ratio, ksum.seconds, shasum.seconds), ""])
    else:
        t.rows.append(["kdat sum against sha256sum over the tree", ksum.job.missing, ""])
    return t


def mount_comparisons(results):
    """The rows of kdat mount's goals, of the jobs that ran."""
    rows = []
    get = lambda content, label: results.get(content, label)
    cp = get("mount, cp -r", "cp -r (the tree)")
    for label, kind in (("cp -r (kdat mount)", "compressed"), ("cp -r (kdat mount, stored)", "stored")):
        mcp = get("mount, cp -r", label)
        if mcp is not None and mcp.measured:
            rows.append(["cp -r out of kdat mount of the %s archive against cp -r of the extracted tree" % kind,
                         "%.2f of its time (%.3f s against %.3f s)" % (mcp.ratio, mcp.seconds, cp.seconds),
                         "at most 2: %s" % ("met" if mcp.ratio <= 2 else "MISSED")])
    whole = get("mount, cp -r", "cp -r (kdat mount), mounted and unmounted")
    if whole is not None and whole.measured:
        rows.append(["the same, compressed, with the mount and the unmount (which gives back the page cache "
                     "the copy filled)", "%.2f of its time (%.3f s)" % (whole.ratio, whole.seconds), ""])
    mcat = get("mount, one entry", "cat (kdat mount)")
    if mcat is not None and mcat.measured:
        rows.append(["one entry read out of kdat mount (mounted and unmounted)",
                     "%.1f ms (kdat extract of it: %.1f ms)" % (
                         1000 * mcat.seconds, 1000 * get("mount, one entry", "kdat extract (one name)").seconds),
                     ""])
    return rows


def all_tables(results, tiny, only=None):
    if only:
        t = Table("kdat's comparisons", ["comparison", "measured", "goal"])
        t.rows = mount_comparisons(results)
        return [kdat_table(results), t]
    if tiny:
        return [tiny_table(results), unpacker_goals_table(results, tiny), per_entry_table(results)]
    tables = [extraction_table(results), tmpfs_table(results), cores_table(results)]
    if results.of_table("windows"):
        tables.append(windows_table(results))
    tables += [unpacker_goals_table(results, tiny), parallel_goals_table(results), peers_table(results),
               per_line_table(results), kdat_table(results), kdat_comparisons_table(results)]
    return tables
