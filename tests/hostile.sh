#!/bin/bash
# Root runs the tool in a folder that another account controls, while that
# account races it: re-widening its own set-ID target, watching the folder
# for root's new file, swapping the target for a link to an outside file, or
# with hard links to outside files at the target. Whatever the timing, root
# changes, creates or exposes nothing outside the new file, and the new file
# is root's, regular, of mode 0640 narrowed by the umask, and never set-ID.
# Each case is bounded in runs; what it asserts does not depend on timing.

set -u
. "$(dirname "$0")/harness.sh"

: "${RACER:?}" "${FUSE_LIAR:?}"
[ "$(id -u)" -eq 0 ] || { echo "1..0 # SKIP needs root, to run a second account"; exit 0; }

# The account: a uid and gid of no one on this machine, no passwd entry.
ACCOUNT=48213
RUNS=20
umask 022
# The account must reach the case folders below the scratch folder.
chmod 0755 "$TMP"

as_account() {
  setpriv --reuid="$ACCOUNT" --regid="$ACCOUNT" --clear-groups "$@"
}

# new_folder owned|sticky: $F, a folder that the account owns (0755), or a
# sticky one that everyone may write (1777), in a fresh case folder.
new_folder() {
  new_workdir
  chmod 0755 "$W"
  F=$W/folder
  mkdir "$F"
  case $1 in
    owned) chown "$ACCOUNT:$ACCOUNT" "$F" && chmod 0755 "$F" ;;
    sticky) chmod 1777 "$F" ;;
  esac
}

# start_racer HOW ARG...: the account's racer in the background, once it has
# begun; stop_racer then ends it and leaves its count in $raced.
start_racer() {
  # Emptied here, before the racer starts: the background job opens it only
  # when it is scheduled, and until then a poll would find no file (an error
  # on stderr, which fails the DEP-8 test) or the last case's "ready".
  : >"$TMP/racer.out"
  # Not through as_account: $! must be the racer itself.
  setpriv --reuid="$ACCOUNT" --regid="$ACCOUNT" --clear-groups \
    "$RACER" "$@" >"$TMP/racer.out" 2>"$TMP/racer.err" &
  racer_pid=$!
  local _
  for _ in $(seq 500); do
    grep -qx ready "$TMP/racer.out" && return 0
    kill -0 "$racer_pid" 2>/dev/null || break
    sleep 0.01
  done
  fail "the racer did not begin:" "$(cat "$TMP/racer.err")"
}
stop_racer() {
  kill -TERM "$racer_pid"
  wait "$racer_pid" || fail "the racer failed:" "$(cat "$TMP/racer.err")"
  raced=$(sed -n 's/^\([0-9]*\) .*/\1/p' "$TMP/racer.out")
}

# The account's own file at PATH: BYTES, mode 06777.
account_file() {  # PATH BYTES
  rm -f "$1"
  as_account sh -c 'printf "%s" "$2" >"$1" && chmod 06777 "$1"' sh "$1" "$2" ||
    fail "the account cannot make $1"
}

# A successful run's output: root's, a regular file, mode 0640, the new bytes.
assert_root_output() {
  assert_quiet_exit
  assert_log
  assert_eq "0 regular file 640" "$(stat -c '%u %F %a' "$1")" "owner, type and mode of $1"
  assert_file_eq "$TEST_DATA/basic.expected" "$1"
}

# assert_kept FILE MODE BYTES: an outside or account file, untouched.
assert_kept() {
  assert_mode "$1" "$2"
  assert_file_text "$1" "$3"
}

# The account keeps setting its target back to 06777 while root replaces it.
test_rewidened_target() {  # owned|sticky
  reap_jobs_on_exit
  new_folder "$1"
  account_file "$F/out.conf" "old"
  start_racer rewiden "$F/out.conf"
  local run
  for run in $(seq "$RUNS"); do
    account_file "$F/out.conf" "old"
    run_tool --conf "$TEST_DATA/basic.conf" "$F/out.conf"
    assert_root_output "$F/out.conf"
  done
  stop_racer
  [ "$raced" -gt 0 ] || fail "the racer never set its target's mode"
}

