#!/bin/bash
# The tool on a booted Debian system: run as root by scripts/boot-test.sh in
# a container whose PID 1 is systemd and whose journal serves /dev/log. The
# package is built as the README says, its tests run as root, it is
# installed, and its units run under the real systemd. Each case needs the
# ones before it.
set -u
cd "$(dirname "$0")/.."
. tests/libtest.sh

conf=/etc/tavrel-service/tavrels.conf
folder=/var/lib/tavrel-service
out=$folder/tavrels.conf
logs=/var/tmp/booted
mkdir -p "$logs"
export DEBIAN_FRONTEND=noninteractive

# quietly LOG COMMAND...: runs COMMAND with its output in $logs/LOG, shown
# only when it fails.
quietly() {
  local log=$logs/$1
  shift
  "$@" >"$log" 2>&1 || fail "$* failed:" "$(tail -n 40 "$log")"
}

test_build_as_readme_says() {
  quietly apt-get.log apt-get update
  quietly build-dep.log apt-get build-dep -y ./
  quietly build.log dpkg-buildpackage -us -uc -b
  # Every group that root can run ran and passed, with the journal's
  # /dev/log in place.
  python3 scripts/summary.py --require-root-groups obj-*/meson-logs/testlog.json >"$logs/summary" ||
    fail "the build's tests did not all run and pass:" "$(cat "$logs/summary")"
  echo "# the build's tests: $(tail -n 1 "$logs/summary")" >&2
}

test_installs_disabled_and_stopped() {
  quietly install.log apt-get install -y man-db ../sync-tavrel-conf_*.deb
  local unit
  for unit in sync-tavrel-conf.service sync-tavrel-conf.path; do
    assert_eq disabled "$(systemctl is-enabled "$unit")" "$unit enabled"
    assert_eq inactive "$(systemctl is-active "$unit")" "$unit active"
  done
}

# The output of a run by hand, as root and in the C locale, as the service
# runs: what the service must write for the input now in place.
expected_output() {
  env -i /usr/sbin/sync-tavrel-conf "$logs/expected.conf" &&
    cat "$logs/expected.conf"
}

test_service_writes_into_set_group_id_folder() {
  groupadd --system tavrel || fail "groupadd"
  install -d -o root -g tavrel -m 2710 "$folder"
  install -D -m 0644 examples/tavrels.conf "$conf"
  systemctl start sync-tavrel-conf.service || fail "the service did not run"
  assert_eq "640 root:tavrel" "$(stat -c '%a %U:%G' "$out")" "the output"
  assert_file_text "$out" "$(expected_output)
"
  assert_eq success "$(systemctl show -P Result sync-tavrel-conf.service)" "result"
}

# The journal's entries of the tool after CURSOR, as JSON lines.
entries_after() {
  journalctl --after-cursor="$1" -t sync-tavrel-conf -o json --no-pager
}

