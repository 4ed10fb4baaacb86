#!/usr/bin/env python3
"""summary.py [--skipped N] LOG.json...: one closing line over meson's own
records of test runs; a missing record counts as a failure, and N stages
that could not run count as skips. Each subtest that a TAP test skipped is
listed with its reason before that line, and counted in it."""
import json
import re
import sys

args = sys.argv[1:]
extra_skips = 0
if args[:1] == ["--skipped"]:
    extra_skips, args = int(args[1]), args[2:]
results = []
skipped_subtests = []
for path in args:
    try:
        with open(path) as log:
            records = [json.loads(line) for line in log]
    except OSError:
        records = [{"result": "FAIL"}]
    for record in records:
        results.append(record["result"])
        for line in (record.get("stdout") or "").splitlines():
            skip = re.match(r"ok \d+ - (.*?) # SKIP ?(.*)$", line)
            if skip:
                skipped_subtests.append(f"{record['name']}: {skip[1]}: {skip[2]}")
for subtest in skipped_subtests:
    print(f"skipped subtest: {subtest}")
passed = sum(r in ("OK", "EXPECTEDFAIL") for r in results)
skipped = sum(r == "SKIP" for r in results) + extra_skips
failed = len(results) - passed - (skipped - extra_skips)
subtests = len(skipped_subtests)
print(f"summary: {passed} passed, {failed} failed, {skipped} skipped;"
      f" {subtests} subtest{'' if subtests == 1 else 's'} skipped")