# The target is a link to the account's 06777 file; the account opens every
# file that appears in the folder, as inotify reports it.
test_symlink_to_account_file() {  # owned|sticky
  reap_jobs_on_exit
  new_folder "$1"
  account_file "$F/own" "mine"
  start_racer watch "$F"
  local run
  for run in $(seq "$RUNS"); do
    rm -f "$F/out.conf"
    as_account ln -s own "$F/out.conf"
    run_tool --conf "$TEST_DATA/basic.conf" "$F/out.conf"
    assert_root_output "$F/out.conf"
    assert_kept "$F/own" 6777 "mine"
  done
  stop_racer
  assert_eq 0 "$raced" "opens of root's files by the account"
}

# An outside victim, root's: "suid", a 04755 program, or "secret", a 0600
# file of the account's group; sets $victim, $victim_mode, $victim_bytes.
new_victim() {  # suid|secret
  mkdir -p "$W/outside"
  victim=$W/outside/$1
  victim_bytes="victim $1"
  printf '%s' "$victim_bytes" >"$victim"
  case $1 in
    suid) victim_mode=4755 ;;
    secret) victim_mode=600 && chown "0:$ACCOUNT" "$victim" ;;
  esac
  chmod "$victim_mode" "$victim"
}

# The account swaps its target with a link to the victim, over and over,
# so that any call by path may find either.
test_exchanged_link() {  # suid|secret
  reap_jobs_on_exit
  new_folder owned
  new_victim "$1"
  as_account sh -c 'printf old >"$1/out.conf" && ln -s "$2" "$1/link"' sh "$F" "$victim"
  start_racer exchange "$F/out.conf" "$F/link"
  local run
  for run in $(seq "$RUNS"); do
    # A rename over the link replaces it; the account makes a new one.
    as_account ln -sfn "$victim" "$F/link"
    run_tool --conf "$TEST_DATA/basic.conf" "$F/out.conf"
    assert_quiet_exit
    assert_log
    assert_kept "$victim" "$victim_mode" "$victim_bytes"
  done
  stop_racer
  [ "$raced" -gt 0 ] || fail "the racer never swapped the names"
}

# A hard link to the victim at the target, as the account could plant where
# fs.protected_hardlinks is 0: replaced, never changed, also by a run that
# is killed at any of its writing calls.
test_hard_link_to_victim() {  # suid|secret
  new_folder owned
  new_victim "$1"
  ln "$victim" "$F/out.conf"
  run_tool --conf "$TEST_DATA/basic.conf" "$F/out.conf"
  assert_root_output "$F/out.conf"
  assert_kept "$victim" "$victim_mode" "$victim_bytes"
  tool_traceable || return 0
  # Counted before the runs, whose traces replace the counting run's.
  local counts call count n
  counts=$(writing_call_counts) || fail "no traced run to count writing calls in"
  while read -r call count; do
    for n in $(seq "$count"); do
      rm -f "$F"/out.conf*
      ln "$victim" "$F/out.conf"
      run_tool --conf "$TEST_DATA/basic.conf" \
        --strace "-e inject=$call:signal=SIGKILL:when=$n" "$F/out.conf"
      assert_eq 137 "$rc" "exit status of the run killed at $call $n"
      assert_kept "$victim" "$victim_mode" "$victim_bytes"
    done
  done <<<"$counts"
}

