#!/bin/bash
# The mode of the output, run by run: whatever mode the replaced file had, and
# whatever default ACL its folder has, a successful run leaves a regular file
# of 0640 narrowed by the umask, and the only mode change of a run is that
# mode set on the new file's own descriptor; a failed run leaves an existing
# target's bytes and mode as they were.

set -u
. "$(dirname "$0")/harness.sh"

# The exclusive create already asks for the final mode, the umask applied:
# were it left to the fchmod that follows, a default ACL of the folder that
# names an account would give that account a moment to open the new file.
assert_created_with_mode() {  # TRACE MODE
  local modes
  modes=$(sed -nE 's/^openat\([^,]*, "[^"]*", [^)]*O_EXCL[^)]*, (0[0-7]+)\) += .*/\1/p' "$1")
  assert_eq "0$2" "$modes" "mode of the exclusive create"
}

# test_success UMASK OLD: OLD is an octal mode, or "none" for no target.
test_success() {
  new_workdir
  local want traced=
  want=$(printf '%o' $((0640 & ~0$1)))
  [ "$2" = none ] || { printf 'old\n' >"$W/out.conf"; chmod "$2" "$W/out.conf"; }
  umask "$1"
  if tool_traceable; then
    traced=1
    run_tool --conf "$TEST_DATA/basic.conf" --strace "-e trace=$mode_calls" "$W/out.conf"
  else
    run_tool --conf "$TEST_DATA/basic.conf" "$W/out.conf"
  fi
  assert_quiet_exit
  assert_log
  assert_regular_file "$W/out.conf"
  assert_mode "$W/out.conf" "$want"
  assert_file_eq "$TEST_DATA/basic.expected" "$W/out.conf"
  assert_listing "$W" out.conf
  [ -z "$traced" ] || assert_only_new_file_mode_set "$trace" "$want"
  [ -z "$traced" ] || assert_created_with_mode "$trace" "$want"
}

# test_failure OLD HOW: a run that fails keeps the target's bytes and mode.
test_failure() {
  new_workdir
  printf '%s' "$old_contents" >"$W/out.conf"
  chmod "$1" "$W/out.conf"
  local out=$W/out.conf
  case $2 in
    no-argument)
      run_tool --conf "$TEST_DATA/basic.conf"
      assert_log "$(warning "Failed to sync profile: No output file path specified")" ;;
    missing-input)
      run_tool "$out"
      assert_log "$(warning "Failed to sync profile $out: No such file or directory")" ;;
    malformed-input)
      run_tool --conf "$TEST_DATA/malformed.conf" "$out"
      assert_log "$(warning "Failed to sync profile $out: Key file contains line “this line is not a key file line” which is not a key-value pair, group, or comment")" ;;
    failed-write)
      skip_under_opaque_wrapper
      run_tool --conf "$TEST_DATA/basic.conf" --strace "-e inject=rename,renameat,renameat2:error=EROFS" "$out"
      assert_log "$(warning "Failed to sync profile $out: Failed to rename file “$out.XXXXXX” to “$out”: g_rename() failed: Read-only file system")" ;;
  esac
  assert_quiet_exit
  assert_file_text "$W/out.conf" "$old_contents"
  assert_mode "$W/out.conf" "${1#0}"
  assert_listing "$W" out.conf
}

# test_symlink MODE: the link is replaced; its destination keeps its bytes
# and MODE, and the new file has the mode that any new file gets.
test_symlink() {
  new_workdir
  printf 'keep me\n' >"$W/destination"
  chmod "$1" "$W/destination"
  ln -s destination "$W/out.conf"
  umask 022
  run_tool --conf "$TEST_DATA/basic.conf" "$W/out.conf"
  assert_quiet_exit
  assert_log
  assert_regular_file "$W/out.conf"
  assert_mode "$W/out.conf" 640
  assert_file_eq "$TEST_DATA/basic.expected" "$W/out.conf"
  assert_file_text "$W/destination" "keep me
"
  assert_mode "$W/destination" "${1#0}"
}

# A default ACL of the folder, not the umask, decides the mode that a file
# is created with; the new file still ends with 0640 narrowed by the umask,
# so that the ACL's named entries are masked as its group class is.
test_default_acl() {
  new_workdir
  setfacl -d -m u::rwx,g::rwx,o::rwx,u:nobody:rwx "$W" 2>/dev/null ||
    skip "no default ACLs here (setfacl from the acl package, and a file system that has them)"
  umask 077
  run_tool --conf "$TEST_DATA/basic.conf" "$W/out.conf"
  assert_quiet_exit
  assert_log
  assert_mode "$W/out.conf" 600
  assert_file_eq "$TEST_DATA/basic.expected" "$W/out.conf"
}

for mask in 022 027 077; do
  for old in none 0600 0644 0666 04755 0000 02640 04640; do
    run_test "umask $mask, old target $old: mode $(printf '%o' $((0640 & ~0$mask)))" \
      test_success "$mask" "$old"
  done
done
for old in 0666 04755 0600; do
  for how in no-argument missing-input malformed-input failed-write; do
    run_test "$how keeps an old target of mode $old" test_failure "$old" "$how"
  done
done
run_test "folder with a default ACL, umask 077: mode 600" test_default_acl
for mode in 0600 0666 04755; do
  run_test "symlink to a file of mode $mode is replaced" test_symlink "$mode"
done
finish_tests
