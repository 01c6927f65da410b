"""The benchmark's model: what is run (Tool), one row of the tables (Job),
one timed run of a job (Run), a job's figures over the rounds (Summary) and
a table as printed (Table).

Every ratio is taken within one round: a job's wall time divided by the
wall time of its group's baseline (the floor, or the first tool of a kdat
group) in the same round; by the time of its group's parallel floor (the
least program doing the same work on every processor), where the group has
one; and, where a job names another job to compare with (versus), by that
job's time in the same round.  The summaries give
the median of those per-round ratios, so that a machine that drifts during
the series slows every job of a round alike.
"""

import statistics
from dataclasses import dataclass, field
from typing import Optional

MiB = 1024 * 1024

# Where a tool comes from.
NATIVE = "native"   # build/release: Linux programs
WIN32 = "win32"     # build/win32-release: Windows programs, run under Wine
SYSTEM = "system"   # a Debian tool found on PATH

# What a job's warm-up run is checked for.
CHECK_TREE = "tree"        # the whole tree came out in Job.tree, byte for byte
CHECK_PACKED = "packed"    # the archive it wrote extracts (by unpacker) to the tree
CHECK_ENTRY = "entry"      # the one entry it took out is whole
CHECK_SUMS = "sums"        # it printed the right SHA-256 of every file, nothing else
CHECK_STATUS = "status"    # only its exit status (a test of an archive)
CHECK_SAME = "same"        # the file it wrote (Job.output) is Job.expect, byte for byte
CHECK_PATCH = "patch"      # the patch it wrote, applied to Job.old by kdat, makes Job.expect
CHECK_MERGED = "merged"    # the archive it wrote passes kdat test, and kdat sum of it gives
                           # the lines of Job.expect (every entry, in order)


@dataclass(frozen=True)
class Tool:
    """A program as the benchmark starts it: the command (run in the job's
    own fresh folder), the build it comes from, and the processors it is
    held to (taskset on the first `cores`, None for all of them).  A Windows
    program runs under Wine."""
    name: str
    argv: tuple
    build: str = SYSTEM
    cores: Optional[int] = None

    @property
    def label(self) -> str:
        """The name in the tables: "unpacker, 2 cores"."""
        if self.cores is None:
            return self.name
        return "%s, %d core%s" % (self.name, self.cores, "" if self.cores == 1 else "s")

    def command(self) -> list:
        cmd = list(self.argv)
        if self.build == WIN32:
            cmd = ["wine"] + cmd
        if self.cores is not None:
            cmd = ["taskset", "-c", "0" if self.cores == 1 else "0-%d" % (self.cores - 1)] + cmd
        return cmd


@dataclass
class Job:
    """One row: a tool on one content, with its standard output sent to a
    file, a pipe, a pseudo-terminal or /dev/null.

    content   what it works on: "compressed" or "stored" (the KDAT archives
              and their zip and tar twins), or a kdat task ("pack", "test",
              "one entry", "sum")
    table     the table it is printed in
    archive   the file hard-linked into the fresh folder before the run
    tree      the folder, relative to the run's folder, that must hold the
              whole tree afterwards (CHECK_TREE)
    premake   a folder made before the run (the peers extract into it)
    again     run once untimed before the timed run, so that every file is
              there already and is cut and written again
    around    two commands run untimed in the run's folder, the first before
              the timed run and the second after it however it ends (a
              mount made for a copy out of it, and its unmount)
    baseline  the job its group's ratios are divided by
    parallel  the group's parallel floor: every job of the group gets a
              ratio to it as well
    versus    the label and stdout of another job of the group, for a
              second ratio in the same round
    output    the file whose size the tables give (an archive it packs)
    entry     the one entry it extracts, with slashes (CHECK_ENTRY)
    expect    what the output is checked against (CHECK_SAME, CHECK_PATCH,
              CHECK_MERGED), an absolute path
    old       the archive a patch it wrote applies to (CHECK_PATCH)
    on_tmpfs  runs in a folder on tmpfs (the Windows rows, and the native
              rows of the extraction on tmpfs); a group of its own
    missing   why it is not run at all; its row says so instead of figures
    """
    content: str
    tool: Tool
    table: str
    stdout: str = "file"
    check: str = CHECK_TREE
    archive: Optional[str] = None
    tree: Optional[str] = None
    premake: Optional[str] = None
    again: bool = False
    around: Optional[tuple] = None
    baseline: bool = False
    parallel: bool = False
    versus: Optional[tuple] = None
    output: Optional[str] = None
    entry: Optional[str] = None
    expect: Optional[str] = None
    old: Optional[str] = None
    on_tmpfs: bool = False
    missing: Optional[str] = None

    @property
    def label(self) -> str:
        return self.tool.label + (", over its tree" if self.again else "")

    @property
    def group(self) -> tuple:
        """The jobs compared within a round: the same content on the same
        system and the same kind of file system (the Windows rows have their
        own floor, and so have the rows on tmpfs)."""
        return (self.tool.build == WIN32, self.on_tmpfs, self.content)

    @property
    def key(self) -> tuple:
        return (self.group, self.label, self.stdout)

    @property
    def cores(self) -> Optional[int]:
        return self.tool.cores


