#!/usr/bin/env python3
"""summary.py [--skipped N] LOG.json...: one closing line over meson's own
records of test runs; a missing record counts as a failure, and N stages
that could not run count as skips."""
import json
import sys

args = sys.argv[1:]
extra_skips = 0
if args[:1] == ["--skipped"]:
    extra_skips, args = int(args[1]), args[2:]
results = []
for path in args:
    try:
        with open(path) as log:
            results += [json.loads(line)["result"] for line in log]
    except OSError:
        results.append("FAIL")
passed = sum(r in ("OK", "EXPECTEDFAIL") for r in results)
skipped = sum(r == "SKIP" for r in results) + extra_skips
failed = len(results) - passed - (skipped - extra_skips)
print(f"summary: {passed} passed, {failed} failed, {skipped} skipped")
