"""The sample archive (examples/sample.json), as the release checks use it:
written with the project's archive writer, and the tree that extracting it
must give."""

import json
import os

import harness

DESCRIPTION = os.path.join(harness.SOURCE_DIR, "examples", "sample.json")


def description():
    with open(DESCRIPTION, encoding="utf-8") as f:
        return json.load(f)


def write(path):
    harness.kdat.write(description(), path)


def tree(base="sample"):
    """What the output folder's parent holds after the extraction, in the
    form of harness.list_tree."""
    want = {}
    for e in description()["entries"]:
        want[base + "/" + e["name"].replace("\\", "/")] = harness.kdat.entry_contents(e)
    return harness.with_parents(want)


def check_extraction(code, out, err, folder, base="sample"):
    """Problems with one extraction of the sample into folder/base, as a
    list of lines (empty when it went right)."""
    problems = []
    if code != 0:
        problems.append("exit code %d, want 0" % code)
    errors = [line for line in out.splitlines() if line.startswith("ERROR")]
    if errors:
        problems.append("it stopped on an error: " + " / ".join(errors))
    got = {p: v for p, v in harness.list_tree(folder).items()
           if p == base + "/" or p.startswith(base + "/")}
    difference = harness.diff_trees(tree(base), got)
    if difference:
        problems.append("the extracted tree differs:\n" + difference)
    if problems:
        problems.append("its output:\n" + out + err)
    return problems
