#!/bin/bash
# The tool on a booted Debian system: run as root by scripts/boot-test.sh in
# a container whose PID 1 is systemd and whose journal serves /dev/log. The
# package is built as the README says, its tests run as root, it is
# installed, and its units run under the real systemd. Each case needs the
# ones before it.
set -u
cd "$(dirname "$0")/.."
. tests/libtest.sh

LOGS=/var/tmp/booted . tests/libbooted.sh

all_units="sync-tavrel-conf.service sync-tavrel-conf.path sync-tavrel-conf-watch.service sync-tavrel-conf.timer"
syncing_units="sync-tavrel-conf.path sync-tavrel-conf-watch.service sync-tavrel-conf.timer"

# Syncing paused for a case's runs by hand, which would otherwise start it
# again, and resumed: masked for as long as this boot lasts.
pause_syncing() {
  systemctl stop sync-tavrel-conf.path &&
    systemctl mask --runtime --quiet sync-tavrel-conf.path sync-tavrel-conf-watch.service
}
resume_syncing() {
  systemctl unmask --runtime --quiet sync-tavrel-conf.path sync-tavrel-conf-watch.service &&
    systemctl start sync-tavrel-conf.path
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
  for unit in $all_units; do
    assert_eq inactive "$(systemctl is-active "$unit")" "$unit active"
  done
  assert_eq disabled "$(systemctl is-enabled sync-tavrel-conf.path)" "the path unit enabled"
  # The runs by hand of the cases before the path unit's see no watcher.
  pause_syncing
}

test_install_and_boot_set_group_and_folder() {
  local override=/etc/tmpfiles.d/sync-tavrel-conf.conf
  getent group tavrel >/dev/null || fail "no group tavrel after the install"
  assert_eq "2710 root:tavrel" "$(stat -c '%a %U:%G' "$folder")" "the folder"
  # The package owns the folder: one that an account owns, open to all, is
  # the package's again after a reinstall, and after a boot's tmpfiles.
  chown nobody:nogroup "$folder" && chmod 0777 "$folder"
  quietly reinstall.log apt-get install -y --reinstall ../sync-tavrel-conf_*.deb
  assert_eq "2710 root:tavrel" "$(stat -c '%a %U:%G' "$folder")" "an account's folder 0777 after a reinstall"
  chown nobody:nogroup "$folder" && chmod 0777 "$folder"
  systemd-tmpfiles --create --boot >"$logs/tmpfiles.log" 2>&1
  assert_eq "2710 root:tavrel" "$(stat -c '%a %U:%G' "$folder")" "an account's folder 0777 after a boot's tmpfiles"
  # An administrator's own line, under the package's file name in
  # /etc/tmpfiles.d, stands at a reinstall and at each boot.
  mkdir -p /etc/tmpfiles.d
  # Whatever happens, the cases after this one see the package's line.
  trap 'rm -f /etc/tmpfiles.d/sync-tavrel-conf.conf' EXIT
  echo "d $folder 2750 root tavrel -" >"$override"
  quietly reinstall-override.log apt-get install -y --reinstall ../sync-tavrel-conf_*.deb
  assert_eq "2750 root:tavrel" "$(stat -c '%a %U:%G' "$folder")" "the folder after a reinstall, under an override"
  chmod 2710 "$folder"
  systemd-tmpfiles --create --boot >"$logs/tmpfiles-override.log" 2>&1
  assert_eq "2750 root:tavrel" "$(stat -c '%a %U:%G' "$folder")" "the folder after a boot's tmpfiles, under an override"
  # Without it, the package's line is back.
  rm "$override"
  systemd-tmpfiles --create --boot >"$logs/tmpfiles-back.log" 2>&1
  assert_eq "2710 root:tavrel" "$(stat -c '%a %U:%G' "$folder")" "the folder once the override is gone"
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
  # Nor is a machine without the input's folder.
  mv /etc/tavrel-service "$logs/kept-folder"
  systemctl start sync-tavrel-conf.service || fail "a start with no input folder failed"
  mv "$logs/kept-folder" /etc/tavrel-service
  # Nor is the watcher's word that the input's name is there, left from when
  # it was, at a start that no mark of the watcher's began.
  rm -f /run/sync-tavrel-conf/changed && touch /run/sync-tavrel-conf/named
  systemctl start sync-tavrel-conf.service || fail "a start with no input, beside a stale word of the watcher's, failed"
  rm /run/sync-tavrel-conf/named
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
  systemctl unmask --runtime --quiet sync-tavrel-conf.path sync-tavrel-conf-watch.service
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
  # One a second after two at once, the start by hand, and the last of the
  # storm.
  [ "$runs" -le $((seconds + 4)) ] || fail "$runs runs in $seconds s"
  [ "$runs" -ge $((seconds / 2)) ] || fail "only $runs runs in $seconds s: the storm was not followed"
  [ "$took" -le 31000 ] || fail "systemctl start took $took ms"
  rm -f "$conf" && content 1 >"$conf"
  waits_for 1 >/dev/null || fail "after the storm, the output holds $(grep k= "$out")"
}

# The service's drop-ins of a case, removed at its end.
dropin=/etc/systemd/system/sync-tavrel-conf.service.d/case.conf
set_dropin() {
  mkdir -p "${dropin%/*}" && printf '[Service]\n%s\n' "$@" >"$dropin" && systemctl daemon-reload
}
clear_dropin() {
  rm -f "$dropin" && systemctl daemon-reload
}

# An account of the machine's own, which owns what a case gives it.
owner_account() {
  id tavrel-owner >/dev/null 2>&1 || useradd --system --no-create-home tavrel-owner
}

# storm_of LABEL REASON SETUP...: once SETUP puts in place a cause that
# fails each start, and an edit follows every 0.5 s, the service starts at
# most a few times in 10 s, as the watcher's pause grows (1, 2, 4 s...), its
# journal matches REASON, an extended regex, and the watcher says so once.
storm_of() {
  local label=$1 reason=$2 cursor before starts n
  shift 2
  cursor=$(cursor_now)
  before=$(runs_so_far)
  "$@" || fail "$label: $* failed"
  # Where the cause is the account's own mount, root may not write there.
  for n in $(seq 1 20); do
    content "$label-$n" 2>/dev/null >"$conf"
    sleep 0.5
  done
  starts=$(($(runs_so_far) - before))
  echo "# $label: $starts starts in 10 s of edits every 0.5 s" >&2
  # Marks at about 0, 1, 3 and 7 s, each of which the path unit may start
  # once more as the service ends, before the watcher takes its mark away:
  # at most 8, where a pause that stayed at 1 s would make ten marks.
  [ "$starts" -ge 1 ] && [ "$starts" -le 9 ] || fail "$label: $starts starts in 10 s"
  # Before its run began, or, where systemd 262 leaves the folder out, in
  # its run.
  assert_eq 1 "$(journalctl --after-cursor="$cursor" -u sync-tavrel-conf-watch.service -o cat --no-pager |
    grep -c '^sync-tavrel-conf.service failed')" "$label: the watcher's lines"
  assert_eq failed "$(systemctl is-failed sync-tavrel-conf.service)" "$label: is-failed"
  journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -o cat --no-pager | grep -qE "$reason" ||
    fail "$label: no \"$reason\" in the journal:" \
      "$(journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -o cat --no-pager | tail -n 20)"
}

