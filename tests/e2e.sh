#!/bin/bash
# End-to-end tests of the built sync-tavrel-conf. Each run happens in a
# private mount namespace in which /etc/tavrel-service/tavrels.conf is a
# fixture (or absent) and /dev/log is a socket of the test's own.
#
# Environment: SYNC_TAVREL_CONF (the binary), SANDBOX_RUN (the helper that
# builds the namespace), TEST_DATA (the fixtures).

set -u
. "$(dirname "$0")/harness.sh"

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
  assert_log "$(IDENT=other-name warning "Failed to sync profile $W/out.conf: No such file or directory")"
  assert_listing "$W" bin
}

test_identity_from_chosen_argv0() {
  skip_under_opaque_wrapper
  new_workdir
  run_tool --argv0 /opt/chosen/custom-name "$W/out.conf"
  assert_quiet_exit
  assert_log "$(IDENT=custom-name warning "Failed to sync profile $W/out.conf: No such file or directory")"
  assert_listing "$W"
}

# The new file belongs to whoever runs the tool, whatever owned the old one;
# a set-group-ID folder gives it the folder's group instead.
test_owner_of_new_file() {  # plain|setgid
  require_host_root "the old target and the folder belong to other accounts"
  new_workdir
  mkdir "$W/folder"
  chgrp 4242 "$W/folder"
  [ "$1" = plain ] || chmod g+s "$W/folder"
  printf 'old\n' >"$W/folder/out.conf"
  chown 4343:4343 "$W/folder/out.conf"
  run_tool --conf "$TEST_DATA/basic.conf" "$W/folder/out.conf"
  assert_quiet_exit
  assert_log
  local group=$(id -g)
  [ "$1" = plain ] || group=4242
  assert_eq "$(id -u):$group" "$(stat -c %u:%g "$W/folder/out.conf")" "owner of the new file"
}

# With nothing listening at /dev/log, a failure is lost rather than written
# to the console, where any user at it could read it.
test_nothing_reaches_console() {
  new_workdir
  run_tool --console "$TMP/console" "$W/out.conf"
  assert_quiet_exit
  assert_log
  assert_file_text "$TMP/console" ""
  assert_listing "$W"
}

# A target or an input dated 2040, past a 32-bit time_t, is a file like any
# other. Only GLib, where it keeps the C library's 32-bit time_t (Debian's
# i386, and armel before Debian 13), cannot look at the input, and the run
# then fails as for an unreadable one.
test_dated_after_2038() {  # target|input
  new_workdir
  local conf=$TEST_DATA/basic.conf stamp=2040-02-29T12:00:00Z
  make_target "$W/out.conf"
  if [ "$1" = target ]; then
    touch -d "$stamp" "$W/out.conf"
  else
    conf=$TMP/dated.conf
    cp "$TEST_DATA/basic.conf" "$conf"
    touch -d "$stamp" "$conf"
  fi
  run_tool --conf "$conf" "$W/out.conf"
  assert_quiet_exit
  assert_listing "$W" out.conf
  if [ "$1" = input ] && [ "${DEFAULT_TIME_BITS:-64}" -lt 64 ]; then
    assert_log "$(warning "Failed to sync profile $W/out.conf: Value too large for defined data type")"
    assert_target_kept "$W/out.conf"
  else
    assert_log
    assert_file_eq "$TEST_DATA/basic.expected" "$W/out.conf"
    assert_mode "$W/out.conf" 640
  fi
}

# An output path with a trailing slash, where the output is a link to /etc:
# the run fails as the rename onto a folder would, and creates nothing in
# /etc, nor anywhere else.
test_trailing_slash_through_link() {
  new_workdir
  ln -s /etc "$W/out.conf"
  local strace=()
  ! tool_traceable ||
    strace=(--strace "-e trace=open,openat,creat,mkdir,mkdirat,link,linkat,symlink,symlinkat,mknod,mknodat")
  run_tool --conf "$TEST_DATA/basic.conf" "${strace[@]}" "$W/out.conf/"
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile $W/out.conf/: Failed to rename file “$W/out.conf/.XXXXXX” to “$W/out.conf/”: g_rename() failed: Invalid cross-device link")"
  [ -z "$trace" ] || ! grep -E 'O_CREAT|^(creat|mkdir|link|symlink|mknod)' "$trace" ||
    fail "the run created a file"
}