test_malformed_input_one_journal_entry() {
  local cursor inode bytes entries
  cursor=$(journalctl -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p')
  inode=$(stat -c %i "$out")
  bytes=$(cat "$out")
  cp examples/malformed.conf "$conf"
  systemctl start sync-tavrel-conf.service || fail "the service did not run"
  # The datagram reaches journald on its own time; then nothing more comes.
  for _ in $(seq 1 50); do
    [ -n "$(entries_after "$cursor")" ] && break
    sleep 0.1
  done
  sleep 1
  entries=$(entries_after "$cursor")
  python3 - "$entries" "$out" <<'PY' || fail "the journal's entries:" "$entries"
import json, sys
entries = [json.loads(line) for line in sys.argv[1].splitlines()]
assert len(entries) == 1, f"{len(entries)} entries"
e = entries[0]
want = {"PRIORITY": "4", "SYSLOG_FACILITY": "20",
        "SYSLOG_IDENTIFIER": "sync-tavrel-conf"}
for key, value in want.items():
    assert e.get(key) == value, f"{key}={e.get(key)}"
assert e["SYSLOG_PID"] == e["_PID"], "SYSLOG_PID is not _PID"
prefix = f"Failed to sync profile {sys.argv[2]}: Key file contains line"
assert e["MESSAGE"].startswith(prefix), e["MESSAGE"]
PY
  assert_file_text "$out" "$bytes
"
  assert_inode "$out" "$inode"
  # The exit status is 0, so the unit succeeded; the journal tells.
  assert_eq success "$(systemctl show -P Result sync-tavrel-conf.service)" "result"
  journalctl -t sync-tavrel-conf -p warning --no-pager | grep -q 'Key file contains line' ||
    fail "journalctl -t sync-tavrel-conf -p warning does not show it"
}

# content VALUE: a profile of one key, k=VALUE.
content() {
  printf '[g]\nk=%s\n' "$1"
}

# waits_for VALUE: the output holds k=VALUE within 3 s; prints the time in ms.
waits_for() {
  local start=$(date +%s%N)
  for _ in $(seq 1 300); do
    if grep -qx "k=$1" "$out" 2>/dev/null; then
      echo $((($(date +%s%N) - start) / 1000000))
      return 0
    fi
    sleep 0.01
  done
  return 1
}

# The kinds of edit, each to k=VALUE.
edit_in_place() { content "$1" >"$conf"; }
edit_replace() { content "$1" >"$conf.new" && mv "$conf.new" "$conf"; }
edit_sed() { sed -i "s/^k=.*/k=$1/" "$conf"; }
edit_mv_over() { content "$1" >"$logs/moved" && mv "$logs/moved" "$conf"; }
edit_cp_over() { content "$1" >"$logs/copied" && cp "$logs/copied" "$conf"; }
edit_delete_then_new() { rm "$conf" && sleep 0.2 && content "$1" >"$conf"; }

test_path_unit_follows_every_kind_of_edit() {
  content 0 >"$conf"
  systemctl enable --now sync-tavrel-conf.path >/dev/null 2>&1 || fail "enable --now"
  assert_eq enabled "$(systemctl is-enabled sync-tavrel-conf.path)" "the path unit enabled"
  assert_eq enabled "$(systemctl is-enabled sync-tavrel-conf.service)" "the service enabled with it"
  local kind n=0
  for kind in in_place replace sed mv_over cp_over delete_then_new; do
    n=$((n + 1))
    "edit_$kind" "$n"
    waits_for "$n" >/dev/null || fail "after edit $kind, the output holds $(grep k= "$out")"
  done
  assert_eq "640 root:tavrel" "$(stat -c '%a %U:%G' "$out")" "the output"
}

test_no_edit_of_a_burst_is_lost() {
  local bursts=${BURSTS:-300} kinds=(in_place replace sed) b e v=1000 lost=0 wait longest=0
  for b in $(seq 1 "$bursts"); do
    for e in $(seq 1 $((RANDOM % 8 + 1))); do
      v=$((v + 1))
      "edit_${kinds[RANDOM % 3]}" "$v"
      sleep "0.0$((RANDOM % 9))$((RANDOM % 10))"
    done
    if wait=$(waits_for "$v"); then
      [ "$wait" -le "$longest" ] || longest=$wait
    else
      lost=$((lost + 1))
      echo "# burst $b: the output holds $(grep k= "$out") and not k=$v" >&2
      content "$v" >"$conf"
      waits_for "$v" >/dev/null
    fi
  done
  echo "# $bursts bursts of 1 to 8 edits 0 to 89 ms apart: $lost lost; the output held the last edit after at most $longest ms" >&2
  assert_eq 0 "$lost" "bursts whose last edit was lost"
  assert_eq active "$(systemctl is-active sync-tavrel-conf.path)" "the path unit"
}

test_exposure_at_most_one() {
  local report score
  report=$(systemd-analyze security sync-tavrel-conf.service --no-pager 2>&1)
  score=$(sed -n 's/.*Overall exposure level for sync-tavrel-conf\.service: \([0-9.]*\).*/\1/p' <<<"$report")
  echo "# exposure: $score" >&2
  [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 1.0) }' ||
    fail "exposure ${score:-unknown}:" "$report"
}

test_units_verify_cleanly() {
  local dir report
  dir=$(dirname "$(systemctl show -P FragmentPath sync-tavrel-conf.service)")
  report=$(systemd-analyze verify "$dir/sync-tavrel-conf.service" "$dir/sync-tavrel-conf.path" 2>&1) ||
    fail "systemd-analyze verify failed:" "$report"
  assert_eq "" "$report" "what systemd-analyze verify says"
}

test_remove_leaves_nothing_to_purge() {
  systemctl disable --now sync-tavrel-conf.path >/dev/null 2>&1 || fail "disable --now"
  quietly remove.log apt-get remove -y sync-tavrel-conf
  local status
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' sync-tavrel-conf 2>/dev/null)
  case $status in
    "" | un*) ;;
    *) fail "after apt-get remove the package is '$status'" ;;
  esac
  [ ! -e /usr/sbin/sync-tavrel-conf ] || fail "the tool is still there"
}

for case in build_as_readme_says installs_disabled_and_stopped \
  service_writes_into_set_group_id_folder malformed_input_one_journal_entry \
  path_unit_follows_every_kind_of_edit no_edit_of_a_burst_is_lost \
  exposure_at_most_one units_verify_cleanly remove_leaves_nothing_to_purge; do
  run_test "${case//_/ }" "test_$case"
done
finish_tests
