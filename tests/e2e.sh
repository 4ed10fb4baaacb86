#!/bin/bash
# End-to-end tests of the built sync-tavrel-conf. Each run happens in a
# private mount namespace in which /etc/tavrel-service/tavrels.conf is a
# fixture (or absent) and /dev/log is a socket of the test's own.
#
# Environment: SYNC_TAVREL_CONF (the binary), SANDBOX_RUN (the helper that
# builds the namespace), TEST_DATA (the fixtures).

set -u
. "$(dirname "$0")/libtest.sh"

: "${SYNC_TAVREL_CONF:?}" "${SANDBOX_RUN:?}" "${TEST_DATA:?}"
CONF=/etc/tavrel-service/tavrels.conf
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

"$SANDBOX_RUN" --syslog /dev/null -- /bin/true 2>"$TMP/probe"
if [ $? -eq 77 ]; then
  echo "1..0 # SKIP $(cat "$TMP/probe")"
  exit 0
fi

# Each test works in a fresh folder, which is also its working directory.
new_workdir() {
  W=$(mktemp -d "$TMP/case.XXXXXX")
  cd "$W" || exit 1
}

# run_tool [sandbox-run option...] [-- PROGRAM] ARG...: runs the tool with an
# empty environment (plus $TOOL_ENV) and leaves its exit status in $rc, its
# process id in $pid, its output in $TMP/stdout and $TMP/stderr, and its
# syslog datagrams, timestamps and random temporary names taken out, in
# $TMP/log.
run_tool() {
  local options=()
  while [ $# -gt 0 ]; do
    case $1 in
      --conf | --ro | --argv0) options+=("$1" "$2"); shift 2 ;;
      *) break ;;
    esac
  done
  local program=$SYNC_TAVREL_CONF
  if [ "${1-}" = "--" ]; then program=$2; shift 2; fi

  env -i PATH=/usr/bin:/bin ${TOOL_ENV-} "$SANDBOX_RUN" "${options[@]}" \
    --syslog "$TMP/syslog" --pid "$TMP/pid" -- "$program" "$@" \
    >"$TMP/stdout" 2>"$TMP/stderr"
  rc=$?
  pid=$(cat "$TMP/pid" 2>/dev/null)
  sed -E -e 's/^(<[0-9]+>)[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} /\1/' \
    -e 's/\.[A-Za-z0-9]{6}”/.XXXXXX”/g' "$TMP/syslog" >"$TMP/log"
}

# The run exited 0 and wrote nothing to stdout or stderr.
assert_quiet_exit() {
  assert_eq 0 "$rc" "exit status"
  assert_file_text "$TMP/stdout" ""
  assert_file_text "$TMP/stderr" ""
}