# A parse error that quotes a line of 300 KB would not fit in a datagram:
# its warning is cut, and still reaches the log.
test_long_parse_error_is_logged() {
  new_workdir
  make_target "$W/out.conf"
  { echo '[g]'; head -c 300000 /dev/zero | tr '\0' x; echo; } >"$TMP/long.conf"
  run_tool --conf "$TMP/long.conf" "$W/out.conf"
  assert_quiet_exit
  assert_eq 1 "$(wc -l <"$TMP/log")" "entries logged"
  local entry
  entry=$(cat "$TMP/log")
  [[ $entry == "$(warning "Failed to sync profile $W/out.conf: Key file contains line “xxx")"*"xxx…" ]] ||
    fail "not the cut warning: ${entry:0:200}...${entry: -50}"
  [ "$(wc -c <"$TMP/syslog")" -lt 8192 ] || fail "the datagram is 8 KiB or more"
  assert_target_kept "$W/out.conf"
}

# A FUSE mount of root's own, as root of the machine or of the user namespace
# that an ordinary user's sandbox is, whose server claims that its folder and
# its link to root's file are another account's: everything on it is the
# mount's, root's, and the link is followed. Where there is no FUSE to
# mount, it skips.
test_fuse_of_root() {
  : "${FUSE_LIAR:?}"
  new_workdir
  rm -f "$TMP/liar.err" "$TMP/liar.rc"
  # shellcheck disable=SC2016,SC2086
  TOOL_WRAPPER= run_tool -- /bin/sh -c "set -e
    mkdir -p /etc/tavrel-service
    cp $TEST_DATA/basic.conf /etc/tavrel-managed.conf
    $FUSE_LIAR --claim 48213 0 /etc/tavrel-service tavrels.conf /etc/tavrel-managed.conf private 2>$TMP/liar.err &
    for _ in \$(seq 500); do
      grep -q ' /etc/tavrel-service ' /proc/self/mountinfo && break
      kill -0 \$! 2>/dev/null || { wait \$! || echo \$? >$TMP/liar.rc; exit 1; }
      sleep 0.01
    done"'
    exec "$@"' sh ${TOOL_WRAPPER-} "$SYNC_TAVREL_CONF" "$W/out.conf"
  [ "$(cat "$TMP/liar.rc" 2>/dev/null)" != 77 ] || skip "no FUSE here: $(cat "$TMP/liar.err")"
  assert_quiet_exit
  assert_log
  assert_file_eq "$TEST_DATA/basic.expected" "$W/out.conf"
}

run_test "no argument: warning, nothing written" test_no_argument
run_test "basic profile written" test_success basic.conf basic.expected
run_test "comments dropped" test_success comments.conf comments.expected
run_test "other languages dropped" test_success translations.conf translations.expected
run_test "current language kept" test_success translations.conf translations.de.expected LANGUAGE=de
run_test "empty profile written" test_success empty.conf empty.expected
run_test "existing target replaced with mode 0640" test_success_replaces_existing_target
run_test "missing profile keeps target" test_failed_load_keeps_target none "No such file or directory"
run_test "a long parse error reaches the log, cut" test_long_parse_error_is_logged
run_test "malformed profile keeps target" test_failed_load_keeps_target malformed.conf "Key file contains line “this line is not a key file line” which is not a key-value pair, group, or comment"
run_test "missing output folder" test_failed_write_missing_folder
run_test "relative output path logged as given" test_relative_path_stays_relative
run_test "% in the output path is literal" test_percent_in_path_is_literal
run_test "--help is an output path" test_dash_argument_is_a_path --help
run_test "- is an output path" test_dash_argument_is_a_path -
run_test "empty output path" test_empty_argument
run_test "trailing slash through a link to /etc creates nothing" test_trailing_slash_through_link
run_test "extra arguments ignored" test_extra_arguments_are_ignored
run_test "target dated after 2038 replaced" test_dated_after_2038 target
run_test "input dated after 2038" test_dated_after_2038 input
run_test "identity from a symlink's name" test_identity_from_symlink_name
run_test "identity from a chosen argv[0]" test_identity_from_chosen_argv0
run_test "new file owned by the caller" test_owner_of_new_file plain
run_test "new file takes a set-group-ID folder's group" test_owner_of_new_file setgid
run_test "nothing reaches the console without a system log" test_nothing_reaches_console
run_test "a FUSE mount of root's: its server's owners are root's" test_fuse_of_root
finish_tests
