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
  for unit in sync-tavrel-conf.service sync-tavrel-conf.path sync-tavrel-conf-watch.service; do
    assert_eq inactive "$(systemctl is-active "$unit")" "$unit active"
  done
  assert_eq disabled "$(systemctl is-enabled sync-tavrel-conf.path)" "the path unit enabled"
}

test_install_makes_group_and_folder_and_keeps_them() {
  getent group tavrel >/dev/null || fail "no group tavrel after the install"
  assert_eq "2710 root:tavrel" "$(stat -c '%a %U:%G' "$folder")" "the folder"
  # An administrator's own choice stands, at a new install and at each boot.
  chmod 2750 "$folder" && chgrp root "$folder"
  quietly reinstall.log apt-get install -y --reinstall ../sync-tavrel-conf_*.deb
  systemd-tmpfiles --create --boot >/dev/null 2>&1
  assert_eq "2750 root:root" "$(stat -c '%a %U:%G' "$folder")" "the changed folder after a reinstall and a boot's tmpfiles"
  chmod 2710 "$folder" && chgrp tavrel "$folder"
}

# The output of a run by hand, as root and in the C locale, as the service
# runs: what the service must write for the input now in place.
expected_output() {
  env -i /usr/sbin/sync-tavrel-conf "$logs/expected.conf" &&
    cat "$logs/expected.conf"
}

