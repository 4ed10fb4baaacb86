#!/bin/sh
# Installs what is missing, builds, and runs the whole test suite.
set -u
cd "$(dirname "$0")/.."
scripts/build.sh || { echo "summary: build failed"; exit 1; }

meson test -C build --print-errorlogs
status=$?

# One closing line, counted from meson's own record of the run.
python3 - build/meson-logs/testlog.json <<'PY'
import json, sys
results = [json.loads(line)["result"] for line in open(sys.argv[1])]
passed = sum(r in ("OK", "EXPECTEDFAIL") for r in results)
skipped = sum(r == "SKIP" for r in results)
failed = len(results) - passed - skipped
print(f"summary: {passed} passed, {failed} failed, {skipped} skipped")
PY
exit $status
