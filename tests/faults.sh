#!/bin/bash
# Every way the write can fail, injected with strace or made real with a full
# or read-only file system: the run still exits 0 in silence, logs one
# warning that names the output and the cause, and leaves the target's bytes,
# mode and inode as they were, with no temporary file beside it.

set -u
OWN_MOUNT_NAMESPACE=1
. "$(dirname "$0")/harness.sh"

# Which openat and which close of a run touch the temporary file, counted
# among all calls of their kind in a traced run that succeeds over an
# existing target, as the runs below do.
index_of_temp_calls() {
  new_workdir
  make_target "$W/out.conf"
  run_tool --conf "$TEST_DATA/basic.conf" --strace "" "$W/out.conf"
  [ -n "$trace" ] || return 1
  temp_open=$(awk '/^openat\(/ { n++ } /O_EXCL/ { print n; exit }' "$trace")
  temp_close=$(awk '
    /O_EXCL/ { match($0, /= [0-9]+$/); fd = substr($0, RSTART + 2) }
    /^close\(/ { n++; if (fd != "" && index($0, "close(" fd ")") == 1) { print n; exit } }
  ' "$trace")
}

# test_injected INJECTION CAUSE: @W@ in CAUSE stands for the test's folder.
test_injected() {
  skip_under_opaque_wrapper
  new_workdir
  make_target "$W/out.conf"
  run_tool --conf "$TEST_DATA/basic.conf" --strace "-e inject=$1" "$W/out.conf"
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile $W/out.conf: ${2//@W@/$W}")"
  assert_target_kept "$W/out.conf"
  assert_listing "$W" out.conf
}

# A run in which a call is interrupted, once, still writes the whole file:
# write and fsync are made again, and close's EINTR is no failure, since
# Linux has closed the descriptor all the same.
test_interrupted() {  # INJECTION
  skip_under_opaque_wrapper
  new_workdir
  make_target "$W/out.conf"
  run_tool --conf "$TEST_DATA/basic.conf" --strace "-e inject=$1" "$W/out.conf"
  assert_quiet_exit
  assert_log
  assert_file_eq "$TEST_DATA/basic.expected" "$W/out.conf"
  assert_mode "$W/out.conf" 640
  assert_listing "$W" out.conf
}

# strace answers the first write with "3 bytes written" and writes nothing:
# the next write must go on from the fourth byte, so the file lacks exactly
# the first three.
test_short_write_goes_on() {
  skip_under_opaque_wrapper
  new_workdir
  run_tool --conf "$TEST_DATA/basic.conf" --strace "-e inject=write:retval=3:when=1" "$W/out.conf"
  assert_quiet_exit
  assert_log
  tail -c +4 "$TEST_DATA/basic.expected" >"$TMP/rest"
  assert_file_eq "$TMP/rest" "$W/out.conf"
  assert_listing "$W" out.conf
}

# A real short write: past the file size limit, write writes what fits and
# says so, and the next write fails, logged, rather than SIGXFSZ ending the
# run unlogged with its temporary file left behind.
test_file_size_limit() {
  new_workdir
  make_target "$W/out.conf"
  # A wrapper (valgrind, qemu) gets the signal itself, before the tool can
  # ignore it, so there it is ignored from the start; the tool alone must
  # ignore it on its own.
  local ignore=
  [ -z "${TOOL_WRAPPER-}" ] || ignore='trap "" XFSZ;'
  # shellcheck disable=SC2016,SC2086
  TOOL_WRAPPER= run_tool --conf "$TEST_DATA/basic.conf" -- /bin/sh \
    -c "$ignore"' exec prlimit --fsize=64 "$@"' sh ${TOOL_WRAPPER-} "$SYNC_TAVREL_CONF" "$W/out.conf"
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile $W/out.conf: Failed to write file “$W/out.conf.XXXXXX”: write() failed: File too large")"
  assert_target_kept "$W/out.conf"
  assert_listing "$W" out.conf
}

# test_name_taken GETRANDOM WHEN: the exclusive creates from the WHENth on
# find their name taken (strace's EEXIST), with the kernel's random numbers
# or without them (GETRANDOM fails or works). Each attempt tries a new name,
# as many as GLib's 100; a run whose first create alone fails succeeds with
# the second.
test_name_taken() {
  skip_under_opaque_wrapper
  new_workdir
  local inject="-e inject=openat:error=EEXIST:when=$2" tool_getrandom
  if [ "$1" = fails ]; then
    run_tool --conf "$TEST_DATA/basic.conf" --strace "-e trace=getrandom" "$W/out.conf"
    tool_getrandom=$(grep -c '^getrandom(' "$trace")
    inject="$inject -e inject=getrandom:error=EAGAIN:when=$tool_getrandom+"
  fi
  make_target "$W/out.conf"
  run_tool --conf "$TEST_DATA/basic.conf" --strace "$inject" "$W/out.conf"
  assert_quiet_exit
  local names attempts
  names=$(sed -nE 's/^openat\([0-9]+, "(out\.conf\.[A-Z0-9]{6})", [^)]*O_EXCL.*/\1/p' "$trace")
  attempts=100
  if [ "${2%+}" = "$2" ]; then
    attempts=2
    assert_log
    assert_file_eq "$TEST_DATA/basic.expected" "$W/out.conf"
  else
    assert_log "$(warning "Failed to sync profile $W/out.conf: Failed to create file “$W/out.conf.XXXXXX”: File exists")"
    assert_target_kept "$W/out.conf"
  fi
  assert_eq "$attempts" "$(sort -u <<<"$names" | wc -l)" "distinct names tried"
  assert_eq "$attempts" "$(wc -l <<<"$names")" "names tried"
  [ "$1" = works ] || [ "$(grep -c '^getrandom(.*EAGAIN' "$trace")" -ge "$attempts" ] ||
    fail "the kernel's random numbers were not refused"
  assert_listing "$W" out.conf
}

# After the rename only the folder's flush can fail: the new content is in
# place, but the run says that it may not survive a crash.
test_folder_fsync_fails() {
  skip_under_opaque_wrapper
  new_workdir
  mkdir "$W/folder"
  make_target "$W/folder/out.conf"
  run_tool --conf "$TEST_DATA/basic.conf" --strace "-e inject=fsync:error=EIO:when=2" "$W/folder/out.conf"
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile $W/folder/out.conf: Failed to flush folder “$W/folder”: fsync() failed: Input/output error")"
  assert_file_eq "$TEST_DATA/basic.expected" "$W/folder/out.conf"
  assert_mode "$W/folder/out.conf" 640
  assert_listing "$W/folder" out.conf
}

# Without the kernel's random numbers, as early in boot, the temporary
# file gets a name all the same. Only the tool's own call fails, the last of
# a run: qemu-user asks for some too, before the tool starts.
test_no_getrandom() {
  skip_under_opaque_wrapper
  new_workdir
  make_target "$W/out.conf"
  run_tool --conf "$TEST_DATA/basic.conf" --strace "-e trace=getrandom" "$W/out.conf"
  local last
  last=$(grep -c '^getrandom(' "$trace")
  [ "$last" -gt 0 ] || fail "the run asked for no random numbers"
  run_tool --conf "$TEST_DATA/basic.conf" --strace "-e inject=getrandom:error=EAGAIN:when=$last" "$W/out.conf"
  assert_quiet_exit
  assert_log
  assert_file_eq "$TEST_DATA/basic.expected" "$W/out.conf"
  assert_listing "$W" out.conf
}

test_full_file_system() {
  new_workdir
  mkdir "$W/tiny"
  mount -t tmpfs -o size=64k tiny "$W/tiny" || fail "cannot mount a tmpfs"
  make_target "$W/tiny/out.conf"
  dd if=/dev/zero of="$W/tiny/filler" bs=4k 2>/dev/null
  run_tool --conf "$TEST_DATA/basic.conf" "$W/tiny/out.conf"
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile $W/tiny/out.conf: Failed to write file “$W/tiny/out.conf.XXXXXX”: write() failed: No space left on device")"
  assert_target_kept "$W/tiny/out.conf"
  assert_listing "$W/tiny" filler out.conf
  umount "$W/tiny"
}

# Without /proc the checked input cannot be opened again by name: the run
# says so, and writes nothing.
test_no_proc() {
  [ -z "${TOOL_WRAPPER-}" ] || skip "the wrapper (valgrind, qemu) needs /proc itself"
  ! readelf -W --dyn-syms "$SYNC_TAVREL_CONF" | grep -q ' __asan_' ||
    skip "AddressSanitizer's runtime needs /proc itself"
  new_workdir
  make_target "$W/out.conf"
  # shellcheck disable=SC2016,SC2086
  TOOL_WRAPPER= run_tool --conf "$TEST_DATA/basic.conf" -- /bin/sh \
    -c 'mount -t tmpfs no-proc /proc && exec "$@"' sh ${TOOL_WRAPPER-} "$SYNC_TAVREL_CONF" "$W/out.conf"
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile $W/out.conf: Cannot open “/etc/tavrel-service/tavrels.conf” safely: /proc is not mounted")"
  assert_target_kept "$W/out.conf"
  assert_listing "$W" out.conf
}

test_read_only_file_system() {
  new_workdir
  make_target "$W/out.conf"
  run_tool --conf "$TEST_DATA/basic.conf" --ro "$W" "$W/out.conf"
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile $W/out.conf: Failed to create file “$W/out.conf.XXXXXX”: Read-only file system")"
  assert_target_kept "$W/out.conf"
  assert_listing "$W" out.conf
  # A path that names the read-only folder itself fails as a create there.
  run_tool --conf "$TEST_DATA/basic.conf" --ro "$W" "$W/"
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile $W/: Failed to create file “$W/.XXXXXX”: Read-only file system")"
  assert_listing "$W" out.conf
}

temp='@W@/out.conf.XXXXXX'
if ! tool_traceable || ! index_of_temp_calls; then
  temp_open=1 temp_close=1
fi
run_test "write fails with ENOSPC" test_injected write:error=ENOSPC \
  "Failed to write file “$temp”: write() failed: No space left on device"
run_test "write writes nothing" test_injected write:retval=0:when=1 \
  "Failed to write file “$temp”: write() wrote nothing"
run_test "fsync of the temporary file fails with EIO" test_injected fsync:error=EIO:when=1 \
  "Failed to write file “$temp”: fsync() failed: Input/output error"
renames=rename,renameat,renameat2
run_test "rename fails with EROFS" test_injected $renames:error=EROFS \
  "Failed to rename file “$temp” to “@W@/out.conf”: g_rename() failed: Read-only file system"
run_test "rename fails with EXDEV" test_injected $renames:error=EXDEV \
  "Failed to rename file “$temp” to “@W@/out.conf”: g_rename() failed: Invalid cross-device link"
run_test "creating the temporary file fails with EACCES" test_injected "openat:error=EACCES:when=$temp_open" \
  "Failed to create file “$temp”: Permission denied"
run_test "setting the temporary file's mode fails with EPERM" test_injected fchmod:error=EPERM \
  "Failed to set permissions of “$temp”: Operation not permitted"
run_test "closing the temporary file fails with EIO" test_injected "close:error=EIO:when=$temp_close" \
  "Input/output error"
run_test "fsync of the folder fails with EIO" test_folder_fsync_fails
run_test "write interrupted" test_interrupted write:error=EINTR:when=1
run_test "fsync of the temporary file interrupted" test_interrupted fsync:error=EINTR:when=1
run_test "fsync of the folder interrupted" test_interrupted fsync:error=EINTR:when=2
run_test "close of the temporary file interrupted" test_interrupted "close:error=EINTR:when=$temp_close"
run_test "a short write goes on where it stopped" test_short_write_goes_on
run_test "file size limit: a real short write, then EFBIG" test_file_size_limit
for getrandom in works fails; do
  run_test "name taken once, random numbers $getrandom: a second name" test_name_taken $getrandom "$temp_open"
  run_test "every name taken, random numbers $getrandom: 100 names, then a warning" test_name_taken $getrandom "$temp_open+"
done
run_test "no random numbers from the kernel" test_no_getrandom
run_test "full file system" test_full_file_system
run_test "read-only file system" test_read_only_file_system
run_test "no /proc" test_no_proc
finish_tests
