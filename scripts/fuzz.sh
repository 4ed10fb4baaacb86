#!/bin/sh
# scripts/fuzz.sh [SECONDS]: builds the libFuzzer target and runs it for
# SECONDS (default 600). With FUZZ_CHECK_STABLE=1 in the environment it also
# stops at the first input whose output GLib does not reproduce when synced
# again (see the README's notes for the one kind known).
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-600}
scripts/build-fuzz.sh
TEST_DATA=tests/data exec tests/fuzz/run.sh build-fuzz/tests/fuzz/fuzz-sync-profiles "$seconds"
