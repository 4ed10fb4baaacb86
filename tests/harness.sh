# What the tests of the built tool share: a scratch folder, a way to run the
# tool in the sandbox and read what it did, and assertions about a run.
#
# Environment: SYNC_TAVREL_CONF (the binary), SANDBOX_RUN (the helper that
# builds the namespace), TEST_DATA (the fixtures); optionally TOOL_WRAPPER
# (a command that the tool runs under: valgrind, or qemu-user for a cross
# build) and DEFAULT_TIME_BITS (the width of the C library's own time_t, 64
# if unset). The tool runs with an empty environment but for ASAN_OPTIONS,
# UBSAN_OPTIONS and G_SLICE, which memory checkers need.

. "$(dirname "$0")/libtest.sh"

: "${SYNC_TAVREL_CONF:?}" "${SANDBOX_RUN:?}" "${TEST_DATA:?}"

# qemu-user makes each system call of the tool as one of its own and takes
# the tool's argv[0] as an option, so strace -f on it and a chosen argv[0]
# still reach the tool; valgrind lets neither through.
case ${TOOL_WRAPPER-} in
  '') wrapper_kind=none ;;
  qemu-* | */qemu-*) wrapper_kind=qemu ;;
  *) wrapper_kind=opaque ;;
esac

# Whether this is root of the machine's own user namespace, which maps every
# uid onto itself.
host_root() {
  [ "$(id -u)" -eq 0 ] && grep -Eq '^ *0 +0 +4294967295$' /proc/self/uid_map
}

# A group without its namespace skips where the kernel refuses an ordinary
# user one; the machine's root has all that the sandbox needs, so there it
# is a fault.
no_sandbox() {  # REASON
  if host_root; then
    echo "Bail out! as the machine's root: $1"
    exit 1
  fi
  echo "1..0 # SKIP $1"
  exit 0
}

# A script that mounts file systems of its own sets OWN_MOUNT_NAMESPACE=1
# before it sources this file, and is then re-run in a private mount
# namespace, so that what it mounts stays there; an ordinary user gets one
# as root of a user namespace of its own.
if [ -n "${OWN_MOUNT_NAMESPACE-}" ] && [ -z "${IN_OWN_MOUNT_NAMESPACE-}" ]; then
  unshare=(unshare -m --propagation private)
  [ "$(id -u)" -eq 0 ] || unshare+=(--map-root-user)
  "${unshare[@]}" true 2>/dev/null || no_sandbox "no private mount namespace"
  IN_OWN_MOUNT_NAMESPACE=1 exec "${unshare[@]}" "$0" "$@"
fi

CONF=/etc/tavrel-service/tavrels.conf
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

"$SANDBOX_RUN" --syslog /dev/null -- /bin/true 2>"$TMP/probe"
[ $? -ne 77 ] || no_sandbox "$(cat "$TMP/probe")"

# Each test works in a fresh folder, which is also its working directory.
new_workdir() {
  W=$(mktemp -d "$TMP/case.XXXXXX")
  cd "$W" || exit 1
}