test_service_writes_into_set_group_id_folder() {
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
cursor_now() {
  journalctl -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p'
}

# A unit that OnFailure= starts, which counts its starts.
make_on_failure_unit() {
  mkdir -p /etc/systemd/system/sync-tavrel-conf.service.d
  cat >/etc/systemd/system/on-failure-probe.service <<'EOF'
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'echo started >>/var/tmp/booted/on-failure'
EOF
  printf '[Unit]\nOnFailure=on-failure-probe.service\n' \
    >/etc/systemd/system/sync-tavrel-conf.service.d/on-failure.conf
  systemctl daemon-reload
}

test_failed_run_fails_unit_and_its_journal_shows_it() {
  local cursor inode bytes entries
  make_on_failure_unit
  cursor=$(cursor_now)
  inode=$(stat -c %i "$out")
  bytes=$(cat "$out")
  cp examples/malformed.conf "$conf"
  ! systemctl start sync-tavrel-conf.service 2>/dev/null || fail "the start of a failed run succeeded"
  assert_eq failed "$(systemctl is-failed sync-tavrel-conf.service)" "is-failed"
  systemctl --failed --no-legend --plain | grep -q '^sync-tavrel-conf\.service' ||
    fail "systemctl --failed does not list it:" "$(systemctl --failed --no-pager)"
  wait_for test -s "$logs/on-failure" || fail "OnFailure= did not start its unit"
  # -u alone: before systemd 255, -t beside it matches nothing.
  entries=$(journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -o json --no-pager)
  python3 - "$entries" "$out" <<'PY' || fail "the unit's journal entries:" "$entries"
import json, sys
entries = [json.loads(line) for line in sys.argv[1].splitlines()]
tool = [e for e in entries if e.get("SYSLOG_FACILITY") == "20"
        and e.get("SYSLOG_IDENTIFIER") == "sync-tavrel-conf"]
assert len(tool) == 1, f"{len(tool)} entries of the tool"
e = tool[0]
want = {"PRIORITY": "4", "SYSLOG_IDENTIFIER": "sync-tavrel-conf",
        "_SYSTEMD_UNIT": "sync-tavrel-conf.service"}
for key, value in want.items():
    assert e.get(key) == value, f"{key}={e.get(key)}"
assert e.get("SYSLOG_PID", "").isdigit(), "no SYSLOG_PID"
prefix = f"Failed to sync profile {sys.argv[2]}: Key file contains line"
assert e["MESSAGE"].startswith(prefix), e["MESSAGE"]
PY
  assert_file_text "$out" "$bytes
"
  assert_inode "$out" "$inode"
  # The next good run clears it.
  install -m 0644 examples/tavrels.conf "$conf"
  systemctl start sync-tavrel-conf.service || fail "the good run failed"
  assert_eq success "$(systemctl show -P Result sync-tavrel-conf.service)" "result after a good run"
  ! systemctl is-failed -q sync-tavrel-conf.service || fail "still failed after a good run"
}

test_journal_of_the_unit_shows_every_failed_run() {
  local cursor n shown
  cursor=$(cursor_now)
  cp examples/malformed.conf "$conf"
  for n in $(seq 1 20); do
    systemctl start sync-tavrel-conf.service 2>/dev/null
  done
  sleep 1
  shown=$(journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -p warning -o cat --no-pager |
    grep -c 'Key file contains line')
  install -m 0644 examples/tavrels.conf "$conf"
  systemctl start sync-tavrel-conf.service
  echo "# journalctl -u -p warning: $shown of 20 failed runs" >&2
  assert_eq 20 "$shown" "failed runs whose warning journalctl -u shows"
  # By hand, the tool still exits 0.
  cp examples/malformed.conf "$conf"
  /usr/sbin/sync-tavrel-conf "$logs/by-hand.conf" || fail "a failed run by hand exited $?"
  install -m 0644 examples/tavrels.conf "$conf"
}

test_no_input_is_no_failure() {
  local cursor
  cursor=$(cursor_now)
  mv "$conf" "$logs/kept.conf"
  systemctl start sync-tavrel-conf.service || fail "a start with no input failed"
  sleep 0.5
  assert_eq "" "$(entries_after "$cursor")" "the tool's entries with no input"
  mv "$logs/kept.conf" "$conf"
}

# content VALUE: a profile of one key, k=VALUE.
content() {
  printf '[g]\nk=%s\n' "$1"
}

# waits_for VALUE [SECONDS]: the output holds k=VALUE within 5 s, or SECONDS;
# prints the time in ms.
waits_for() {
  local start=$(date +%s%N)
  for _ in $(seq 1 $((${2:-5} * 100))); do
    if grep -qx "k=$1" "$out" 2>/dev/null; then
      echo $((($(date +%s%N) - start) / 1000000))
      return 0
    fi
    sleep 0.01
  done
  return 1
}

# The kinds of edit, each to k=VALUE. Links lead to files in $srv, and
# to folders, as configuration management lays them out.
srv=/srv/tavrel-cm
edit_in_place() { content "$1" >"$conf"; }
edit_replace() { content "$1" >"$conf.new" && mv "$conf.new" "$conf"; }
edit_sed() { sed -i "s/^k=.*/k=$1/" "$conf"; }
edit_mv_over() { content "$1" >"$logs/moved" && mv "$logs/moved" "$conf"; }
edit_cp_over() { content "$1" >"$logs/copied" && cp "$logs/copied" "$conf"; }
edit_delete_then_new() { rm "$conf" && sleep 2 && content "$1" >"$conf"; }
edit_link_replaced() {
  content "$1" >"$srv/v$1.conf" && ln -sfn "$srv/v$1.conf" "$conf.link" && mv -T "$conf.link" "$conf"
}
edit_link_retargeted() { content "$1" >"$srv/v$1.conf" && ln -sfn "$srv/v$1.conf" "$conf"; }
edit_link_destination_in_place() { content "$1" >"$(readlink -f "$conf")"; }
edit_file_moved_over_link() { content "$1" >"$logs/moved" && mv "$logs/moved" "$conf"; }
edit_folder_at_input() { rm -f "$conf" && mkdir "$conf" && sleep 1.2 && rmdir "$conf" && content "$1" >"$conf"; }
edit_link_to_folder_at_input() {
  rm -f "$conf" && ln -s /usr "$conf" && sleep 1.2 && content "$1" >"$logs/moved" && mv -T "$logs/moved" "$conf"
}
# The input's folder itself a link, swapped for another.
edit_folder_link_swapped() {
  local next=$srv/folder-$1
  [ -L /etc/tavrel-service ] || mv -T /etc/tavrel-service "$srv/folder-first" || return 1
  mkdir -p "$next" && content "$1" >"$next/tavrels.conf" &&
    ln -sfn "$next" /etc/tavrel-service.new && mv -T /etc/tavrel-service.new /etc/tavrel-service
}
edit_in_swapped_folder() { content "$1" >"$(readlink -f /etc/tavrel-service)/tavrels.conf"; }

test_path_unit_follows_every_kind_of_edit() {
  mkdir -p "$srv"
  content 0 >"$conf"
  systemctl enable --now sync-tavrel-conf.path >/dev/null 2>&1 || fail "enable --now"
  assert_eq enabled "$(systemctl is-enabled sync-tavrel-conf.path)" "the path unit enabled"
  assert_eq active "$(systemctl is-active sync-tavrel-conf-watch.service)" "the watcher started with it"
  local kind n=0
  for kind in in_place replace sed mv_over cp_over delete_then_new link_replaced \
    link_retargeted link_destination_in_place file_moved_over_link link_replaced \
    folder_at_input link_to_folder_at_input in_place folder_link_swapped \
    in_swapped_folder folder_link_swapped; do
    n=$((n + 1))
    "edit_$kind" "$n" || fail "edit $kind failed"
    waits_for "$n" >/dev/null || fail "after edit $kind, the output holds $(grep k= "$out")"
  done
  # Back to a plain folder, for the cases after this one.
  rm /etc/tavrel-service && mkdir /etc/tavrel-service && content "$((n + 1))" >"$conf"
  waits_for "$((n + 1))" >/dev/null || fail "after the folder came back, the output holds $(grep k= "$out")"
  assert_eq "640 root:tavrel" "$(stat -c '%a %U:%G' "$out")" "the output"
  ! systemctl is-failed -q sync-tavrel-conf.service || fail "a run failed"
}

test_no_edit_at_any_moment_of_a_run_is_lost() {
  local tries=${BURSTS:-200} kinds=(in_place replace sed) t v=1000 lost=0 wait longest=0
  for t in $(seq 1 "$tries"); do
    # One edit starts a run; the next comes at a random moment before,
    # during or after it (a run takes some 50 to 150 ms).
    v=$((v + 1))
    "edit_${kinds[RANDOM % 3]}" "$v"
    sleep "0.$((RANDOM % 3))$((RANDOM % 10))$((RANDOM % 10))"
    v=$((v + 1))
    "edit_${kinds[RANDOM % 3]}" "$v"
    if wait=$(waits_for "$v"); then
      [ "$wait" -le "$longest" ] || longest=$wait
    else
      lost=$((lost + 1))
      echo "# try $t: the output holds $(grep k= "$out") and not k=$v" >&2
      content "$v" >"$conf"
      waits_for "$v" >/dev/null
    fi
  done
  echo "# $tries pairs of edits 0 to 299 ms apart: $lost lost; the output held the last edit after at most $longest ms" >&2
  assert_eq 0 "$lost" "edits lost"
  assert_eq active "$(systemctl is-active sync-tavrel-conf.path)" "the path unit"
}

# Before systemd 250 the line names the unit by its description alone.
runs_so_far() {
  journalctl -u sync-tavrel-conf.service -o cat --no-pager | grep -c '^Starting '
}

test_input_that_never_rests_runs_at_most_once_a_second() {
  reap_jobs_on_exit
  content a >"$srv/a.conf"
  content b >"$srv/b.conf"
  local before after runs started took began seconds
  before=$(runs_so_far)
  began=$(date +%s)
  # A link flipped between two files every 40 ms, for 12 s.
  (for _ in $(seq 1 300); do
    ln -sfn "$srv/a.conf" "$conf.flip" && mv -T "$conf.flip" "$conf"
    sleep 0.02
    ln -sfn "$srv/b.conf" "$conf.flip" && mv -T "$conf.flip" "$conf"
    sleep 0.02
  done) &
  sleep 6
  # A start by hand returns within the run's bound, even now.
  started=$(date +%s%N)
  timeout 40 systemctl start sync-tavrel-conf.service || fail "a start during the storm failed"
  took=$((($(date +%s%N) - started) / 1000000))
  wait
  seconds=$(($(date +%s) - began))
  sleep 2
  after=$(runs_so_far)
  runs=$((after - before))
  echo "# a link flipped every 40 ms for $seconds s: $runs runs; a start by hand returned after $took ms" >&2
  # One a second, the start by hand, and the first and last of the storm.
  [ "$runs" -le $((seconds + 3)) ] || fail "$runs runs in $seconds s"
  [ "$runs" -ge $((seconds / 2)) ] || fail "only $runs runs in $seconds s: the storm was not followed"
  [ "$took" -le 31000 ] || fail "systemctl start took $took ms"
  rm -f "$conf" && content 1 >"$conf"
  waits_for 1 >/dev/null || fail "after the storm, the output holds $(grep k= "$out")"
}

test_run_is_bounded_in_memory_and_time() {
  local cursor
  assert_eq 30s "$(systemctl show -P TimeoutStartUSec sync-tavrel-conf.service)" "the run's time limit"
  assert_eq 67108864 "$(systemctl show -P LimitDATA sync-tavrel-conf.service)" "the run's memory limit"
  cursor=$(cursor_now)
  systemctl stop sync-tavrel-conf.path
  # A sparse input of 256 MiB, which the tool would read whole.
  rm -f "$conf" && truncate -s 256M "$conf"
  ! systemctl start sync-tavrel-conf.service 2>/dev/null || fail "a run over the limit succeeded"
  assert_eq failed "$(systemctl is-failed sync-tavrel-conf.service)" "is-failed"
  # GLib ends the run when it cannot allocate; its message is an error.
  journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -p warning -o cat --no-pager |
    grep -q 'failed to allocate\|Failed to sync profile' ||
    fail "no warning:" "$(journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service --no-pager)"
  rm "$conf" && content 2 >"$conf"
  systemctl start sync-tavrel-conf.path
  waits_for 2 >/dev/null || fail "after the large input, the output holds $(grep k= "$out")"
}

# What the service's sandbox lets a run write, and read: a probe in its place
# tries every folder it can see.
test_sandbox_writes_only_its_folders() {
  # systemd expands $NAME in ExecStart=, and $$ stands for a $.
  local probe=/etc/systemd/system/sync-tavrel-conf.service.d/probe.conf found seen
  cat >"$probe" <<'EOF'
[Service]
ExecStart=
ExecStart=/bin/sh -c 'find / -path /proc -prune -o -path /sys -prune -o -type d -print 2>/dev/null | while read -r d; do { true >"$$d/.sandbox-probe"; } 2>/dev/null && echo "writable $$d"; done; for f in /etc/shadow /etc/passwd /root; do [ -r "$$f" ] && echo "readable $$f"; done; :'
EOF
  systemctl daemon-reload
  systemctl start sync-tavrel-conf.service || fail "the probe failed"
  found=$(journalctl -u sync-tavrel-conf.service -o cat --no-pager -n 200 | sed -n 's/^writable //p; s/^\(readable .*\)/\1/p' | sort -u)
  rm "$probe"
  systemctl daemon-reload
  seen=$(find / /run /dev/shm /tmp /var/tmp -xdev -name .sandbox-probe 2>/dev/null)
  find / /run /dev/shm /tmp /var/tmp -xdev -name .sandbox-probe -delete 2>/dev/null
  echo "# inside, writable: $(echo $found)" >&2
  echo "# seen outside: $(echo $seen)" >&2
  assert_eq "/run/sync-tavrel-conf/.sandbox-probe
/var/lib/tavrel-service/.sandbox-probe" "$(printf '%s\n' $seen | sort -u)" "the probe's files that the machine sees"
  ! grep -q '^readable' <<<"$found" || fail "the sandbox reads what it should not:" "$found"
}

test_exposure_at_most_one() {
  local unit report score
  for unit in sync-tavrel-conf.service sync-tavrel-conf-watch.service; do
    report=$(systemd-analyze security "$unit" --no-pager 2>&1)
    score=$(sed -n "s/.*Overall exposure level for ${unit//./\\.}: \([0-9.]*\).*/\1/p" <<<"$report")
    echo "# exposure of $unit: $score" >&2
    [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 1.0) }' ||
      fail "exposure of $unit ${score:-unknown}:" "$report"
  done
}