# recovers LABEL: once the cause is gone, the next edit is synced, after the
# watcher's pause.
recovers() {
  content "$1-recovered" >"$conf"
  waits_for "$1-recovered" 12 >/dev/null || fail "after the $1 case, the output holds $(grep k= "$out")"
}

# An account's FUSE file system over its own /etc/tavrel-service, without
# allow_other, whose server is fuse-liar; gone when the case ends.
fuse_server=
mount_account_fuse() {
  trap 'kill $fuse_server 2>/dev/null; umount -l /etc/tavrel-service 2>/dev/null; chown root: /etc/tavrel-service "$conf"' EXIT
  "$liar" "$(id -u tavrel-owner)" /etc/tavrel-service tavrels.conf /etc/shadow private &
  fuse_server=$!
  wait_for grep -q ' /etc/tavrel-service .* - fuse' /proc/self/mountinfo
}

test_start_that_fails_before_the_run_starts_no_storm() {
  # The README's drop-in for another output, whose folder is missing.
  rm -rf /srv/tavrel
  storm_of missing-folder "/srv/tavrel: No such file or directory" \
    set_dropin "Environment=OUTPUT=/srv/tavrel/tavrels.conf" "ReadWritePaths=" "ReadWritePaths=/srv/tavrel"
  clear_dropin
  recovers missing-folder
  storm_of missing-program "EXEC" set_dropin "ExecStartPre=/nonexistent/program"
  clear_dropin
  recovers missing-program
  # An account that owns the input's folder mounts a FUSE file system over
  # it, without allow_other: systemd may not look at it, and cannot bind it.
  liar=$(ls obj-*/tests/fuse-liar 2>/dev/null | head -n 1)
  if [ -c /dev/fuse ] && [ -n "$liar" ]; then
    # The account's folder, synced as such before its mount comes.
    owner_account
    chown tavrel-owner: /etc/tavrel-service "$conf"
    recovers account-owned
    # systemd 257 fails the bind; 262 leaves the folder out, and the run
    # says that its sandbox does not show it.
    storm_of account-fuse "Permission denied|this service's sandbox does not show it" mount_account_fuse
    kill "$fuse_server"
    wait "$fuse_server"
    umount -l /etc/tavrel-service
    chown root: /etc/tavrel-service "$conf"
    recovers account-fuse
  else
    echo "# no FUSE device or no fuse-liar here: the FUSE cause is not tried" >&2
  fi
  ! systemctl is-failed -q sync-tavrel-conf.service || fail "still failed after a good run"
}