# assert_log [LINE...]: the run logged exactly these entries, in order.
assert_log() {
  if [ $# -eq 0 ]; then
    assert_file_text "$TMP/log" ""
  else
    assert_file_text "$TMP/log" "$(printf '%s\n' "$@")
"
  fi
}

# A warning of the tool as it reaches the system log: local4.warning is 164.
warning() {
  echo "<164>${IDENT:-sync-tavrel-conf}[$pid]: $1"
}

# An existing target whose bytes, mode and inode a failed run must keep.
make_target() {
  printf 'old contents\n' >"$1"
  chmod 0604 "$1"
  target_inode=$(stat -c %i "$1")
}
assert_target_kept() {
  assert_file_text "$1" "old contents
"
  assert_mode "$1" 604
  assert_inode "$1" "$target_inode"
}

test_no_argument() {
  new_workdir
  run_tool --conf "$TEST_DATA/basic.conf"
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile: No output file path specified")"
  assert_listing "$W"
}

# success FIXTURE EXPECTED [VAR=VALUE...]: a new target gets the serialisation.
test_success() {
  new_workdir
  TOOL_ENV=${3-} run_tool --conf "$TEST_DATA/$1" "$W/out.conf"
  assert_quiet_exit
  assert_log
  assert_file_eq "$TEST_DATA/$2" "$W/out.conf"
  assert_mode "$W/out.conf" 640
  assert_listing "$W" out.conf
}

test_success_replaces_existing_target() {
  new_workdir
  printf 'stale\n' >"$W/out.conf"
  chmod 0644 "$W/out.conf"
  run_tool --conf "$TEST_DATA/basic.conf" "$W/out.conf"
  assert_quiet_exit
  assert_log
  assert_file_eq "$TEST_DATA/basic.expected" "$W/out.conf"
  assert_mode "$W/out.conf" 640
  assert_listing "$W" out.conf
}

test_failed_load_keeps_target() {  # FIXTURE|none CAUSE
  new_workdir
  make_target "$W/out.conf"
  if [ "$1" = none ]; then run_tool "$W/out.conf"
  else run_tool --conf "$TEST_DATA/$1" "$W/out.conf"; fi
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile $W/out.conf: $2")"
  assert_target_kept "$W/out.conf"
  assert_listing "$W" out.conf
}

test_failed_write_missing_folder() {
  new_workdir
  run_tool --conf "$TEST_DATA/basic.conf" "$W/absent/out.conf"
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile $W/absent/out.conf: Failed to create file “$W/absent/out.conf.XXXXXX”: No such file or directory")"
  assert_listing "$W"
}

test_failed_write_read_only_folder_keeps_target() {
  new_workdir
  make_target "$W/out.conf"
  run_tool --conf "$TEST_DATA/basic.conf" --ro "$W" "$W/out.conf"
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile $W/out.conf: Failed to create file “$W/out.conf.XXXXXX”: Read-only file system")"
  assert_target_kept "$W/out.conf"
  assert_listing "$W" out.conf
}

test_relative_path_stays_relative() {
  new_workdir
  run_tool --conf "$TEST_DATA/basic.conf" absent/out.conf
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile absent/out.conf: Failed to create file “absent/out.conf.XXXXXX”: No such file or directory")"
  assert_listing "$W"
}

test_percent_in_path_is_literal() {
  new_workdir
  run_tool --conf "$TEST_DATA/basic.conf" "$W/100%s%n.conf"
  assert_quiet_exit
  assert_log
  assert_file_eq "$TEST_DATA/basic.expected" "$W/100%s%n.conf"

  run_tool --conf "$TEST_DATA/basic.conf" "$W/no%sdir/%n%d.conf"
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile $W/no%sdir/%n%d.conf: Failed to create file “$W/no%sdir/%n%d.conf.XXXXXX”: No such file or directory")"
  assert_listing "$W" 100%s%n.conf
}

test_dash_argument_is_a_path() {  # ARG
  new_workdir
  run_tool --conf "$TEST_DATA/basic.conf" "$1"
  assert_quiet_exit
  assert_log
  assert_file_eq "$TEST_DATA/basic.expected" "$W/$1"
  assert_mode "$W/$1" 640
  assert_listing "$W" "$1"
}

test_empty_argument() {
  new_workdir
  run_tool --conf "$TEST_DATA/basic.conf" ""
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile : Failed to rename file “.XXXXXX” to “”: g_rename() failed: No such file or directory")"
  assert_listing "$W"
}

test_extra_arguments_are_ignored() {
  new_workdir
  run_tool --conf "$TEST_DATA/basic.conf" "$W/out.conf" "$W/extra.conf" --verbose
  assert_quiet_exit
  assert_log
  assert_file_eq "$TEST_DATA/basic.expected" "$W/out.conf"
  assert_listing "$W" out.conf
}

test_identity_from_symlink_name() {
  new_workdir
  mkdir "$W/bin"
  ln -s "$SYNC_TAVREL_CONF" "$W/bin/other-name"
  run_tool -- "$W/bin/other-name" "$W/out.conf"
  assert_quiet_exit
  IDENT=other-name assert_log "$(IDENT=other-name warning "Failed to sync profile $W/out.conf: No such file or directory")"
  assert_listing "$W" bin
}

test_identity_from_chosen_argv0() {
  new_workdir
  run_tool --argv0 /opt/chosen/custom-name "$W/out.conf"
  assert_quiet_exit
  assert_log "$(IDENT=custom-name warning "Failed to sync profile $W/out.conf: No such file or directory")"
  assert_listing "$W"
}

run_test "no argument: warning, nothing written" test_no_argument
run_test "basic profile written" test_success basic.conf basic.expected
run_test "comments dropped" test_success comments.conf comments.expected
run_test "other languages dropped" test_success translations.conf translations.expected
run_test "current language kept" test_success translations.conf translations.de.expected LANGUAGE=de
run_test "empty profile written" test_success empty.conf empty.expected
run_test "existing target replaced with mode 0640" test_success_replaces_existing_target
run_test "missing profile keeps target" test_failed_load_keeps_target none "No such file or directory"
run_test "malformed profile keeps target" test_failed_load_keeps_target malformed.conf "Key file contains line “this line is not a key file line” which is not a key-value pair, group, or comment"
run_test "missing output folder" test_failed_write_missing_folder
run_test "read-only output folder keeps target" test_failed_write_read_only_folder_keeps_target
run_test "relative output path logged as given" test_relative_path_stays_relative
run_test "% in the output path is literal" test_percent_in_path_is_literal
run_test "--help is an output path" test_dash_argument_is_a_path --help
run_test "- is an output path" test_dash_argument_is_a_path -
run_test "empty output path" test_empty_argument
run_test "extra arguments ignored" test_extra_arguments_are_ignored
run_test "identity from a symlink's name" test_identity_from_symlink_name
run_test "identity from a chosen argv[0]" test_identity_from_chosen_argv0
finish_tests