@dataclass(frozen=True)
class Run:
    """One timed run of a job in one round."""
    job: Job
    round: int
    position: int        # its place in the round's shuffled order
    seconds: float       # wall time
    peak_bytes: int      # peak resident memory
    ratio: float         # seconds over the group baseline's in the same round
    versus_ratio: Optional[float] = None    # seconds over the versus job's
    parallel_ratio: Optional[float] = None  # seconds over the group's parallel floor's


@dataclass
class Summary:
    """A job's figures over the rounds: medians of the wall time and of the
    per-round ratios, the range of the ratios, the largest peak.  A job not
    run (Job.missing) has no figures."""
    job: Job
    runs: list = field(default_factory=list)
    size: Optional[int] = None   # bytes of Job.output, from the last round

    @property
    def measured(self) -> bool:
        return bool(self.runs)

    @property
    def seconds(self) -> float:
        return statistics.median(r.seconds for r in self.runs)

    @property
    def ratio(self) -> float:
        return statistics.median(r.ratio for r in self.runs)

    @property
    def low(self) -> float:
        return min(r.ratio for r in self.runs)

    @property
    def high(self) -> float:
        return max(r.ratio for r in self.runs)

    @property
    def versus_ratio(self) -> Optional[float]:
        if self.job.versus is None:
            return None
        return statistics.median(r.versus_ratio for r in self.runs)

    @property
    def parallel_ratio(self) -> Optional[float]:
        """The median ratio to the group's parallel floor; None where the
        group has none."""
        got = [r.parallel_ratio for r in self.runs if r.parallel_ratio is not None]
        return statistics.median(got) if got else None

    @property
    def peak(self) -> int:
        return max(r.peak_bytes for r in self.runs)


def ratios_of_round(jobs, seconds):
    """Each job's ratios in one round: (to its group's baseline, to its
    versus job or None, to its group's parallel floor or None).  seconds:
    the round's wall time of each measured job, by Job.key."""
    baselines = {j.group: seconds[j.key] for j in jobs if j.baseline and j.key in seconds}
    parallel = {j.group: seconds[j.key] for j in jobs if j.parallel and j.key in seconds}
    out = {}
    for j in jobs:
        if j.key not in seconds:
            continue
        mine = seconds[j.key]
        versus = None
        if j.versus is not None:
            versus = mine / seconds[(j.group,) + tuple(j.versus)]
        floor = mine / parallel[j.group] if j.group in parallel else None
        out[j.key] = (mine / baselines[j.group], versus, floor)
    return out


def median_difference(summaries, a, b, per):
    """The median over the rounds of job a's time less job b's (the same
    round), divided by per, in microseconds."""
    ta = {r.round: r.seconds for r in summaries[a].runs}
    tb = {r.round: r.seconds for r in summaries[b].runs}
    return statistics.median(ta[n] - tb[n] for n in ta) / per * 1e6


@dataclass
class Table:
    """A table as printed and written to table.md: a title, the column
    names (a trailing ":" right-aligns a column), rows of cells, and notes
    printed under it."""
    title: str
    columns: list
    rows: list = field(default_factory=list)
    notes: list = field(default_factory=list)

    def markdown(self) -> str:
        names = [c.rstrip(":") for c in self.columns]
        rule = ["---:" if c.endswith(":") else "---" for c in self.columns]
        lines = ["| " + " | ".join(names) + " |", "|" + "|".join(rule) + "|"]
        lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in self.rows]
        text = "### %s\n\n%s\n" % (self.title, "\n".join(lines))
        if self.notes:
            text += "\n" + "\n".join("- " + n for n in self.notes) + "\n"
        return text