# watcher_ticks: the CPU time of the watcher's process so far, in clock ticks.
watcher_ticks() {
  local pid
  pid=$(systemctl show -P MainPID sync-tavrel-conf-watch.service)
  awk '{ print $14 + $15 }' "/proc/$pid/stat"
}
# watcher_watches: the watcher's inotify instances, and the watches in them.
watcher_watches() {
  local pid fd instances=0 watches=0
  pid=$(systemctl show -P MainPID sync-tavrel-conf-watch.service)
  for fd in /proc/"$pid"/fdinfo/*; do
    grep -q '^inotify ' "$fd" 2>/dev/null || continue
    instances=$((instances + 1))
    watches=$((watches + $(grep -c '^inotify ' "$fd")))
  done
  echo "$instances instances, $watches watches"
}

test_watcher_stays_bounded_under_an_account_loop() {
  reap_jobs_on_exit
  local acct=/srv/tavrel-account pad= n before after ticks limit
  # The watcher's memory limit, as its unit file sets it, is in force.
  limit=$(sed -n 's/^MemoryMax=//p' "$(systemctl show -P FragmentPath sync-tavrel-conf-watch.service)")
  [ -n "$limit" ] || fail "the watcher's unit sets no MemoryMax="
  assert_eq "$(numfmt --from=iec "$limit")" "$(systemctl show -P MemoryMax sync-tavrel-conf-watch.service)" \
    "the watcher's MemoryMax= in force, $limit in its unit"
  owner_account
  rm -rf "$acct" && mkdir -p "$acct/d"
  # 39 links of the account's, each padded with d/.., near the 4,096
  # look-ups that a walk takes at most.
  for n in $(seq 1 50); do pad+=d/../; done
  content looped >"$acct/file.conf"
  ln -s "${pad}file.conf" "$acct/l39"
  for n in $(seq 38 -1 1); do ln -s "${pad}l$((n + 1))" "$acct/l$n"; done
  chown -R -h tavrel-owner: "$acct"
  ln -sfn "$acct/l1" "$conf"
  waits_for looped 15 >/dev/null || fail "through the padded links, the output holds $(grep k= "$out")"
  sleep 6
  before=$(watcher_watches)
  ticks=$(watcher_ticks)
  # The account changes its own folder as fast as it can, for 10 s.
  setpriv --reuid=tavrel-owner --regid=tavrel-owner --clear-groups \
    sh -c 'while :; do chmod 0755 "$0"; chmod 0775 "$0"; done' "$acct" &
  sleep 10
  kill %1
  wait
  ticks=$(($(watcher_ticks) - ticks))
  after=$(watcher_watches)
  local share=$((ticks * 1000 / ($(getconf CLK_TCK) * 10)))
  echo "# the watcher under the account's chmod loop: $((share / 10)).$((share % 10))% of a core; $before before, $after after" >&2
  [ "$share" -lt 100 ] || fail "the watcher took $((share / 10)).$((share % 10))% of a core"
  assert_eq "$before" "$after" "the watcher's watches after the loop"
  case $before in 2\ instances,*) ;; *) fail "the watcher holds $before" ;; esac
  rm "$conf" && content 4 >"$conf" && rm -r "$acct"
  waits_for 4 15 >/dev/null || fail "after the loop, the output holds $(grep k= "$out")"
}

# The account owns the input's folder, as the README allows, and lays 40
# links of some 4,060 bytes through 81,200 folders of its own, each link in
# the last folder that the one before leads to, touching the way every 50 ms:
# each walk stops at its most look-ups and the run refuses the input, while
# the watcher stays up, within half its memory limit and a tenth of a core.
# Root then puts the input back in place of the link, the account's
# file as that layout has it: synced. The folder is a tmpfs of root's for
# the case, which goes in an instant with the maze in it.
test_watcher_holds_under_an_account_maze() {
  local dir=/etc/tavrel-service deep= n pid restarts ticks watches data limit
  # Whatever the outcome, the folder and the input are root's again after.
  trap 'kill $(jobs -p) 2>/dev/null; wait; umount -l /etc/tavrel-service 2>/dev/null
    chown root: /etc/tavrel-service "$conf"' EXIT
  owner_account
  for n in $(seq 1 2030); do deep+=a/; done
  mount -t tmpfs -o "mode=0755,uid=$(id -u tavrel-owner),gid=$(id -g tavrel-owner)" tavrel-maze "$dir"
  content maze-1 >"$conf" && chown tavrel-owner: "$conf"
  waits_for maze-1 >/dev/null || fail "the account's own input: the output holds $(grep k= "$out")"
  pid=$(systemctl show -P MainPID sync-tavrel-conf-watch.service)
  restarts=$(systemctl show -P NRestarts sync-tavrel-conf-watch.service)
  setpriv --reuid=tavrel-owner --regid=tavrel-owner --clear-groups perl -e '
    my ($dir, $deep) = @ARGV;
    my $name = "tavrels.conf.new";
    chdir $dir or die "$dir: $!";
    for (1 .. 40) {
      system("mkdir", "-p", $deep) == 0 && symlink("${deep}l", $name) &&
        chdir($deep) or die "$!";
      $name = "l";
    }
    open(my $file, ">", "l") or die "$!";
    print $file "[g]\nk=maze-deep\n";
    close $file or die "$!";
    rename("$dir/tavrels.conf.new", "$dir/tavrels.conf") or die "$!";
  ' "$dir" "$deep" || fail "the account laid no maze"
  setpriv --reuid=tavrel-owner --regid=tavrel-owner --clear-groups \
    sh -c 'while :; do touch -h "$0"; sleep 0.05; done' "$conf" &
  sleep 2
  ticks=$(watcher_ticks)
  sleep 15
  ticks=$(($(watcher_ticks) - ticks))
  watches=$(watcher_watches)
  data=$(awk '/^VmData:/ { print $2 * 1024 }' "/proc/$pid/status")
  limit=$(systemctl show -P LimitDATA sync-tavrel-conf-watch.service)
  local share=$((ticks * 1000 / ($(getconf CLK_TCK) * 15)))
  echo "# the watcher under the account's maze: $((share / 10)).$((share % 10))% of a core; $watches; $(grep -h '^VmHWM\|^VmData' "/proc/$pid/status" | tr -s '\t\n ' '  ')" >&2
  journalctl -u sync-tavrel-conf.service -o cat --no-pager | grep -q 'Unsafe path: more than 4096 steps' ||
    fail "no run refused the maze"
  assert_eq "$pid $restarts" "$(systemctl show -P MainPID sync-tavrel-conf-watch.service) $(systemctl show -P NRestarts sync-tavrel-conf-watch.service)" "the watcher's MainPID and NRestarts"
  assert_eq active "$(systemctl is-active sync-tavrel-conf-watch.service)" "the watcher"
  grep -qx k=maze-1 "$out" || fail "the refused maze changed the output: $(grep k= "$out")"
  n=${watches##*, } && n=${n% watches}
  [ "$n" -le 4100 ] || fail "the watcher holds $watches"
  [ "$data" -lt $((limit / 2)) ] || fail "the watcher's data, $data bytes, past half its limit of $limit"
  [ "$share" -lt 100 ] || fail "the watcher took $((share / 10)).$((share % 10))% of a core"
  content maze-2 >"$conf.new" && chown tavrel-owner: "$conf.new" && mv "$conf.new" "$conf"
  waits_for maze-2 10 >/dev/null || fail "root's input in place of the maze: the output holds $(grep k= "$out")"
  kill %1
  wait
  umount "$dir"
  content 6 >"$conf"
  waits_for 6 >/dev/null || fail "after the maze, the output holds $(grep k= "$out")"
}

# pair_delay MS: the time in ms until the output holds the second of two
# edits MS ms apart.
pair_delay() {
  local v=$RANDOM
  content "$v" >"$conf"
  sleep "0.$1"
  content "$((v + 1))" >"$conf"
  waits_for "$((v + 1))"
}

test_close_edits_are_quick_and_one_edit_is_one_run() {
  local delays=() n median before runs
  local delay
  for n in $(seq 1 9); do
    delay=$(pair_delay 200) || fail "pair $n: the output holds $(grep k= "$out")"
    delays+=("$delay")
    sleep 2.5
  done
  median=$(printf '%s\n' "${delays[@]}" | sort -n | sed -n 5p)
  echo "# the second of two edits 200 ms apart, current after (ms): ${delays[*]}; median $median" >&2
  [ "$median" -le 300 ] || fail "median $median ms"
  before=$(runs_so_far)
  for n in $(seq 1 6); do
    edit_in_place "single-$n"
    waits_for "single-$n" >/dev/null || fail "edit $n lost"
    sleep 2.5
  done
  runs=$(($(runs_so_far) - before))
  assert_eq 6 "$runs" "runs for six edits in place, 2.5 s apart"
}

test_edit_during_a_slowed_run_is_synced() {
  set_dropin "ExecStartPre=/bin/sleep 2"
  content slow-1 >"$conf"
  sleep 1.5
  content slow-2 >"$conf"
  waits_for slow-2 10 >/dev/null || fail "an edit 1.5 s into a run: the output holds $(grep k= "$out")"
  clear_dropin
}

# The tool itself slowed, by a wrapper bound over it that runs a copy and
# then sleeps while a file says so: an edit once the tool has written, so
# after it read, comes while the run that took the mark still lasts. It is
# synced by the next run, at once, and the watcher takes none of this for a
# failed start: the edit after that, with the tool fast again, is synced
# with no pause.
test_edit_after_the_tool_read_is_synced_at_once() {
  local slow=/srv/slow-tool cursor started took next
  # shellcheck disable=SC2064
  trap "clear_dropin; rm -f $slow $slow.real $slow.sleep" EXIT
  cp /usr/sbin/sync-tavrel-conf "$slow.real"
  printf '#!/bin/sh\n[ ! -e %s ] || slow=yes\n%s "$@"\nstatus=$?\n[ -z "$slow" ] || sleep 2\nexit $status\n' \
    "$slow.sleep" "$slow.real" >"$slow" &&
    chmod 0755 "$slow" && touch "$slow.sleep"
  set_dropin "BindReadOnlyPaths=$slow:/usr/sbin/sync-tavrel-conf"
  cursor=$(cursor_now)
  content read-1 >"$conf"
  waits_for read-1 >/dev/null || fail "through the slowed tool, the output holds $(grep k= "$out")"
  started=$(date +%s%N)
  content read-2 >"$conf"
  rm "$slow.sleep"
  waits_for read-2 >/dev/null || fail "an edit after the tool read: the output holds $(grep k= "$out")"
  took=$((($(date +%s%N) - started) / 1000000))
  next=$(date +%s%N)
  content read-3 >"$conf"
  waits_for read-3 >/dev/null || fail "the edit after: the output holds $(grep k= "$out")"
  next=$((($(date +%s%N) - next) / 1000000))
  echo "# an edit after the tool read, 2 s before its run ended: synced after $took ms; the edit after, $next ms" >&2
  # The run's 2 s, and the next run's start; the watcher's pause after a
  # failed start would be 1 s.
  [ "$took" -le 3500 ] || fail "the edit was synced after $took ms"
  [ "$next" -le 750 ] || fail "the edit after was synced after $next ms"
  assert_eq 0 "$(journalctl --after-cursor="$cursor" -u sync-tavrel-conf-watch.service -o cat --no-pager |
    grep -c 'failed')" "the watcher's lines of failed starts"
}

# Other files in the folders that the watcher watches for the input's sake
# are no change of the input: edits of them start no run, and their events
# right after an edit of the input hide none.
test_other_files_beside_the_input_are_no_change() {
  local other=/etc/tavrel-service/other.conf pid before runs n lost=0
  # shellcheck disable=SC2064
  trap "rm -f $other /etc/tavrel-other.conf" EXIT
  content others-0 >"$conf"
  waits_for others-0 >/dev/null || fail "the output holds $(grep k= "$out")"
  sleep 1.5
  before=$(runs_so_far)
  for n in $(seq 1 10); do
    content "$n" >"$other"
    content "$n" >/etc/tavrel-other.conf
    sleep 0.2
  done
  rm "$other" /etc/tavrel-other.conf
  sleep 1.5
  runs=$(($(runs_so_far) - before))
  assert_eq 0 "$runs" "runs for edits of other files in /etc/tavrel-service and /etc"
  # The watcher stopped while each edit and the other file come, so that it
  # reads their events at once, as a busy watcher does.
  pid=$(systemctl show -P MainPID sync-tavrel-conf-watch.service)
  # shellcheck disable=SC2064
  trap "kill -CONT $pid; rm -f $other /etc/tavrel-other.conf" EXIT
  for n in $(seq 1 15); do
    kill -STOP "$pid"
    content "beside-$n" >"$conf"
    : >"$other"
    rm "$other"
    kill -CONT "$pid"
    if ! waits_for "beside-$n" 3 >/dev/null; then
      lost=$((lost + 1))
      content "beside-$n-again" >"$conf"
      waits_for "beside-$n-again" >/dev/null
    fi
  done
  assert_eq 0 "$lost" "of 15 edits followed by another file made and removed, those lost"
}

test_run_never_ends_stale_in_silence() {
  # Outside the run's private /tmp and /var/tmp.
  local cm=/etc/tavrel-cm cursor killer=/srv/killed-tool
  # A link into another folder of /etc, which the sandbox hides: the unit
  # fails and says why; a drop-in lets it through.
  pause_syncing
  mkdir -p "$cm" && content cm-1 >"$cm/tavrels.conf"
  mv "$conf" "$logs/kept.conf" && ln -s "$cm/tavrels.conf" "$conf"
  cursor=$(cursor_now)
  ! systemctl start sync-tavrel-conf.service 2>/dev/null || fail "a run through a hidden link succeeded"
  journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -o cat --no-pager |
    grep -q "$conf is there, but leads to nothing that this service's sandbox shows" ||
    fail "no reason in the journal:" "$(journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -o cat --no-pager)"
  set_dropin "BindReadOnlyPaths=$cm"
  systemctl start sync-tavrel-conf.service || fail "the drop-in's run failed"
  grep -qx k=cm-1 "$out" || fail "through the drop-in, the output holds $(grep k= "$out")"
  clear_dropin
  rm "$conf" && mv "$logs/kept.conf" "$conf" && rm -r "$cm"

  # An input of a service account's own, mode 0600: as by hand, synced.
  owner_account
  content owned >"$conf" && chown tavrel-owner: "$conf" && chmod 0600 "$conf"
  systemctl start sync-tavrel-conf.service || fail "the account's 0600 input failed the unit"
  assert_file_text "$out" "$(expected_output)
"
  chown root:root "$conf" && chmod 0644 "$conf"

  # A tool that ends badly without a word fails the unit all the same.
  printf '#!/bin/sh\nkill -KILL $$\n' >"$killer" && chmod 0755 "$killer"
  local how
  for how in "/bin/false:exited with status 1" "$killer:was killed by signal 9"; do
    cursor=$(cursor_now)
    set_dropin "BindReadOnlyPaths=${how%%:*}:/usr/sbin/sync-tavrel-conf"
    ! systemctl start sync-tavrel-conf.service 2>/dev/null || fail "${how%%:*} as the tool: the unit succeeded"
    journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -o cat --no-pager | grep -q "${how#*:}" ||
      fail "no \"${how#*:}\" in the journal"
  done
  # With the journal's socket unusable, the tool's warning still reaches the
  # journal, through the helper's standard error. The unit's binds are
  # given again, the socket's replaced, as a second bind to the same place
  # would lose to the unit's own; an empty one resets both lists.
  cursor=$(cursor_now)
  set_dropin "BindReadOnlyPaths=" "BindPaths=/run/sync-tavrel-conf" \
    "BindReadOnlyPaths=-/etc/tavrel-service -/etc/ld.so.cache -/etc/localtime /dev/null:/run/journal/dev-log"
  cp examples/malformed.conf "$conf"
  ! systemctl start sync-tavrel-conf.service 2>/dev/null || fail "a malformed input succeeded"
  journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -o json --no-pager |
    grep 'Key file contains line' | grep -q '"_TRANSPORT":"stdout"' ||
    fail "the tool's warning did not reach the journal through standard error:" \
      "$(journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -o json --no-pager | grep 'Key file contains line')"
  clear_dropin
  rm "$killer"
  content 3 >"$conf"
  resume_syncing
  waits_for 3 >/dev/null || fail "after these runs, the output holds $(grep k= "$out")"
}

# The watcher, which sees all of /etc, tells the run whether the input's
# name is there: a run whose sandbox lacks the input's folder, as systemd
# 262 leaves it out under an account's FUSE mount, fails and says why, while
# an input that is gone is no failure.
# runs_after N: the service has started more than N times; run_ended: its
# start has ended.
runs_after() {
  [ "$(runs_so_far)" -gt "$1" ]
}
run_ended() {
  case $(systemctl show -P ActiveState sync-tavrel-conf.service) in
    inactive | failed) return 0 ;;
  esac
  return 1
}

test_run_fails_where_its_sandbox_lacks_a_named_input() {
  local cursor before
  trap 'clear_dropin' EXIT
  # The unit's binds again, but for the input's folder: an empty one resets
  # both lists.
  set_dropin "BindReadOnlyPaths=" "BindPaths=/run/sync-tavrel-conf" \
    "BindReadOnlyPaths=/run/systemd/journal/dev-log:/run/journal/dev-log -/etc/ld.so.cache -/etc/localtime"
  cursor=$(cursor_now)
  content hidden >"$conf"
  within 5 systemctl is-failed -q sync-tavrel-conf.service ||
    fail "a run that does not see the watcher's input did not fail"
  journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -o cat --no-pager |
    grep -qF "$conf is there, but this service's sandbox does not show it" ||
    fail "no reason in the journal:" "$(journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -o cat --no-pager)"
  clear_dropin
  content named >"$conf"
  waits_for named 10 >/dev/null || fail "with the input's folder again, the output holds $(grep k= "$out")"
  ! systemctl is-failed -q sync-tavrel-conf.service || fail "still failed after a good run"
  # The input removed, the watcher's run ends well, and says nothing.
  cursor=$(cursor_now)
  before=$(runs_so_far)
  mv "$conf" "$logs/kept.conf"
  within 5 runs_after "$before" || fail "the input's removal started no run"
  within 5 run_ended || fail "the run after the input's removal did not end"
  ! systemctl is-failed -q sync-tavrel-conf.service || fail "the run after the input's removal failed"
  assert_eq "" "$(entries_after "$cursor")" "the tool's entries once the input is gone"
  mv "$logs/kept.conf" "$conf"
  waits_for named >/dev/null || fail "with the input back, the output holds $(grep k= "$out")"
}

# The README's layout, an account's own input folder and file, syncs under
# the service, which sees real owners; a link there to a second account's
# file is refused under it, and under systemd-run's PrivateUsers=yes and
# unshare's root-only map, where every other owner looks alike.
test_owners_seen_under_the_service_and_none_guessed() {
  local second=/srv/tavrel-second cursor how
  pause_syncing
  owner_account
  id tavrel-second >/dev/null 2>&1 || useradd --system --no-create-home tavrel-second
  mkdir -p "$second" && content second-token >"$second/token.conf"
  chown -R tavrel-second:root "$second" && chmod 0640 "$second/token.conf"
  mv "$conf" "$logs/kept.conf"
  chown tavrel-owner: /etc/tavrel-service
  setpriv --reuid=tavrel-owner --regid=tavrel-owner --clear-groups ln -s "$second/token.conf" "$conf"
  cursor=$(cursor_now)
  ! systemctl start sync-tavrel-conf.service 2>/dev/null || fail "the service followed a link to the second account's file"
  journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -o cat --no-pager | grep -q 'Unsafe path transition' ||
    fail "no unsafe transition in the journal"
  local shapes=("unshare --user --map-root-user")
  # systemd-run needs the system bus, which a minimal system may lack.
  if [ -S /run/dbus/system_bus_socket ]; then
    shapes+=("systemd-run --quiet --wait --collect -p PrivateUsers=yes")
  else
    echo "# no system bus: systemd-run -p PrivateUsers=yes not tried" >&2
  fi
  for how in "${shapes[@]}"; do
    rm -f "$logs/guessed.conf"
    $how /usr/sbin/sync-tavrel-conf "$logs/guessed.conf" || fail "$how could not run the tool"
    [ ! -e "$logs/guessed.conf" ] || fail "$how: the second account's file was read"
  done
  # Whether a file lies in a folder of root's alone is not the account's to
  # learn: the journal says the same of its link there, whether the file is
  # there or not.
  local secret=/srv/tavrel-root-only target words=()
  mkdir -p -m 0700 "$secret" && content secret >"$secret/there.conf"
  for target in "$secret/there.conf" "$secret/missing.conf"; do
    rm "$conf"
    setpriv --reuid=tavrel-owner --regid=tavrel-owner --clear-groups ln -s "$target" "$conf"
    cursor=$(cursor_now)
    ! systemctl start sync-tavrel-conf.service 2>/dev/null || fail "the service followed a link to $target"
    words+=("$(journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -o cat --no-pager |
      grep -E 'Failed to sync profile|is there, but' | sed "s|$target|TARGET|g")")
  done
  [ -n "${words[0]}" ] || fail "no warning for a link to root's file"
  assert_eq "${words[0]}" "${words[1]}" "the journal's words for a link to root's file that is there, and one that is not"
  rm -r "$secret"
  rm "$conf"
  cp "$logs/kept.conf" "$conf" && chown tavrel-owner: "$conf"
  systemctl start sync-tavrel-conf.service || fail "the account's own input failed the unit"
  assert_file_text "$out" "$(expected_output)
"
  chown root: /etc/tavrel-service && rm "$conf" && mv "$logs/kept.conf" "$conf" && rm -r "$second"
  resume_syncing
}

test_run_is_bounded_in_memory_and_time() {
  local cursor
  assert_eq 30s "$(systemctl show -P TimeoutStartUSec sync-tavrel-conf.service)" "the run's time limit"
  assert_eq 67108864 "$(systemctl show -P LimitDATA sync-tavrel-conf.service)" "the run's memory limit"
  cursor=$(cursor_now)
  pause_syncing
  # A sparse input of 256 MiB, which the tool would read whole.
  rm -f "$conf" && truncate -s 256M "$conf"
  ! systemctl start sync-tavrel-conf.service 2>/dev/null || fail "a run over the limit succeeded"
  assert_eq failed "$(systemctl is-failed sync-tavrel-conf.service)" "is-failed"
  # GLib ends the run when it cannot allocate; its message is an error.
  journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service -p warning -o cat --no-pager |
    grep -q 'failed to allocate\|Failed to sync profile' ||
    fail "no warning:" "$(journalctl --after-cursor="$cursor" -u sync-tavrel-conf.service --no-pager)"
  rm "$conf" && content 2 >"$conf"
  resume_syncing
  waits_for 2 >/dev/null || fail "after the large input, the output holds $(grep k= "$out")"
}

# The active states of the path unit, the watcher and the timer.
syncing_states() {
  systemctl is-active $syncing_units | tr '\n' ' ' | sed 's/ $//'
}
# states_become STATES: the three units' states are STATES within 5 s, as
# a stop's job may still be ending another unit's.
states_become() {
  local want=$1
  within 5 eval '[ "$(syncing_states)" = "$want" ]'
  syncing_states
}

# Whichever of the units an administrator stops, starts or restarts, the
# three that sync are all active and an edit is synced, or all inactive and
# it is not; an edit made while they were stopped is synced by the start
# alone, and a start of the service by hand starts syncing again, with the
# watcher's folder 0700 whoever makes it. The steps come some 2.5 s apart,
# as the watcher's start limit (5 in 10 s) counts an administrator's starts
# too.
test_any_unit_stops_and_starts_syncing_as_one() {
  local step verb unit n=0 synced=yes
  trap resume_syncing EXIT
  for step in "stop path" "start watch" "restart watch" "stop watch" "start timer" \
    "stop timer" "start service" "stop path" "start path" "restart path" \
    "restart timer" "restart service" "stop service"; do
    verb=${step% *}
    case ${step#* } in
      path) unit=sync-tavrel-conf.path ;;
      watch) unit=sync-tavrel-conf-watch.service ;;
      timer) unit=sync-tavrel-conf.timer ;;
      service) unit=sync-tavrel-conf.service ;;
    esac
    [ "$step" != "start service" ] || rm -rf /run/sync-tavrel-conf
    systemctl "$verb" "$unit" 2>/dev/null || fail "systemctl $step failed"
    if [ "$verb" = stop ] && [ "$unit" != sync-tavrel-conf.service ]; then
      assert_eq "inactive inactive inactive" "$(states_become "inactive inactive inactive")" "after systemctl $step"
      n=$((n + 1))
      content "unit-$n" >"$conf"
      ! waits_for "unit-$n" 2 >/dev/null || fail "after systemctl $step, an edit was synced"
      synced=
    else
      assert_eq "active active active" "$(states_become "active active active")" "after systemctl $step"
      # What changed while syncing was stopped needs no edit after the start.
      if [ -n "$synced" ]; then
        n=$((n + 1))
        content "unit-$n" >"$conf"
      fi
      waits_for "unit-$n" 2 >/dev/null || fail "after systemctl $step, the output holds $(grep k= "$out")"
      synced=yes
      sleep 2
    fi
    [ "$step" != "start service" ] ||
      assert_eq "700 root:root" "$(stat -c '%a %U:%G' /run/sync-tavrel-conf)" "the watcher's folder after a start of the service"
  done
  ! systemctl is-failed -q $all_units || fail "a unit failed:" "$(systemctl --failed --no-pager)"
}

# A watcher that fails for good, its start limit hit, shows in systemctl
# --failed with the path unit stopped; once it can run again, the timer's
# next run brings it back, with no command of an administrator's. The timer
# also makes an output that another process removed or changed current
# again. Its hour is some seconds here.
test_failed_watcher_and_stale_output_come_back_by_themselves() {
  local timer_dropin=/etc/systemd/system/sync-tavrel-conf.timer.d/case.conf
  local watch_dropin=/etc/systemd/system/sync-tavrel-conf-watch.service.d/case.conf
  systemctl show -P TimersMonotonic sync-tavrel-conf.timer | grep -q 'OnUnitInactiveUSec=1h\b' ||
    fail "the timer's settings:" "$(systemctl show -P TimersMonotonic sync-tavrel-conf.timer)"
  # shellcheck disable=SC2064
  trap "rm -rf '${timer_dropin%/*}' '${watch_dropin%/*}'; systemctl daemon-reload;
    systemctl reset-failed sync-tavrel-conf-watch.service; resume_syncing" EXIT
  mkdir -p "${timer_dropin%/*}" "${watch_dropin%/*}"
  printf '[Timer]\nOnActiveSec=\nOnUnitInactiveSec=4s\nAccuracySec=1s\n' >"$timer_dropin"
  printf '[Service]\nExecStartPre=/bin/false\n' >"$watch_dropin"
  systemctl daemon-reload
  systemctl kill -s KILL sync-tavrel-conf-watch.service
  within 20 systemctl is-failed -q sync-tavrel-conf-watch.service || fail "the watcher did not fail"
  # For good: no restart is scheduled any more.
  sleep 2
  systemctl is-failed -q sync-tavrel-conf-watch.service ||
    fail "the watcher is $(systemctl is-active sync-tavrel-conf-watch.service), not failed for good"
  systemctl --failed --no-legend --plain | grep -q '^sync-tavrel-conf-watch\.service' ||
    fail "systemctl --failed does not list the watcher:" "$(systemctl --failed --no-pager)"
  ! systemctl is-active -q sync-tavrel-conf.path || fail "the path unit is active without its watcher"
  rm "$watch_dropin"
  systemctl daemon-reload
  local started=$SECONDS
  within 40 systemctl is-active -q sync-tavrel-conf-watch.service sync-tavrel-conf.path ||
    fail "the watcher did not come back:" "$(syncing_states)"
  echo "# the watcher came back after $((SECONDS - started)) s, the timer's pause 4 s" >&2
  content failed-for-good >"$conf"
  waits_for failed-for-good 2 >/dev/null || fail "once back, the output holds $(grep k= "$out")"
  rm "$out"
  waits_for failed-for-good 10 >/dev/null || fail "the removed output was not made again"
  printf '[g]\nk=changed-by-another\n' >"$folder/other" && mv "$folder/other" "$out"
  waits_for failed-for-good 10 >/dev/null || fail "the changed output holds $(grep k= "$out")"
}

# A failed run is started again on its own, more seldom while it fails, and
# once its cause is repaired the output is current with no edit: the
# output's folder mode restored as the README says, the README's folder for
# another output made, and the configuration management's drop-in added.
test_failed_run_is_retried_until_its_cause_is_gone() {
  local cursor before runs cm=/etc/tavrel-cm
  trap 'systemd-tmpfiles --create sync-tavrel-conf.conf; clear_dropin; rm -rf /srv/tavrel /etc/tavrel-cm;
    [ ! -L "$conf" ] || { rm "$conf" && mv "$logs/kept.conf" "$conf"; }' EXIT
  cursor=$(cursor_now)
  before=$(runs_so_far)
  chmod 0550 "$folder"
  content retry-1 >"$conf"
  within 5 systemctl is-failed -q sync-tavrel-conf.service || fail "a run into a 0550 folder did not fail"
  sleep 16
  runs=$(($(runs_so_far) - before))
  echo "# a run into a 0550 folder: $runs runs in its first 16 s" >&2
  [ "$runs" -ge 3 ] && [ "$runs" -le 6 ] || fail "$runs runs in 16 s of failing"
  systemd-tmpfiles --create sync-tavrel-conf.conf
  waits_for retry-1 15 >/dev/null || fail "after the folder's repair, the output holds $(grep k= "$out")"
  assert_eq 1 "$(journalctl --after-cursor="$cursor" -u sync-tavrel-conf-watch.service -o cat --no-pager |
    grep -c 'failed; it starts again')" "the watcher's lines for one series of failed runs"

  rm -rf /srv/tavrel
  set_dropin "Environment=OUTPUT=/srv/tavrel/tavrels.conf" "ReadWritePaths=" "ReadWritePaths=/srv/tavrel"
  content retry-2 >"$conf"
  within 5 systemctl is-failed -q sync-tavrel-conf.service || fail "a start without its folder did not fail"
  sleep 2
  install -d -o root -g tavrel -m 2710 /srv/tavrel
  within 15 grep -qsx k=retry-2 /srv/tavrel/tavrels.conf ||
    fail "once its folder was made, the other output holds $(cat /srv/tavrel/tavrels.conf 2>&1)"
  clear_dropin
  rm -rf /srv/tavrel

  mkdir -p "$cm" && content retry-3 >"$cm/tavrels.conf"
  mv "$conf" "$logs/kept.conf" && ln -s "$cm/tavrels.conf" "$conf"
  within 5 systemctl is-failed -q sync-tavrel-conf.service || fail "a run through a hidden link did not fail"
  sleep 2
  set_dropin "BindReadOnlyPaths=$cm"
  waits_for retry-3 15 >/dev/null || fail "with the drop-in, the output holds $(grep k= "$out")"
  clear_dropin
  rm "$conf" && mv "$logs/kept.conf" "$conf" && rm -r "$cm"
  content retried >"$conf"
  waits_for retried >/dev/null || fail "after these runs, the output holds $(grep k= "$out")"
}

# What each service's sandbox lets it write and reach: a probe in its place
# tries every folder it can see, the sockets by which PID 1 and the bus take
# commands, and a command to PID 1; the machine then looks for its files
# while it still runs.
probe_files() {
  find / /run /dev/shm /tmp /var/tmp -xdev -name .sandbox-probe "$@" 2>/dev/null
}
# probe_sandbox UNIT: prints what the machine sees of the probe's files and
# what the probe said, as "writable DIR", "readable FILE", "reachable
# SOCKET" and "commanded PID 1" lines, with its capabilities and uid map.
probe_sandbox() {
  local unit=$1 dir=/etc/systemd/system/$1.d probe=/srv/sandbox-probe cursor
  cat >"$probe" <<'EOF'
#!/bin/sh
find / -path /proc -prune -o -path /sys -prune -o -type d -print 2>/dev/null |
  while read -r d; do { true >"$d/.sandbox-probe"; } 2>/dev/null && echo "writable $d"; done
for f in /etc/shadow /etc/gshadow; do [ -r "$f" ] && echo "readable $f"; done
for d in /root /home; do [ -n "$(ls -A "$d" 2>/dev/null)" ] && echo "readable $d"; done
for s in /run/systemd/private /run/dbus/system_bus_socket /run/systemd/notify; do
  [ -e "$s" ] && echo "reachable $s"
done
systemctl set-environment SYNC_TAVREL_CONF_PROBE=1 >/dev/null 2>&1 && echo "commanded PID 1"
sed -n 's/^CapBnd:[[:space:]]*/capabilities /p' /proc/self/status
echo "uid map $(cat /proc/self/uid_map)"
echo "probe done"
exec sleep 120
EOF
  chmod 0755 "$probe"
  mkdir -p "$dir"
  printf '[Service]\nType=simple\nRestart=no\nExecStart=\nExecStart=%s\n' "$probe" >"$dir/probe.conf"
  systemctl unmask --runtime --quiet "$unit"
  systemctl daemon-reload
  cursor=$(cursor_now)
  systemctl start "$unit"
  local _
  for _ in $(seq 1 600); do
    journalctl --after-cursor="$cursor" -u "$unit" -o cat --no-pager | grep -qx 'probe done' && break
    sleep 0.1
  done
  # Its private /tmp and /var/tmp are the service's own, and go with it.
  probe_files | grep -v '/systemd-private-[^/]*/tmp/' | sed 's|/.sandbox-probe$||; s/^/seen /' | sort -u
  journalctl --after-cursor="$cursor" -u "$unit" -o cat --no-pager |
    grep -E '^(writable|readable|reachable|commanded|capabilities|uid map|probe done)'
  systemctl stop "$unit"
  rm -r "$dir" "$probe"
  systemctl daemon-reload
  probe_files -delete
}

