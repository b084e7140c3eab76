"""Summarise one ctest run from its JUnit file (ctest --output-junit).

    ctest-summary.py JUNIT_XML

Prints one line of counts, then every failed test, every skipped or
disabled test by name with the reason it gave (GoogleTest's GTEST_SKIP
message), and the cases that a passing test skipped inside itself (a test
that runs a whole GoogleTest program, such as the conformance suite under
Wine, whose cases that run on the stand-in only skip on the platform by
design). Those are listed, but they are the test's own choice, not a
skipped test.

Exit status: 0 when no test was skipped or disabled, 1 when one was, 2 when
the file cannot be read. Failures are not part of it: ctest's own exit
status tells those.
"""
import re
import sys
import xml.etree.ElementTree as ElementTree

# One GoogleTest case that skipped: its name, then what it printed, whose
# "file:line: Skipped" line is followed by the reason.
SKIPPED_CASE = re.compile(r"^\[ RUN      \] (\S+)\n(.*?)^\[  SKIPPED \] \1 \(", re.M | re.S)
SKIP_MESSAGE = re.compile(r"^\S+:\d+: Skipped\n(.*)", re.M | re.S)


def skipped_cases(output):
    """[(case, reason)] of the GoogleTest cases that skipped in output."""
    cases = []
    for match in SKIPPED_CASE.finditer(output):
        message = SKIP_MESSAGE.search(match.group(2))
        reason = " ".join(message.group(1).split()) if message else ""
        cases.append((match.group(1), reason or "(no reason given)"))
    return cases


def grouped(items):
    """{reason: [names]} in the order reasons first come."""
    groups = {}
    for name, reason in items:
        groups.setdefault(reason, []).append(name)
    return groups


def names(listed, most=4):
    """Up to most names, then how many more."""
    shown = ", ".join(listed[:most])
    return shown + (f" and {len(listed) - most} more" if len(listed) > most else "")


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: ctest-summary.py JUNIT_XML\n")
        return 2
    try:
        suite = ElementTree.parse(sys.argv[1]).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"no test results ({error})")
        return 2
    passed, failed, skipped, inside = [], [], [], []
    for case in suite.iter("testcase"):
        name = case.get("name", "?")
        status = case.get("status", "")
        output = case.findtext("system-out") or ""
        if status == "run":
            passed.append(name)
            inside.extend((inner, (name, reason)) for inner, reason in skipped_cases(output))
        elif status == "disabled":
            skipped.append((name, "disabled"))
        elif status == "notrun" and case.find("skipped") is not None:
            found = skipped_cases(output)
            skipped.append((name, found[0][1] if found else "skipped (no reason in its output)"))
        else:
            failed.append(name)
    total = len(passed) + len(failed) + len(skipped)
    print(f"{total} tests: {len(passed)} passed, {len(failed)} failed, {len(skipped)} skipped")
    if failed:
        print(f"  failed: {names(failed, 10)}")
    for reason, listed in grouped(skipped).items():
        count = f"{len(listed)} tests" if len(listed) > 1 else "1 test"
        print(f"  skipped, {count} ({names(listed, len(listed))}): {reason}")
    for (test, reason), listed in grouped(inside).items():
        count = f"{len(listed)} cases" if len(listed) > 1 else "1 case"
        print(f"  inside {test}, which passed, {count} skipped by the test itself ({names(listed)}): {reason}")
    return 1 if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