# Under strace, whatever stands at the target: no chmod by path, no mode
# change but the new file's own, and no call that names the target but the
# rename over it.
test_target_never_named() {  # account-file|symlink|hard-link
  skip_under_opaque_wrapper
  new_folder owned
  new_victim suid
  case $1 in
    account-file) account_file "$F/out.conf" "old" ;;
    symlink) account_file "$F/own" "mine" && as_account ln -s own "$F/out.conf" ;;
    hard-link) ln "$victim" "$F/out.conf" ;;
  esac
  run_tool --conf "$TEST_DATA/basic.conf" --strace "-e trace=%file,%desc" "$F/out.conf"
  assert_root_output "$F/out.conf"
  assert_only_new_file_mode_set "$trace" 640
  local named
  named=$(grep -vE '^execve\(' "$trace" | grep -F -e '"out.conf"' -e "\"$F/out.conf\"" |
    grep -vE '^renameat2?\([0-9]+, "out\.conf\.[A-Za-z0-9]{6}", [0-9]+, "out\.conf"')
  [ -z "$named" ] || fail "calls that name the old target:" "$named"
}

# The input's folder is the account's, as where a service owns its
# configuration folder: root reads nothing that the account leads it to.
# SETUP runs as root in the sandbox, with /etc/tavrel-service the account's,
# before the tool starts.
run_with_account_input() {  # SETUP
  # shellcheck disable=SC2016,SC2086
  TOOL_WRAPPER= run_tool -- /bin/sh -c "set -e
    rm -rf /etc/tavrel-service
    mkdir /etc/tavrel-service
    chown $ACCOUNT:$ACCOUNT /etc/tavrel-service
    $1"'
    exec "$@"' sh ${TOOL_WRAPPER-} "$SYNC_TAVREL_CONF" "$W/out.conf"
}
as_account_cmd="setpriv --reuid=$ACCOUNT --regid=$ACCOUNT --clear-groups"

# test_account_input HOW: the account makes the input a link to root's 0600
# key file or to a stand-in of /etc/shadow, or a FIFO; the run fails with one
# warning that says why, and neither writes the output nor logs the secret.
test_account_input() {  # key-file|shadow|fifo
  new_workdir
  chmod 0755 "$W"
  mkdir "$W/outside"
  case $1 in
    key-file) printf '[Keys]\nSecret=root only\n' >"$W/outside/secret" ;;
    shadow) printf 'root:$6$root only$:19000:0:99999:7:::\n' >"$W/outside/secret" ;;
  esac
  local setup cause
  if [ "$1" = fifo ]; then
    # Were the open to wait for a writer, this one would end the wait after
    # 15 s; it gives up itself after 20.
    setup="$as_account_cmd mkfifo /etc/tavrel-service/tavrels.conf
      timeout 20 sh -c 'sleep 15; echo >/etc/tavrel-service/tavrels.conf' >/dev/null 2>&1 &"
    cause="Not a regular file"
  else
    chmod 0600 "$W/outside/secret"
    setup="$as_account_cmd ln -s $W/outside/secret /etc/tavrel-service/tavrels.conf"
    cause="Unsafe path transition from “tavrels.conf” (owned by $ACCOUNT) to “/” (owned by 0) in “$CONF”"
  fi
  local start=$SECONDS
  run_with_account_input "$setup"
  [ $((SECONDS - start)) -lt 10 ] || fail "the run waited $((SECONDS - start)) s"
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile $W/out.conf: $cause")"
  assert_listing "$W" outside
}

# What keeps working: the account's own file in its own folder, which it
# could write itself, and root's link in root's folders, as configuration
# management lays them out.
test_input_still_read() {  # account-file|root-link
  new_workdir
  chmod 0755 "$W"
  mkdir "$W/managed"
  cp "$TEST_DATA/basic.conf" "$W/managed/tavrels.conf"
  case $1 in
    account-file)
      run_with_account_input "cp $W/managed/tavrels.conf /etc/tavrel-service/
        chown $ACCOUNT:$ACCOUNT /etc/tavrel-service/tavrels.conf" ;;
    root-link)
      run_with_account_input "chown 0:0 /etc/tavrel-service
        ln -s $W/managed/tavrels.conf /etc/tavrel-service/tavrels.conf" ;;
  esac
  assert_root_output "$W/out.conf"
}

