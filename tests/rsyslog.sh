#!/bin/bash
# A real system log: rsyslogd listens on /dev/log inside a private mount
# namespace and writes local4.* to a file of the test's; the tool's warning
# must land there with its identity and process id.

set -u
OWN_MOUNT_NAMESPACE=1
. "$(dirname "$0")/harness.sh"

RSYSLOGD=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)

# wait_for CONDITION...: polls for up to ten seconds.
wait_for() {
  local _
  for _ in $(seq 200); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

test_warning_reaches_rsyslog() {
  [ -x "$RSYSLOGD" ] || skip "rsyslogd is not installed"
  reap_jobs_on_exit
  new_workdir
  mkdir "$W/spool" "$W/dev-upper" "$W/dev-work" "$W/etc-upper" "$W/etc-work"
  cat >"$W/rsyslog.conf" <<CONF
global(workDirectory="$W/spool")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$W/log.sock")
template(name="entry" type="string"
         string="%syslogfacility-text%.%syslogseverity-text% %syslogtag%%msg%\n")
local4.* action(type="omfile" file="$W/local4.log" template="entry")
CONF
  "$RSYSLOGD" -n -f "$W/rsyslog.conf" -i "$W/rsyslogd.pid" 2>"$W/rsyslogd.err" &
  local daemon=$!
  wait_for test -S "$W/log.sock" || fail "rsyslogd did not start:" "$(cat "$W/rsyslogd.err")"

  # This script's namespace only: /dev/log leads to rsyslogd, and the
  # profile configuration is absent so that the run fails and warns.
  mount -t overlay overlay -o "lowerdir=/dev,upperdir=$W/dev-upper,workdir=$W/dev-work" /dev &&
    touch /dev/log && mount --bind "$W/log.sock" /dev/log &&
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$W/etc-upper,workdir=$W/etc-work" /etc &&
    rm -f "$CONF" || fail "cannot set up /dev/log and /etc"

  ${TOOL_WRAPPER-} "$SYNC_TAVREL_CONF" "$W/out.conf" >"$TMP/stdout" 2>"$TMP/stderr" &
  pid=$!
  wait "$pid"
  rc=$?

  wait_for grep -q "\[$pid\]" "$W/local4.log"
  kill "$daemon"
  wait "$daemon"
  umount /dev/log /dev /etc

  assert_quiet_exit
  assert_file_text "$W/local4.log" "local4.warning sync-tavrel-conf[$pid]: Failed to sync profile $W/out.conf: No such file or directory
"
  [ ! -e "$W/out.conf" ] || fail "$W/out.conf was written"
}

run_test "warning lands in rsyslogd's local4 file" test_warning_reaches_rsyslog
finish_tests
