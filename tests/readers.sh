#!/bin/bash
# Readers that poll the target while run after run replaces it never see a
# partial or missing file, and no temporary file is left at the end.

set -u
. "$(dirname "$0")/harness.sh"

# The bytes of FILE in the variable NAME, read by bash itself.
read_file() {  # NAME FILE
  IFS= read -r -d '' "$1" <"$2" || true
}

# reader TARGET DIR: reads TARGET until DIR/stop exists; keeps any read that
# is neither expected file, and counts its reads in DIR/reads.$BASHPID. Its
# reads and its pauses between them are bash's own, with no process started:
# four readers that forked cat and cmp for each read kept a small machine
# busy and starved the tool and whatever else ran there.
reader() {
  local reads=0 content basic comments in pause wait=0.001
  read_file basic "$TEST_DATA/basic.expected"
  read_file comments "$TEST_DATA/comments.expected"
  # A tool slowed by a wrapper such as valgrind takes far longer a run; a
  # longer pause still leaves many reads per replacement.
  [ -z "${TOOL_WRAPPER-}" ] || wait=0.01
  # A FIFO that no one writes, on which a read times out after the pause.
  exec {pause}<>"$2/pause"
  while [ ! -e "$2/stop" ]; do
    if ! { exec {in}<"$1"; } 2>/dev/null; then
      echo "missing after $reads reads" >>"$2/bad.$BASHPID"
    else
      IFS= read -r -d '' -u "$in" content || true
      exec {in}<&-
      [[ $content == "$basic" || $content == "$comments" ]] ||
        printf '%s' "$content" >"$2/bad.$BASHPID.$reads"
    fi
    reads=$((reads + 1))
    read -r -t "$wait" -u "$pause" _ || true
  done
  echo "$reads" >"$2/reads.$BASHPID"
}

test_readers_see_whole_files() {  # READERS RUNS
  reap_jobs_on_exit
  new_workdir
  local readers=$TMP/readers i fixture
  mkdir "$readers"
  mkfifo "$readers/pause"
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
