#!/bin/bash
# A real system log: rsyslogd listens on a socket of the test's and writes
# local4.* to a file of the test's; in the sandbox /dev/log leads to that
# socket, and the tool's warning must land in the file with its identity and
# process id.

set -u
. "$(dirname "$0")/harness.sh"

RSYSLOGD=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)

test_warning_reaches_rsyslog() {
  [ -x "$RSYSLOGD" ] || skip "rsyslogd is not installed"
  reap_jobs_on_exit
  new_workdir
  mkdir "$W/spool"
  cat >"$W/rsyslog.conf" <<CONF
# Its own start and stop messages go through the rules below, which drop
# them, and not to the machine's log.
global(workDirectory="$W/spool" processInternalMessages="on")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$W/log.sock")
template(name="entry" type="string"
         string="%syslogfacility-text%.%syslogseverity-text% %syslogtag%%msg%\n")
local4.* action(type="omfile" file="$W/local4.log" template="entry")
CONF
  "$RSYSLOGD" -n -f "$W/rsyslog.conf" -i "$W/rsyslogd.pid" 2>"$W/rsyslogd.err" &
  local daemon=$!
  wait_for test -S "$W/log.sock" || fail "rsyslogd did not start:" "$(cat "$W/rsyslogd.err")"

  # Without the profile configuration the run fails and warns.
  run_tool --dev-log "$W/log.sock" "$W/out.conf"

  # The file appears with rsyslogd's first entry; until then, no error.
  wait_for grep -qs "\[$pid\]" "$W/local4.log"
  kill "$daemon"
  wait "$daemon"

  assert_quiet_exit
  assert_file_text "$W/local4.log" "local4.warning sync-tavrel-conf[$pid]: Failed to sync profile $W/out.conf: No such file or directory
"
  [ ! -e "$W/out.conf" ] || fail "$W/out.conf was written"
}

run_test "warning lands in rsyslogd's local4 file" test_warning_reaches_rsyslog
finish_tests
