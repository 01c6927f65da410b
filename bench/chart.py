"""The benchmark's ratios drawn as a chart (matplotlib, Debian's
python3-matplotlib): one panel a table, one bar a job, its median ratio
with the range over the rounds as a whisker, and a dashed line at 1, the
time of what the panel compares with."""

import statistics

import matplotlib

matplotlib.use("Agg")  # no display: the chart goes to a file
import matplotlib.pyplot as plt  # noqa: E402

PANELS = [  # (table, what its ratios are to)
    ("extraction", "the floor"),
    ("extraction-tmpfs", "the floor on tmpfs"),
    ("cores", "the floor on every core"),
    ("tiny", "the floor"),
    ("windows", "floor.exe under Wine"),
    ("kdat", "the group's first tool; kdat extract: to unpacker on every core"),
]
COLOURS = {"ours": "#1f77b4", "floor": "#7f7f7f", "other": "#ff7f0e"}


def bar_of(s):
    """(name, median ratio, lowest, highest, kind) of one measured job."""
    job = s.job
    if job.table == "kdat" and job.versus is not None:
        ratios = [r.versus_ratio for r in s.runs]
    else:
        ratios = [r.ratio for r in s.runs]
    median = statistics.median(ratios)
    name = "%s: %s%s" % (job.content, job.label, "" if job.stdout == "file" else " (%s)" % job.stdout)
    if job.label.startswith(("unpacker", "kdat")):
        kind = "ours"
    elif job.label.startswith(("floor", "parallel")):
        kind = "floor"
    else:
        kind = "other"
    return name, median, min(ratios), max(ratios), kind


def draw(summaries, path, title):
    panels = []
    for table, against in PANELS:
        # a job that was not run keeps its line, with the reason for a bar
        bars = [bar_of(s) if s.measured else ("%s: %s" % (s.job.content, s.job.label), None, None, None,
                                               s.job.missing)
                for s in summaries if s.job.table == table]
        if bars:
            panels.append((table, against, bars))
    heights = [len(bars) + 1.5 for _, _, bars in panels]
    fig, axes = plt.subplots(len(panels), 1, figsize=(10, 0.28 * sum(heights) + 1),
                             gridspec_kw={"height_ratios": heights}, squeeze=False)
    for ax, (table, against, bars) in zip(axes[:, 0], panels):
        y = list(range(len(bars)))[::-1]
        drawn = [(yi, b) for yi, b in zip(y, bars) if b[1] is not None]
        ax.barh([yi for yi, _ in drawn], [b[1] for _, b in drawn], height=0.7,
                color=[COLOURS[b[4]] for _, b in drawn],
                xerr=[[b[1] - b[2] for _, b in drawn], [b[3] - b[1] for _, b in drawn]],
                error_kw={"elinewidth": 0.8, "capsize": 2, "ecolor": "#333333"})
        for yi, b in zip(y, bars):
            if b[1] is None:
                ax.text(0.02, yi, b[4], va="center", fontsize=7, style="italic")
            else:
                ax.text(b[3], yi, " %.2f" % b[1], va="center", fontsize=7)
        ax.set_yticks(y)
        ax.set_yticklabels([b[0] for b in bars], fontsize=7)
        ax.axvline(1.0, color="black", linestyle="--", linewidth=0.8)
        ax.set_xlim(0, max(b[3] for _, b in drawn) * 1.12)
        ax.set_ylim(-0.7, len(bars) - 0.3)
        ax.grid(axis="x", linewidth=0.3)
        ax.set_title("%s: wall time over %s, median of per-round ratios" % (table, against),
                     fontsize=8, loc="left")
        ax.tick_params(axis="x", labelsize=7)
    fig.suptitle(title + "  (lower is faster; whiskers: lowest and highest round)", fontsize=9)
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.4 / fig.get_figheight()))
    fig.savefig(path, dpi=110)
    plt.close(fig)