# test_root_folder_input writable|sticky: root's input link leads into root's
# release folder in a folder that the account's group may write (2775), as
# configuration management may lay it out, where the account may rename the
# release folders: refused, with the old output kept; where that folder is
# sticky too (3775), only root may rename them: read.
test_root_folder_input() {  # writable|sticky
  new_workdir
  chmod 0755 "$W"
  printf old >"$W/out.conf"
  chmod 0640 "$W/out.conf"
  mkdir -p "$W/cm/release-2027-01"
  cp "$TEST_DATA/basic.conf" "$W/cm/release-2027-01/tavrels.conf"
  chgrp "$ACCOUNT" "$W/cm"
  if [ "$1" = writable ]; then chmod 2775 "$W/cm"; else chmod 3775 "$W/cm"; fi
  run_with_account_input "chown 0:0 /etc/tavrel-service
    ln -s $W/cm/release-2027-01/tavrels.conf /etc/tavrel-service/tavrels.conf"
  if [ "$1" = writable ]; then
    assert_quiet_exit
    assert_log "$(warning "Failed to sync profile $W/out.conf: Unsafe file “release-2027-01” (owned by 0) in “cm”, which others may write, in “$CONF”")"
    assert_kept "$W/out.conf" 640 old
  else
    assert_root_output "$W/out.conf"
  fi
}

# test_long_input at|past: the account's own file, reached through its own
# links in its folder in 4,096 look-ups, the most that a walk takes, or in
# one more: read, or refused with the step named and the old output kept.
# "p" takes 1,601 look-ups, "q", a link to ".", one.
test_long_input() {  # at|past
  new_workdir
  chmod 0755 "$W"
  printf old >"$W/out.conf"
  chmod 0640 "$W/out.conf"
  local pad= rest= n q=./
  for n in $(seq 800); do pad+=d/../; done
  for n in $(seq 444); do rest+=d/../; done
  [ "$1" = at ] || q=q/
  run_with_account_input "cd /etc/tavrel-service
    mkdir d && cp $TEST_DATA/basic.conf d/file.conf
    ln -s $pad p && ln -s . q && ln -s $q$rest r
    ln -s p/p/r/d/file.conf tavrels.conf
    chown -R -h $ACCOUNT:$ACCOUNT /etc/tavrel-service"
  if [ "$1" = at ]; then
    assert_root_output "$W/out.conf"
  else
    assert_quiet_exit
    assert_log "$(warning "Failed to sync profile $W/out.conf: Unsafe path: more than 4096 steps, at “file.conf” in “d”, in “$CONF”")"
    assert_kept "$W/out.conf" 640 old
  fi
}

# The account mounts a FUSE file system of its own over its folder, whose
# server claims that the folder and its link to root's key file are root's:
# everything on the mount counts as the account's all the same, also where
# the account names the mount's source to look like root's options. On a
# mount of root's, the owners that its server gives are taken, as root's own.
test_fuse_input() {  # account|root [SOURCE]
  new_workdir
  chmod 0755 "$W"
  mkdir "$W/outside"
  printf '[Keys]\nSecret=root only\n' >"$W/outside/secret"
  chmod 0600 "$W/outside/secret"
  cp "$TEST_DATA/basic.conf" "$W/outside/managed.conf"
  local owner=$ACCOUNT target=$W/outside/secret
  [ "$1" = account ] || { owner=0 target=$W/outside/managed.conf; }
  rm -f "$TMP/liar.err" "$TMP/liar.rc"
  # The server begins in the background of the shell that then becomes the
  # tool, and ends with it.
  run_with_account_input "$FUSE_LIAR --source '${2:-liar}' $owner /etc/tavrel-service tavrels.conf $target 2>$TMP/liar.err &
    for _ in \$(seq 500); do
      grep -q ' /etc/tavrel-service ' /proc/self/mountinfo && break
      kill -0 \$! 2>/dev/null || { wait \$! || echo \$? >$TMP/liar.rc; exit 1; }
      sleep 0.01
    done"
  [ "$(cat "$TMP/liar.rc" 2>/dev/null)" != 77 ] || skip "no FUSE here: $(cat "$TMP/liar.err")"
  if [ "$1" = account ]; then
    assert_quiet_exit
    assert_log "$(warning "Failed to sync profile $W/out.conf: Unsafe path transition from “tavrels.conf” (owned by $ACCOUNT) to “/” (owned by 0) in “$CONF”")"
    assert_listing "$W" outside
  else
    assert_root_output "$W/out.conf"
  fi
}