test_units_verify_cleanly() {
  local dir report
  dir=$(dirname "$(systemctl show -P FragmentPath sync-tavrel-conf.service)")
  report=$(systemd-analyze verify "$dir"/sync-tavrel-conf*.service "$dir/sync-tavrel-conf.path" 2>&1) ||
    fail "systemd-analyze verify failed:" "$report"
  assert_eq "" "$report" "what systemd-analyze verify says"
}

test_remove_stops_and_purge_cleans() {
  rm -rf /etc/systemd/system/sync-tavrel-conf.service.d /etc/systemd/system/on-failure-probe.service
  systemctl daemon-reload
  quietly remove.log apt-get remove -y sync-tavrel-conf
  local unit
  for unit in sync-tavrel-conf.path sync-tavrel-conf-watch.service sync-tavrel-conf.service; do
    assert_eq inactive "$(systemctl is-active "$unit" 2>/dev/null)" "$unit after remove"
  done
  [ ! -e /usr/sbin/sync-tavrel-conf ] || fail "the tool is still there"
  content 99 >"$conf"
  sleep 1.5
  ! systemctl is-failed -q sync-tavrel-conf.service || fail "an edit after remove failed the service"
  quietly purge.log apt-get purge -y sync-tavrel-conf
  local left
  left=$(find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled -name 'sync-tavrel-conf*' 2>/dev/null)
  assert_eq "" "$left" "enablement links left after purge"
  [ ! -e "$folder" ] || fail "the folder is still there after purge:" "$(ls -la "$folder")"
  case $(dpkg-query -W -f='${db:Status-Abbrev}' sync-tavrel-conf 2>/dev/null) in
    "" | un*) ;;
    *) fail "after purge the package is '$(dpkg-query -W -f='${db:Status-Abbrev}' sync-tavrel-conf)'" ;;
  esac
}

for case in build_as_readme_says installs_disabled_and_stopped \
  install_makes_group_and_folder_and_keeps_them \
  service_writes_into_set_group_id_folder \
  failed_run_fails_unit_and_its_journal_shows_it \
  journal_of_the_unit_shows_every_failed_run no_input_is_no_failure \
  path_unit_follows_every_kind_of_edit no_edit_at_any_moment_of_a_run_is_lost \
  input_that_never_rests_runs_at_most_once_a_second \
  run_is_bounded_in_memory_and_time sandbox_writes_only_its_folders \
  exposure_at_most_one units_verify_cleanly remove_stops_and_purge_cleans; do
  run_test "${case//_/ }" "test_$case"
done
finish_tests