test_sandboxes_closed_from_inside() {
  local report unit want
  pause_syncing
  for unit in sync-tavrel-conf.service sync-tavrel-conf-watch.service; do
    report=$(probe_sandbox "$unit")
    echo "# $unit: $(grep '^writable' <<<"$report" | sed 's/^writable //' | tr '\n' ' ')" >&2
    grep -qx 'probe done' <<<"$report" || fail "$unit: the probe did not finish:" "$report"
    # The watcher sees all of /etc, read-only, to watch the input wherever
    # its links lead; the run reads only the input's folder of it.
    local forbidden='^(reachable|commanded)'
    [ "$unit" = sync-tavrel-conf-watch.service ] || forbidden='^(reachable|commanded|readable)'
    if grep -qE "$forbidden" <<<"$report"; then
      fail "$unit reaches what it should not:" "$(grep -E "$forbidden" <<<"$report")"
    fi
    case $unit in
      sync-tavrel-conf.service) want="seen /run/sync-tavrel-conf
seen /run/sync-tavrel-conf/started
seen /var/lib/tavrel-service" ;;
      *) want="seen /run/sync-tavrel-conf" ;;
    esac
    assert_eq "$want" "$(grep '^seen ' <<<"$report")" "$unit: where the machine sees the probe's files"
    # Root with one capability, to read what root reads by hand, and no user
    # namespace to hide owners.
    assert_eq "capabilities 0000000000000004" "$(grep '^capabilities' <<<"$report")" "$unit: bounding set"
    grep -Eq '^uid map +0 +0 +4294967295$' <<<"$report" || fail "$unit: $(grep '^uid map' <<<"$report")"
  done
  if systemctl show-environment | grep -q SYNC_TAVREL_CONF_PROBE; then
    # Gone again, so that the next check of the machine's starts afresh.
    systemctl unset-environment SYNC_TAVREL_CONF_PROBE
    fail "a probe changed PID 1's environment"
  fi
  assert_eq strict "$(systemctl show -P ProtectSystem sync-tavrel-conf-watch.service)" "the watcher's ProtectSystem="
  assert_eq 0 "$(systemctl show -P MemorySwapMax sync-tavrel-conf.service)" "MemorySwapMax="
  resume_syncing
  wait_for systemctl is-active -q sync-tavrel-conf-watch.service || fail "the watcher did not start"
  assert_eq "700 root:root" "$(stat -c '%a %U:%G' /run/sync-tavrel-conf)" "the runtime folder"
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
  report=$(systemd-analyze verify "$dir"/sync-tavrel-conf*.service "$dir/sync-tavrel-conf.path" \
    "$dir/sync-tavrel-conf.timer" 2>&1) ||
    fail "systemd-analyze verify failed:" "$report"
  assert_eq "" "$report" "what systemd-analyze verify says"
  # With the path unit enabled, a boot orders its jobs without a cycle.
  report=$(systemd-analyze verify default.target 2>&1)
  ! grep -i 'ordering cycle' <<<"$report" || fail "a boot's ordering cycle:" "$report"
}

