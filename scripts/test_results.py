#!/usr/bin/env python3
"""Counts the results of one test stage and prints one line
"N passed, N failed, N skipped" (after the names of what failed or skipped,
and a line "retries: N" when a test was started again).

    test_results.py ctest RESULTS_DIR   ctest's JUnit file RESULTS_DIR/ctest.xml,
                                        with the inner results of whole test
                                        programs beside it
    test_results.py log FILE            the last summary line a script printed

A ctest test that runs a whole test program (a GoogleTest program under
Wine, a Python unittest script) leaves its own results beside ctest's:
NAME.gtest.xml or NAME.unittest.json. Its cases are counted instead of the
one ctest test, so a skip inside it is seen as a skip. A disabled GoogleTest
case counts as a skip too, as it does natively.

Nothing run is no pass: a stage whose JUnit file holds no test, or a test
program whose results hold no case, is a failure. A unittest script's
results also name each retry of a flaky start ("retries"): they are listed
and counted, and the count is printed on a line of its own.

Where the environment says CI=true, a skip that tests/expected_skips.txt
does not list counts as a failure. Exit code 0 when nothing failed.
"""

import fnmatch
import json
import os
import re
import sys
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXPECTED_SKIPS = os.path.join(ROOT, "tests", "expected_skips.txt")
SUMMARY = re.compile(r"^(?:[A-Za-z]+: )?(\d+) passed, (\d+) failed(?:, (\d+) skipped)?\s*$")


class Counts:
    def __init__(self):
        self.passed = 0
        self.failed = []
        self.skipped = []
        self.retries = []

    def line(self):
        return "%d passed, %d failed, %d skipped" % (self.passed, len(self.failed), len(self.skipped))


def gtest_cases(path):
    """(name, outcome) of every case in a GoogleTest XML report."""
    for case in ET.parse(path).getroot().iter("testcase"):
        name = "%s.%s" % (case.get("classname"), case.get("name"))
        if case.find("failure") is not None:
            yield name, "failed"
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            yield name, "skipped"
        elif case.get("status") == "run":
            yield name, "passed"
        else:
            # status "notrun": a disabled test. Natively ctest lists it as
            # not run; both count it as a skip, which CI holds to the list.
            yield name, "skipped"


def unittest_cases(path):
    return _unittest_report(path)["cases"]


def unittest_retries(path):
    return _unittest_report(path).get("retries", [])


def _unittest_report(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def ctest_counts(results_dir):
    counts = Counts()
    junit = os.path.join(results_dir, "ctest.xml")
    if not os.path.exists(junit):
        counts.failed.append("ctest wrote no results (%s)" % junit)
        return counts
    cases = list(ET.parse(junit).getroot().iter("testcase"))
    if not cases:
        counts.failed.append("ctest ran no test (%s)" % junit)
    for case in cases:
        name, status = case.get("name"), case.get("status")
        skipped = case.find("skipped")
        inner = None
        for suffix, reader in ((".gtest.xml", gtest_cases), (".unittest.json", unittest_cases)):
            path = os.path.join(results_dir, name + suffix)
            if status != "notrun" and os.path.exists(path):
                try:
                    inner = [tuple(c) for c in reader(path)]
                    if suffix == ".unittest.json":
                        counts.retries += ["%s: %s" % (name, r) for r in unittest_retries(path)]
                except (OSError, ValueError, KeyError, TypeError, ET.ParseError) as e:
                    inner = [(name + " (unreadable results: %s)" % e, "failed")]
                if not inner:
                    inner = [("(its results hold no test case)", "failed")]
        if inner is not None:
            for inner_name, outcome in inner:
                full = "%s: %s" % (name, inner_name)
                if outcome == "passed":
                    counts.passed += 1
                elif outcome == "skipped":
                    counts.skipped.append(full)
                else:
                    counts.failed.append(full)
            # A program that crashed after its last case still failed.
            if status == "fail" and not any(o == "failed" for _, o in inner):
                counts.failed.append(name + " (exit code)")
        elif status == "run":
            counts.passed += 1
        elif status == "notrun" and skipped is not None and skipped.get("message", "").startswith("SKIP_"):
            counts.skipped.append(name)
        elif status == "disabled":
            # A disabled GoogleTest case: a skip, as under Wine.
            counts.skipped.append(name)
        else:
            why = skipped.get("message") if skipped is not None else status
            counts.failed.append("%s (%s)" % (name, why))
    return counts


def log_counts(path):
    """The last "N passed, N failed[, N skipped]" line of a script's output;
    a script that printed none, or counted nothing, failed."""
    counts = Counts()
    found = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = SUMMARY.match(line.strip())
            if m:
                found = m
    if not found:
        counts.failed.append("%s printed no summary line" % os.path.basename(path))
        return counts
    counts.passed = int(found.group(1))
    counts.failed = ["(counted by the script)"] * int(found.group(2))
    counts.skipped = ["(counted by the script)"] * int(found.group(3) or 0)
    if not (counts.passed or counts.failed or counts.skipped):
        counts.failed.append("%s counted no check" % os.path.basename(path))
    return counts


def expected_skip_patterns():
    patterns = []
    if os.path.exists(EXPECTED_SKIPS):
        with open(EXPECTED_SKIPS, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    patterns.append(line)
    return patterns


def main(argv):
    if len(argv) != 3 or argv[1] not in ("ctest", "log"):
        print(__doc__, file=sys.stderr)
        return 2
    counts = ctest_counts(argv[2]) if argv[1] == "ctest" else log_counts(argv[2])
    if os.environ.get("CI", "").lower() == "true":
        patterns = expected_skip_patterns()
        for name in list(counts.skipped):
            if not any(fnmatch.fnmatchcase(name, p) for p in patterns):
                counts.skipped.remove(name)
                counts.failed.append(name + " (skipped, and not an expected skip)")
    for name in counts.skipped:
        if name != "(counted by the script)":
            print("skipped: " + name)
    for name in counts.failed:
        if name != "(counted by the script)":
            print("failed: " + name)
    for name in counts.retries:
        print("retried: " + name)
    print("retries: %d" % len(counts.retries))
    print(counts.line())
    return 1 if counts.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
