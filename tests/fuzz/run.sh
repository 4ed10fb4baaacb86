#!/bin/sh
# run.sh FUZZER SECONDS: fuzzes for SECONDS from the fixtures as seeds, in a
# fresh corpus; fails on any crash, leak or sanitizer report.
set -u
fuzzer=${1:?usage: run.sh FUZZER SECONDS}
seconds=${2:?usage: run.sh FUZZER SECONDS}

# UBSan reports must end the run, not scroll by.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# The durable write is cheap on a tmpfs, so more inputs fit in the time.
[ -w /dev/shm ] && export TMPDIR=/dev/shm
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
# The target's own scratch folders go with the rest.
export TMPDIR=$work

"$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  -dict="$(dirname "$0")/keyfile.dict" -artifact_prefix="$work/" \
  "$work/corpus" "${TEST_DATA:?}" 2>"$work/log"
status=$?
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' "$work/log"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log"
  for crash in "$work"/crash-* "$work"/leak-*; do
    [ -e "$crash" ] && { echo "input $crash:"; od -c "$crash" | head -n 20; }
  done
fi
exit "$status"
