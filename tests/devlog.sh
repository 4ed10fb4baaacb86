#!/bin/bash
# Whatever the machine's /dev/log is (systemd's link to the journal's socket,
# a socket of a syslog daemon's own, a link to nothing, or nothing), the
# sandbox puts a socket of its own there without opening, following or
# creating anything through the machine's entry: the tool's warning reaches
# the run's log, the machine's socket receives nothing, nothing appears at the
# link's target, and the entry is as it was. The "machine" is this script's
# own mount namespace, with a tmpfs /dev and /run.

set -u
OWN_MOUNT_NAMESPACE=1
. "$(dirname "$0")/harness.sh"

JOURNAL=/run/systemd/journal/dev-log

# /dev: a tmpfs with the host's few character devices bound in, moved over
# the namespace's /dev so that nothing of it stays in $TMP; /run: empty.
# -n: mount would otherwise record the moves in the host's /run/mount.
mkdir "$TMP/dev"
mount -n -t tmpfs -o mode=0755 tmpfs "$TMP/dev" || exit 1
for node in null zero full random urandom tty; do
  touch "$TMP/dev/$node" && mount -n --bind "/dev/$node" "$TMP/dev/$node" ||
    exit 1
done
ln -s /proc/self/fd "$TMP/dev/fd"
mount -n --move "$TMP/dev" /dev &&
  mount -n -t tmpfs -o mode=0755 tmpfs /run || exit 1

# A program that holds the machine's socket at $1 and, on SIGTERM, writes
# each datagram that reached it as one line of $2.
cat >"$TMP/holder.py" <<'PY'
import signal, socket, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
signal.sigwait({signal.SIGTERM})
s.setblocking(False)
with open(sys.argv[2], "wb") as out:
    try:
        while True:
            out.write(s.recv(65536) + b"\n")
    except BlockingIOError:
        pass
PY

# What the machine's /dev/log is: its type and inode, and where a link leads.
entry() {
  if [ -e /dev/log ] || [ -L /dev/log ]; then
    stat -c '%F %i' /dev/log
    readlink /dev/log
  else
    echo absent
  fi
}

test_dev_log_kind() {  # journal|socket|dangling|absent
  reap_jobs_on_exit
  new_workdir
  rm -rf /dev/log /run/systemd
  mkdir -p "${JOURNAL%/*}"
  local machine= holder= in_journal=()
  case $1 in
    journal) machine=$JOURNAL in_journal=(dev-log); ln -s "$JOURNAL" /dev/log ;;
    socket) machine=/dev/log ;;
    dangling) ln -s "$JOURNAL" /dev/log ;;
  esac
  if [ -n "$machine" ]; then
    python3 "$TMP/holder.py" "$machine" "$W/machine.log" &
    holder=$!
    wait_for test -S "$machine" || fail "the machine's socket did not appear"
  fi
  local before
  before=$(entry)

  # Without the profile configuration the run fails and warns.
  run_tool "$W/out.conf"

  if [ -n "$holder" ]; then
    kill -TERM "$holder"
    wait "$holder" || fail "the holder of the machine's socket failed"
    assert_file_text "$W/machine.log" ""
  fi
  assert_quiet_exit
  assert_log "$(warning "Failed to sync profile $W/out.conf: No such file or directory")"
  assert_eq "$before" "$(entry)" "the machine's /dev/log"
  assert_listing "${JOURNAL%/*}" "${in_journal[@]}"
  assert_listing /run systemd
}

for kind in journal socket dangling absent; do
  run_test "/dev/log $kind: the warning reaches the sandbox's socket alone" \
    test_dev_log_kind "$kind"
done
finish_tests
