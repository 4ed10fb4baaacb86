#!/bin/bash
# Installs what is missing, builds, and runs the whole test suite: in the
# normal build, under valgrind's memcheck, in an ASan+UBSan build, and the
# fuzzer for FUZZ_SECONDS (60 by default). Ends in one summary line.
set -u
cd "$(dirname "$0")/.."
fuzz_seconds=${FUZZ_SECONDS:-60}

{ scripts/build.sh strace rsyslog valgrind && scripts/install-clang-runtime.sh &&
  meson configure build -Dmemcheck=true; } ||
  { echo "summary: build failed"; exit 1; }

# Sanitizer reports end the run that raised them; GLib's slice allocator
# would hide leaks from both checkers.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export G_SLICE=always-malloc

status=0
logs=()
skipped_stages=0
stage() {  # NAME BUILD_DIR LOG MESON_TEST_ARGS...
  local name=$1 dir=$2 log=$3
  shift 3
  echo "== $name"
  rm -f "$dir/meson-logs/$log.json"
  logs+=("$dir/meson-logs/$log.json")
  meson test -C "$dir" --print-errorlogs --logbase "$log" "$@" || status=1
}

stage "tests" build tests --no-suite valgrind
stage "tests under valgrind memcheck" build memcheck --suite valgrind

[ -f build-asan/build.ninja ] ||
  meson setup build-asan -Dwerror=true -Db_sanitize=address,undefined >/dev/null
meson compile -C build-asan >/dev/null || { echo "ASan build failed"; status=1; }
stage "tests in the ASan+UBSan build" build-asan asan

scripts/build-fuzz.sh && meson configure build-fuzz -Dfuzz_seconds="$fuzz_seconds" ||
  { echo "fuzz build failed"; status=1; }
stage "fuzzing for ${fuzz_seconds}s" build-fuzz fuzz --suite fuzz

# One closing line, counted from meson's own records of the runs.
python3 scripts/summary.py --skipped "$skipped_stages" "${logs[@]}"
exit $status
