#!/usr/bin/env python3
"""Fails when a test of this build has no TIMEOUT of its own.

    check_timeouts.py CTEST BUILD_DIR

Without one a hung test holds the whole run until CTest's default limit,
if any, instead of failing alone.  Reads what CTest knows of every test of
the build (ctest --show-only=json-v1) and names each test that lacks the
property, with the place in the CMake files that added it.
"""

import json
import subprocess
import sys


def where(graph, index):
    """file:line of the call that added the test: the innermost frame of
    its backtrace outside CMake's own modules (gtest_add_tests calls
    add_test for the project), or "" when unknown."""
    if index is None or not graph:
        return ""
    first = None
    while index is not None:
        node = graph["nodes"][index]
        place = "%s:%d" % (graph["files"][node["file"]], node.get("line", 0))
        first = first or place
        if "/Modules/" not in graph["files"][node["file"]]:
            return place
        index = node.get("parent")
    return first


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: check_timeouts.py CTEST BUILD_DIR\n")
        return 2
    ctest, build = argv[1:]
    shown = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, check=True,
                           stdout=subprocess.PIPE).stdout
    info = json.loads(shown)
    tests = info.get("tests", [])
    if not tests:
        print("CTest lists no tests in %s: nothing was checked" % build)
        return 1
    graph = info.get("backtraceGraph")
    missing = []
    for t in tests:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        timeout = props.get("TIMEOUT")
        if not timeout or float(timeout) <= 0:
            missing.append("  %s (added at %s)" % (t["name"], where(graph, t.get("backtrace"))))
    if missing:
        print("tests without a TIMEOUT:")
        print("\n".join(missing))
        return 1
    print("every test of %s has a TIMEOUT" % build)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
