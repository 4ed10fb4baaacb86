#!/bin/bash
# SIGKILL at each writing system call of a run, and at random moments of a
# slowed run: afterwards the target is, byte for byte, the old file or the
# new one, and the next run succeeds. A kill may leave a stale temporary
# file beside the target; the next run does not mind it.

set -u
. "$(dirname "$0")/harness.sh"

new=$TEST_DATA/basic.expected

# The target holds the old file or the new one, never anything else.
assert_old_or_new() {
  cmp -s "$new" "$1" || [ "$(cat "$1"; echo x)" = "${old_contents}x" ] ||
    fail "$1 is neither the old nor the new file:" "$(cat "$1")"
}

# Only the target, and perhaps stale temporary files, are in the folder.
assert_only_target_and_temporaries() {
  local name
  for name in $(ls -A "$W"); do
    [[ $name == out.conf || $name =~ ^out\.conf\.[A-Za-z0-9]{6}$ ]] ||
      fail "unexpected $name in $W"
  done
}

assert_next_run_succeeds() {
  run_tool --conf "$TEST_DATA/basic.conf" "$W/out.conf"
  assert_quiet_exit
  assert_log
  assert_file_eq "$new" "$W/out.conf"
  assert_mode "$W/out.conf" 640
}

test_kill_at_call() {  # SYSCALL N
  skip_under_opaque_wrapper
  new_workdir
  make_target "$W/out.conf"
  run_tool --conf "$TEST_DATA/basic.conf" \
    --strace "-e inject=$1:signal=SIGKILL:when=$2" "$W/out.conf"
  assert_eq 137 "$rc" "exit status of the killed run"
  assert_old_or_new "$W/out.conf"
  assert_only_target_and_temporaries
  assert_next_run_succeeds
}

# Every system call is slowed, so that a kill at a random moment falls
# anywhere in the run.
test_kill_at_random_moments() {  # ROUNDS
  skip_under_opaque_wrapper
  reap_jobs_on_exit
  new_workdir
  local round tool delay sandbox outcomes=()
  for round in $(seq "$1"); do
    make_target "$W/out.conf"
    rm -f "$TMP"/trace.*
    env -i PATH=/usr/bin:/bin ASAN_OPTIONS=detect_leaks=0 "$SANDBOX_RUN" \
      --conf "$TEST_DATA/basic.conf" --syslog "$TMP/syslog" -- \
      /usr/bin/strace -ff -o "$TMP/trace" -e inject=all:delay_exit=2000 \
      ${TOOL_WRAPPER-} "$SYNC_TAVREL_CONF" "$W/out.conf" >/dev/null 2>&1 &
    sandbox=$!
    # strace names its trace after the tool's process id once it starts.
    for _ in $(seq 500); do
      tool=$(ls "$TMP"/trace.* 2>/dev/null | head -n 1)
      [ -z "$tool" ] || break
      sleep 0.01
    done
    [ -n "$tool" ] || fail "the tool did not start"
    delay=$((RANDOM % 300))
    sleep "0.$(printf '%03d' "$delay")"
    kill -KILL "${tool##*.}" 2>/dev/null
    wait "$sandbox"
    assert_old_or_new "$W/out.conf"
    assert_only_target_and_temporaries
    if cmp -s "$new" "$W/out.conf"; then outcomes+=(new); else outcomes+=(old); fi
    [ "$(ls -A "$W" | wc -l)" -eq 1 ] || outcomes+=(stale-temporary)
  done
  # Shows that the kills fell early, late and in the middle of the write.
  echo "# outcomes: $(printf '%s\n' "${outcomes[@]}" | sort | uniq -c | xargs)" >&2
  assert_next_run_succeeds
}

if tool_traceable; then
  # Counted before the runs, whose traces replace the counting run's.
  counts=$(writing_call_counts) ||
    run_test "a traced run to count writing calls in" fail "none"
  while read -r call count; do
    for n in $(seq "$count"); do
      run_test "SIGKILL at $call $n of $count" test_kill_at_call "$call" "$n"
    done
  done <<<"$counts"
fi
run_test "SIGKILL at random moments" test_kill_at_random_moments 20
finish_tests