test_remove_stops_and_purge_cleans() {
  rm -rf /etc/systemd/system/sync-tavrel-conf.service.d /etc/systemd/system/on-failure-probe.service
  systemctl daemon-reload
  # The service failed when it was removed.
  cp examples/malformed.conf "$conf"
  ! systemctl start sync-tavrel-conf.service 2>/dev/null || fail "a malformed input succeeded"
  quietly remove.log apt-get remove -y sync-tavrel-conf
  local unit
  for unit in $all_units; do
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
  [ ! -e /run/sync-tavrel-conf ] || fail "the watcher's folder is still there after purge"
  # Nor is a unit still loaded, the failed service among them.
  systemctl daemon-reload
  assert_eq "" "$(systemctl list-units --all --plain --no-legend 'sync-tavrel-conf*')" \
    "units still loaded after purge"
  case $(dpkg-query -W -f='${db:Status-Abbrev}' sync-tavrel-conf 2>/dev/null) in
    "" | un*) ;;
    *) fail "after purge the package is '$(dpkg-query -W -f='${db:Status-Abbrev}' sync-tavrel-conf)'" ;;
  esac
  # An account that may write the folder cannot block a purge: it removes
  # the package's files and links, follows none, and names what it leaves.
  quietly install-again.log apt-get install -y ../sync-tavrel-conf_*.deb
  # The boot's tmpfiles make the watcher's folder, root's alone.
  rm -rf /run/sync-tavrel-conf
  systemd-tmpfiles --create --boot >"$logs/tmpfiles-run.log" 2>&1
  assert_eq "700 root:root" "$(stat -c '%a %U:%G' /run/sync-tavrel-conf 2>&1)" "the watcher's folder after a boot's tmpfiles"
  chmod 0777 "$folder"
  content 1 >"$out"
  echo kept >"$logs/purge-target"
  runuser -u nobody -- mkdir "$folder/tavrels.conf.ABCDEF" "$folder/tavrels.conf.QWERTY" &&
    runuser -u nobody -- sh -c "echo x >'$folder/tavrels.conf.QWERTY/inside'" &&
    runuser -u nobody -- touch "$folder/tavrels.conf.ZZZZZZ" "$folder/tavrels.conf.old" "$folder/tavrels.conf.ABCDEFG" &&
    runuser -u nobody -- ln -s "$logs/purge-target" "$folder/tavrels.conf.LINKED" ||
    fail "nobody could not lay its files in the folder"
  quietly purge-laid.log apt-get purge -y sync-tavrel-conf
  case $(dpkg-query -W -f='${db:Status-Abbrev}' sync-tavrel-conf 2>/dev/null) in
    "" | un*) ;;
    *) fail "after a purge of a laid folder the package is '$(dpkg-query -W -f='${db:Status-Abbrev}' sync-tavrel-conf)'" ;;
  esac
  # Names of another form than GLib's temporary file's are the account's.
  assert_eq "tavrels.conf.ABCDEF