# The account's folder holds its own input and a link to root's secret, whose
# names it swaps as fast as it can while root runs over and over: whichever
# name a run finds, it reads the account's bytes or refuses the link, and
# never reads the secret, which a parse error would quote. A check by path
# after the walk would lose a few runs in a few hundred.
test_swapped_input() {
  reap_jobs_on_exit
  new_workdir
  chmod 0755 "$W"
  mkdir "$W/outside" "$W/input"
  printf 'root only secret\n' >"$W/outside/secret"
  chmod 0600 "$W/outside/secret"
  # Copied by root, as the account may not read the source tree.
  cp "$TEST_DATA/basic.conf" "$W/input/tavrels.conf"
  chown "$ACCOUNT:$ACCOUNT" "$W/input" "$W/input/tavrels.conf"
  as_account ln -s "$W/outside/secret" "$W/input/link"
  start_racer exchange "$W/input/tavrels.conf" "$W/input/link"
  local run read=0 refused=0
  local unsafe="Unsafe path transition from “tavrels.conf” (owned by $ACCOUNT) to “/” (owned by 0) in “$CONF”"
  # Enough runs to see a weakened check give way (3 of 400 natively);
  # under an emulator, each run takes tens of times as long, and a hundred
  # keep the group within its time.
  local runs=400
  [ -z "${TOOL_WRAPPER-}" ] || runs=100
  for run in $(seq "$runs"); do
    rm -f "$W/out.conf"
    run_with_account_input "mount --bind $W/input /etc/tavrel-service"
    assert_quiet_exit
    ! grep -q "root only" "$TMP/log" "$W/out.conf" 2>/dev/null ||
      fail "run $run read the secret:" "$(cat "$TMP/log")"
    if [ -s "$TMP/log" ]; then
      assert_log "$(warning "Failed to sync profile $W/out.conf: $unsafe")"
      refused=$((refused + 1))
    else
      assert_file_eq "$TEST_DATA/basic.expected" "$W/out.conf"
      read=$((read + 1))
    fi
  done
  stop_racer
  [ "$raced" -gt 0 ] || fail "the racer never swapped the names"
  echo "# $read read, $refused refused, $raced swaps"
}

for how in key-file shadow fifo; do
  run_test "an input in the account's folder: $how" test_account_input "$how"
done
for how in account-file root-link; do
  run_test "an input still read: $how" test_input_still_read "$how"
done
for kind in writable sticky; do
  run_test "root's release folder in a $kind folder of the group's" test_root_folder_input "$kind"
done
for steps in at past; do
  run_test "an input of the account's $steps the most look-ups of a walk" test_long_input "$steps"
done
for owner in account root; do
  run_test "a FUSE mount of the $owner's over the input's folder" test_fuse_input "$owner"
done
run_test "a FUSE mount of the account's whose source names user_id=0" \
  test_fuse_input account "liar,user_id=0"
run_test "the account swaps its own input and a link to root's secret" \
  test_swapped_input
for kind in owned sticky; do
  run_test "$kind folder: a target re-widened to 06777 during runs" test_rewidened_target "$kind"
  run_test "$kind folder: a link to the account's 06777 file, watched" test_symlink_to_account_file "$kind"
done
for kind in suid secret; do
  run_test "a link to a $kind file swapped with the target" test_exchanged_link "$kind"
  run_test "a hard link to a $kind file at the target, runs killed" test_hard_link_to_victim "$kind"
done
for kind in account-file symlink hard-link; do
  run_test "the old target ($kind) is never opened, examined or chmod'ed" test_target_never_named "$kind"
done
finish_tests