# run_tool [sandbox-run option...] [--strace OPTIONS] [-- PROGRAM] ARG...:
# runs the tool with an empty environment (plus $TOOL_ENV), under strace when
# asked, and leaves its exit status in $rc, its process id in $pid, its
# output in $TMP/stdout and $TMP/stderr, its system calls (when traced) in
# $trace, and its syslog datagrams, timestamps and random temporary names
# taken out, in $TMP/log. strace follows the wrapper's processes and
# threads; the trace is that of the process that it started.
run_tool() {
  local options=() prefix=() wrapper=()
  # shellcheck disable=SC2206
  wrapper=(${TOOL_WRAPPER-})
  while [ $# -gt 0 ]; do
    case $1 in
      --conf | --ro | --dev-log | --console) options+=("$1" "$2"); shift 2 ;;
      --argv0)
        if [ "$wrapper_kind" = qemu ]; then wrapper+=(-0 "$2")
        else options+=("$1" "$2"); fi
        shift 2 ;;
      --strace)
        rm -f "$TMP"/trace.*
        # -ff names each trace after its process, so the tool's id is known.
        prefix=(/usr/bin/strace -ff -o "$TMP/trace" $2 --)
        shift 2 ;;
      *) break ;;
    esac
  done
  local program=$SYNC_TAVREL_CONF
  if [ "${1-}" = "--" ]; then program=$2; shift 2; fi
  prefix+=("${wrapper[@]}")

  local asan=${ASAN_OPTIONS-}
  # LeakSanitizer cannot work under ptrace; it would end every traced run.
  [ ${#prefix[@]} -eq 0 ] || asan="$asan${asan:+:}detect_leaks=0"

  env -i PATH=/usr/bin:/bin ${asan:+"ASAN_OPTIONS=$asan"} \
    ${UBSAN_OPTIONS+"UBSAN_OPTIONS=$UBSAN_OPTIONS"} \
    ${G_SLICE+"G_SLICE=$G_SLICE"} ${TOOL_ENV-} \
    "$SANDBOX_RUN" "${options[@]}" --syslog "$TMP/syslog" --pid "$TMP/pid" \
    -- "${prefix[@]}" "$program" "$@" >"$TMP/stdout" 2>"$TMP/stderr"
  rc=$?
  pid=$(cat "$TMP/pid" 2>/dev/null)
  trace=
  if [ ${#prefix[@]} -gt 0 ] && [ "${prefix[0]}" = /usr/bin/strace ]; then
    # strace ($pid) starts the tool, which then starts any threads, and the
    # kernel hands out ids in a cycle: the first id after strace's is the tool's.
    local file max
    max=$(cat /proc/sys/kernel/pid_max)
    trace=$(for file in "$TMP"/trace.*; do
      [ -e "$file" ] && echo "$(((${file##*.} - pid + max) % max)) $file"
    done | sort -n | sed -n '1s/^[0-9]* //p')
    pid=${trace##*.}
  fi
  sed -E -e 's/^(<[0-9]+>)[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} /\1/' \
    -e 's/\.[A-Za-z0-9]{6}”/.XXXXXX”/g' "$TMP/syslog" >"$TMP/log"
}

# Whether strace, as run_tool runs it, sees the tool's own system calls.
tool_traceable() {
  [ "$wrapper_kind" != opaque ]
}

# Ends the test as skipped when the tool runs under a wrapper that strace and
# a chosen argv[0] cannot see through (valgrind): they would then apply to
# the wrapper, not to the tool.
skip_under_opaque_wrapper() {
  tool_traceable || skip "the tool runs under ${TOOL_WRAPPER%% *}"
}

# Ends the test as skipped unless it runs as the host's root: as an ordinary
# user the sandbox maps only the caller's own uid and gid, so there is no
# other account to own a file.
require_host_root() {  # WHY
  host_root || skip "needs root: $1"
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
old_contents='old contents
'
make_target() {
  printf '%s' "$old_contents" >"$1"
  chmod 0604 "$1"
  target_inode=$(stat -c %i "$1")
}
assert_target_kept() {
  assert_file_text "$1" "$old_contents"
  assert_mode "$1" 604
  assert_inode "$1" "$target_inode"
}


# The system calls that can change a file's mode, and the opens that name
# the file whose mode may change.
mode_calls=open,openat,/chmod

# assert_only_new_file_mode_set TRACE MODE: in a run traced with
# -e trace=$mode_calls, the one mode change was MODE, set through the
# descriptor of the temporary file that the run created exclusively: no
# chmod by path, and no other descriptor's mode changed.
assert_only_new_file_mode_set() {
  local calls temp_fd changes
  # strace pads short calls before their result.
  calls=$(sed -E 's/\) +=/) =/' "$1")
  temp_fd=$(sed -nE 's/^openat\((AT_FDCWD|[0-9]+), "[^"]*\.[A-Za-z0-9]{6}", [^)]*O_EXCL[^)]*\) = ([0-9]+)$/\2/p' <<<"$calls")
  [ -n "$temp_fd" ] || fail "no temporary file was created:" "$calls"
  changes=$(grep -E '^[a-z0-9_]*chmod[a-z0-9_]*\(' <<<"$calls")
  [ "$changes" = "fchmod($temp_fd, 0$2) = 0" ] ||
    fail "mode changes other than fchmod($temp_fd, 0$2):" "$changes"
}

# Prints each writing call of a successful traced run with how many times
# the run makes it ("write 1", ...), for a kill at every one of them.
writing_call_counts() {
  new_workdir
  run_tool --conf "$TEST_DATA/basic.conf" --strace "" "$W/out.conf"
  [ -n "$trace" ] || return 1
  local call
  for call in write fsync close renameat renameat2; do
    echo "$call $(grep -c "^$call(" "$trace")"
  done
}