tavrels.conf.ABCDEFG
tavrels.conf.QWERTY
tavrels.conf.old" "$(ls -A "$folder" | LC_ALL=C sort)" "what purge left in the folder"
  assert_file_text "$folder/tavrels.conf.QWERTY/inside" "x
"
  assert_file_text "$logs/purge-target" "kept
"
  local name
  for name in "$folder/tavrels.conf.ABCDEF" "$folder/tavrels.conf.QWERTY" "$folder/tavrels.conf.old" "$folder"; do
    grep -qF "left $name," "$logs/purge-laid.log" ||
      fail "purge does not name $name as left:" "$(cat "$logs/purge-laid.log")"
  done
  rm -rf "$folder"
  # A link at the folder's place is left, and where it leads is not touched.
  quietly install-linked.log apt-get install -y ../sync-tavrel-conf_*.deb
  rm -rf "$folder" "$logs/linked" && mkdir "$logs/linked" && ln -s "$logs/linked" "$folder"
  content 1 >"$logs/linked/tavrels.conf" && content 2 >"$logs/linked/tavrels.conf.ABCDEF"
  quietly purge-linked.log apt-get purge -y sync-tavrel-conf
  [ -L "$folder" ] || fail "purge removed the link at $folder"
  assert_eq "tavrels.conf tavrels.conf.ABCDEF" "$(ls -A "$logs/linked" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')" \
    "what is left where the link at $folder leads"
  rm -r "$folder" "$logs/linked"
}

