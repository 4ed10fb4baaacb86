#!/bin/bash
# Readers that poll the target while run after run replaces it never see a
# partial or missing file, and no temporary file is left at the end.

set -u
. "$(dirname "$0")/harness.sh"

# reader TARGET DIR: reads TARGET until DIR/stop exists; keeps any read that
# is neither expected file, and counts its reads in DIR/reads.$BASHPID.
reader() {
  local reads=0 snapshot=$2/snapshot.$BASHPID
  while [ ! -e "$2/stop" ]; do
    if ! cat "$1" >"$snapshot" 2>/dev/null; then
      echo "missing after $reads reads" >>"$2/bad.$BASHPID"
    elif ! cmp -s "$snapshot" "$TEST_DATA/basic.expected" &&
      ! cmp -s "$snapshot" "$TEST_DATA/comments.expected"; then
      cp "$snapshot" "$2/bad.$BASHPID.$reads"
    fi
    reads=$((reads + 1))
    # A tool slowed by a wrapper such as valgrind would otherwise be starved
    # by busy readers on a small machine; a pause still leaves many reads
    # per replacement.
    [ -z "${TOOL_WRAPPER-}" ] || sleep 0.01
  done
  echo "$reads" >"$2/reads.$BASHPID"
}

test_readers_see_whole_files() {  # READERS RUNS
  reap_jobs_on_exit
  new_workdir
  local readers=$TMP/readers i fixture
  mkdir "$readers"
  cp "$TEST_DATA/basic.expected" "$W/out.conf"
  for i in $(seq "$1"); do reader "$W/out.conf" "$readers" & done

  for i in $(seq "$2"); do
    if [ $((i % 2)) -eq 1 ]; then fixture=comments; else fixture=basic; fi
    run_tool --conf "$TEST_DATA/$fixture.conf" "$W/out.conf"
    assert_quiet_exit
    assert_log
  done
  touch "$readers/stop"
  wait

  local bad
  bad=$(ls "$readers" | grep '^bad' || true)
  [ -z "$bad" ] || fail "readers saw partial or missing files:" "$bad" \
    "$(cat "$readers"/bad.* 2>/dev/null | head -n 20)"
  local total
  total=$(($(cat "$readers"/reads.* | paste -sd+)))
  [ "$total" -gt "$2" ] || fail "only $total reads during $2 runs"
  echo "# $total reads by $1 readers during $2 runs" >&2
  assert_file_eq "$TEST_DATA/basic.expected" "$W/out.conf"
  assert_listing "$W" out.conf
}

run_test "readers during 60 replacements" test_readers_see_whole_files 4 60
finish_tests
