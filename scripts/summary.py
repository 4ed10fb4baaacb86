#!/usr/bin/env python3
"""summary.py [--skipped N] [--require NAME,...] [--require-root-groups]
[--no-user-namespace WHY] LOG.json...: one closing line over meson's own
records of test runs; a missing record counts as a failure, and N stages
that could not run count as skips. Each test that skipped whole, and each
subtest that a TAP test or a GoogleTest case skipped, is listed with its
reason before that line, and counted in it. WHY, where given, says why this
machine gives no user namespace, after the skips that want one.

With --require, each test named must have run and passed in every log that
holds it, with no GoogleTest case skipped; --require-root-groups names the
groups that the machine's root always can run. Each one that did not is
named before the closing line, counted there as failed, and the exit status
is 1."""
import json
import re
import sys

# What the sandbox gives the machine's root whatever the kernel: a skip of
# any of these as root is a broken sandbox, not a missing tool.
ROOT_GROUPS = ["unit", "e2e", "modes", "faults", "durability", "kills",
               "readers", "hostile", "devlog"]

args = sys.argv[1:]
extra_skips = 0
required = []
no_user_namespace = ""
while args[:1] in (["--skipped"], ["--require"], ["--require-root-groups"],
                   ["--no-user-namespace"]):
    if args[0] == "--skipped":
        extra_skips, args = int(args[1]), args[2:]
    elif args[0] == "--no-user-namespace":
        no_user_namespace, args = args[1], args[2:]
    elif args[0] == "--require":
        required += [n for n in args[1].split(",") if n]
        args = args[2:]
    else:
        required += ROOT_GROUPS
        args = args[1:]
required = list(dict.fromkeys(required))


def gtest_skip_reasons(stdout):
    """Case -> the message of its GTEST_SKIP, from GoogleTest's output: the
    lines under "FILE:LINE: Skipped", up to its trace or the case's end."""
    reasons = {}
    case = None
    lines = None
    for line in stdout.splitlines():
        run = re.match(r"\[ RUN      \] (\w+\.\w+)", line)
        if run:
            case, lines = run[1], None
        elif line.endswith(": Skipped") and case:
            lines = reasons.setdefault(case, [])
        elif lines is not None:
            if not line or line.startswith("[") or line == "Google Test trace:":
                lines = None
            else:
                lines.append(line.strip())
    return {case: " ".join(lines) for case, lines in reasons.items() if lines}


def explained(reason):
    """A skip's reason, with why this machine gives no user namespace where
    the reason is a namespace that was refused."""
    if no_user_namespace and re.search(r"\bnamespace\b", reason):
        return f"{reason}: {no_user_namespace}"
    return reason


results = []
names = []
faulty = []
skipped_tests = []
skipped_subtests = []
# Name -> what kept each of its runs from passing, "" for a run that passed.
runs = {}
for path in args:
    try:
        with open(path) as log:
            records = [json.loads(line) for line in log]
    except OSError:
        records = [{"name": path, "result": "FAIL"}]
    for record in records:
        # Meson may name a test after its project and suite too, as
        # "project:suite / name" or "suite - project:name": keep the name.
        name = re.split(r":| / | - ", record["name"])[-1]
        result = record["result"]
        results.append(result)
        names.append(name)
        stdout = record.get("stdout") or ""
        cases = []
        for line in stdout.splitlines():
            skip = re.match(r"ok \d+ - (.*?) # SKIP ?(.*)$", line)
            if skip:
                skipped_subtests.append(f"{name}: {skip[1]}: {skip[2]}")
        # GoogleTest lists each skipped case twice: as it runs, and at the end.
        case_reasons = gtest_skip_reasons(stdout)
        for case in dict.fromkeys(
                re.findall(r"^\[  SKIPPED \] (\w+\.\w+)", stdout, re.M)):
            cases.append(case)
            why = case_reasons.get(case)
            skipped_subtests.append(f"{name}: {case}" + (f": {why}" if why else ""))
        # Why a TAP test skipped whole or bailed out, in its own words.
        why = re.search(r"^1\.\.0 # SKIP ?(.*)$|^Bail out! ?(.*)$", stdout, re.M)
        reason = (why[1] or why[2]) if why else ""
        if not reason and result != "OK":
            why = re.search(r"cannot enter the sandbox.*$", stdout, re.M)
            reason = why[0] if why else ""
        if result == "SKIP":
            skipped_tests.append(f"{name}: {reason or 'skipped'}")
        if result not in ("OK", "EXPECTEDFAIL"):
            fault = result + (f": {reason}" if reason else "")
        elif cases:
            whys = [w for w in dict.fromkeys(case_reasons.get(c) for c in cases)
                    if w]
            fault = (f"{len(cases)} case{'' if len(cases) == 1 else 's'} skipped"
                     + (f": {'; '.join(whys)}" if whys else ""))
        else:
            fault = ""
        runs.setdefault(name, []).append(fault)
        faulty.append(fault)

missing = []
for name in required:
    faults = [explained(f) for f in runs.get(name, ["not run"]) if f]
    if faults:
        missing.append(f"{name} ({'; '.join(dict.fromkeys(faults))})")

for test in skipped_tests:
    print(f"skipped test: {test}")
for subtest in skipped_subtests:
    print(f"skipped subtest: {subtest}")
for test in missing:
    print(f"required test did not run and pass: {test}")
# Where no required test said so, why the skips for want of a namespace.
if (no_user_namespace and not any(no_user_namespace in m for m in missing)
        and any(re.search(r"\bnamespace\b", s)
                for s in skipped_tests + skipped_subtests)):
    print(f"no user namespace here: {no_user_namespace}")
# A required test that did not run and pass counts as failed.
counted = ["FAIL" if name in required and fault else result
           for result, name, fault in zip(results, names, faulty)]
passed = sum(r in ("OK", "EXPECTEDFAIL") for r in counted)
skipped = sum(r == "SKIP" for r in counted) + extra_skips
failed = (len(counted) - passed - (skipped - extra_skips)
          + sum(name not in runs for name in required))
subtests = len(skipped_subtests)
print(f"summary: {passed} passed, {failed} failed, {skipped} skipped;"
      f" {subtests} subtest{'' if subtests == 1 else 's'} skipped")
sys.exit(1 if missing else 0)