for case in build_as_readme_says installs_disabled_and_stopped \
  install_and_boot_set_group_and_folder \
  service_writes_into_set_group_id_folder \
  failed_run_fails_unit_and_its_journal_shows_it \
  journal_of_the_unit_shows_every_failed_run no_input_is_no_failure \
  path_unit_follows_every_kind_of_edit no_edit_at_any_moment_of_a_run_is_lost \
  input_that_never_rests_runs_at_most_once_a_second \
  start_that_fails_before_the_run_starts_no_storm \
  watcher_stays_bounded_under_an_account_loop \
  watcher_holds_under_an_account_maze \
  close_edits_are_quick_and_one_edit_is_one_run \
  edit_during_a_slowed_run_is_synced edit_after_the_tool_read_is_synced_at_once \
  other_files_beside_the_input_are_no_change run_never_ends_stale_in_silence \
  run_fails_where_its_sandbox_lacks_a_named_input \
  owners_seen_under_the_service_and_none_guessed \
  run_is_bounded_in_memory_and_time any_unit_stops_and_starts_syncing_as_one \
  failed_watcher_and_stale_output_come_back_by_themselves \
  failed_run_is_retried_until_its_cause_is_gone sandboxes_closed_from_inside \
  exposure_at_most_one units_verify_cleanly remove_stops_and_purge_cleans; do
  run_test "${case//_/ }" "test_$case"
done
finish_tests
