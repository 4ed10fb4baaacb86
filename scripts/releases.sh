#!/bin/bash
# scripts/releases.sh [NAME...]: runs the README's test command,
# scripts/test.sh, from a clean clone of this repository's HEAD in a fresh
# minimal root of each Debian release named, all side by side, and then
# builds, lints, installs and tests the Debian package there
# (scripts/package.sh). A name ARCH or ARCH:RELEASE stands for the cross
# build for the Debian architecture ARCH (one with a file cross/ARCH.ini), in
# a root of RELEASE, or of ARCH's default release below: its tests run under
# qemu-user, or natively where this machine runs ARCH (scripts/test-cross.sh),
# and the package is cross-built. A name boot:RELEASE boots a root of
# RELEASE with systemd as PID 1 inside one (scripts/boot-test.sh) and
# builds, installs and tests the package there; upgrade:RELEASE installs and
# enables it there and upgrades that machine to each later release, with a
# reboot after each (scripts/boot-test.sh --upgrade). Default: every release
# and every architecture, the booted test on trixie and sid, and, on a
# machine of four cores or more, where it fits beside them, the upgrade from
# bullseye. Prints one line per root, under a failed root's line what
# failed there with the tail of its output, then a closing "N passed, N
# failed" line over them, and exits non-zero if any fails. Each root's full
# output is kept in the folder named before that line (ROOTS_LOGS, if set).
# ROOTS_JOBS caps how many roots run at once. The package built in the
# oldest release's root, where that is named, is checked again in the root
# of each later release named after it, once both are done
# (scripts/package.sh --older-build): the build that the README takes for
# every release.
set -u
self=$(readlink -f "$0")
top=$(dirname "$(dirname "$self")")
cd "$top"
# The newest release in which each architecture's packages install from the
# archive that these machines reach: there, trixie's updated libc6, zlib1g
# and libpcre2 are missing for armel, ppc64el and s390x, and armel is not in
# sid. arm64 needs Debian 13's C start files, which carry the BTI and PAC
# marks.
declare -A arch_release=([arm64]=trixie [armhf]=trixie [i386]=trixie
  [riscv64]=trixie [ppc64el]=sid [s390x]=sid [armel]=bookworm)
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  names=(boot:trixie boot:sid bullseye bookworm trixie sid
    arm64 armhf i386 riscv64 ppc64el s390x armel)
  [ "$(nproc)" -lt 4 ] || names=(upgrade:bullseye "${names[@]}")
fi
# The release of each root, what runs in it, and the closing lines
# ("summary: N passed, 0 failed"...) that its log must end with.
declare -A release_of command_of cross_of closings_of older_check
releases=()
oldest=bullseye oldest_seen=false
for name in "${names[@]}"; do
  arch=${name%%:*}
  closings_of[$name]="summary package"
  if [ "$arch" = boot ] || [ "$arch" = upgrade ]; then
    release_of[$name]=${name#*:}
    command_of[$name]=scripts/boot-test.sh
    [ "$arch" = boot ] || command_of[$name]+=' --upgrade'
    closings_of[$name]=booted
  elif [ -f "cross/$arch.ini" ] && [ -n "$(sed -n "s/^triplet = //p" "cross/$arch.ini")" ]; then
    release=${name#"$arch"}
    release=${release#:}
    release_of[$name]=${release:-${arch_release[$arch]:-sid}}
    cross_of[$name]=$(sed -n "s/^triplet = '\(.*\)'$/\1/p" "cross/$arch.ini")
    command_of[$name]="scripts/test-cross.sh $arch; t=\$?; scripts/package.sh $arch"
  else
    release_of[$name]=$name
    command_of[$name]='scripts/test.sh; t=$?; scripts/package.sh'
    if $oldest_seen; then
      older_check[$name]=true
      closings_of[$name]+=" older-build"
    fi
    [ "$name" != "$oldest" ] || oldest_seen=true
  fi
  [ "${closings_of[$name]}" = booted ] || command_of[$name]+='; p=$?; [ $t -eq 0 ] && [ $p -eq 0 ]'
  [[ " ${releases[*]} " == *" ${release_of[$name]} "* ]] || releases+=("${release_of[$name]}")
done

scripts/install-deps.sh mmdebstrap git
logs=${ROOTS_LOGS:-$(mktemp -d /var/tmp/sync-tavrel-conf-releases.XXXXXX)}
mkdir -p "$logs"
work=$(mktemp -d /var/tmp/sync-tavrel-conf-roots.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The oldest release's package, kept here once its root is done.
older=$work/older-build

# One tarball per release, made before the roots run, so that two roots of
# the same release do not both make it.
for release in "${releases[@]}"; do
  scripts/make-root.sh "$release" "$work/probe-$release" >"$logs/$release.make-root" 2>&1 &
done
wait
for release in "${releases[@]}"; do
  [ -d "$work/probe-$release/etc" ] ||
    { echo "$release: cannot make a root:"; cat "$logs/$release.make-root"; exit 1; }
  rm -rf "$work/probe-$release"
done

# A root's folder and log are named NAME with its colon as a dash.
file_name() {
  echo "${1//:/-}"
}

# run_in_root NAME RELEASE COMMAND [TRIPLET]: a fresh root, a clean clone,
# COMMAND in it; TRIPLET names the cross compiler whose version to report,
# unless COMMAND reports versions of its own first.
run_in_root() {
  local root=$work/$(file_name "$1")
  scripts/make-root.sh "$2" "$root" &&
    git clone -q "$top" "$root/root/sync-tavrel-conf" &&
    ROOT_ARCHIVES=${ROOTS_CACHE:-/var/cache/sync-tavrel-conf}/archives-$(file_name "$1") \
      scripts/in-root.sh "$root" /bin/sh -c "cd /root/sync-tavrel-conf && $3"
  local status=$?
  if [ "$1" = "$oldest" ]; then
    mkdir -p "$older" &&
      cp "$root"/var/tmp/sync-tavrel-conf-package.*/a/sync-tavrel-conf_*_*.deb "$older/" 2>/dev/null
    touch "$older.done"
  elif [ -n "${older_check[$1]-}" ]; then
    older_build "$1" "$root" || status=1
  fi
  # What the root had, for the report, before the root goes.
  local glib meson cxx
  glib=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}\n' libglib2.0-dev 2>/dev/null | head -n 1)
  meson=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}\n' meson 2>/dev/null | head -n 1)
  cxx=$(chroot "$root" "${4:+$4-}g++" -dumpfullversion 2>/dev/null)
  echo "versions: GLib ${glib:-?}, Meson ${meson:-?}, ${4:+$4-}g++ ${cxx:-?}"
  echo "exit status: $status"
  [ "$status" -eq 0 ] ||
    failure_report "$root" "$logs/$(file_name "$1").log" "$status" "${closings_of[$1]}" \
      >"$logs/$(file_name "$1").report"
  rm -rf "$root"
}

# older_build NAME ROOT: the oldest release's package, checked in ROOT once
# that release's root is done.
older_build() {
  while [ ! -e "$older.done" ]; do
    sleep 5
  done
  local deb
  deb=$(ls "$older"/sync-tavrel-conf_*_*.deb 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then
    echo "not ok - older-build: no package from the $oldest root"
    echo "older-build: 0 passed, 1 failed"
    return 1
  fi
  mkdir -p "$2/root/older" && cp "$deb" "$2/root/older/" &&
    ROOT_ARCHIVES=${ROOTS_CACHE:-/var/cache/sync-tavrel-conf}/archives-$(file_name "$1") \
      scripts/in-root.sh "$2" /bin/sh -c \
      "cd /root/sync-tavrel-conf && scripts/package.sh --older-build '/root/older/${deb##*/}'"
}

# failure_report ROOT LOG STATUS CLOSINGS: what failed in a root, for releases.sh's
# own output, made while the root, with the step logs in it, still exists:
# its exit status, the failed checks of package.sh with their log tails,
# each failed meson test (of test.sh's stages and of the package's builds)
# with the tail of its output, and the log's last lines before a closing
# line that is missing or that no failed test accounts for (a root or a
# build that failed).
failure_report() {
  local root=$1 log=$2 records tests
  echo "exit status: $3"
  # The booted test prints a failed case's reasons, "# " lines, before it.
  [ "$4" != booted ] || grep -E '^(# |not ok )' "$log" | tail -n 100
  # package.sh prints a failed check's log tail, 40 lines of "# ", after it.
  awk '/^not ok - / { n = 40; print; next }
    n > 0 && /^# / { n--; print; next } { n = 0 }' "$log"
  mapfile -t records < <(find "$root/root/sync-tavrel-conf" \
    "$root"/var/tmp/sync-tavrel-conf-package.* -path '*/meson-logs/*.json' \
    -type f 2>/dev/null | sort)
  tests=$([ ${#records[@]} -eq 0 ] || failed_tests "$root" "${records[@]}")
  [ -z "$tests" ] || echo "$tests"
  local closing
  for closing in $4; do
    if ! grep -qE "^$closing: " "$log"; then
      echo "no \"$closing:\" line; the log's last lines:"
      grep -vE '^(versions|exit status): ' "$log" | tail -n 30 | sed 's/^/| /'
      return
    fi
  done
  if [ -z "$tests" ] && ! grep -qE '^summary: [0-9]+ passed, 0 failed' "$log"; then
    echo "the log's last lines before its \"summary:\" line:"
    sed -n '/^summary: /q; p' "$log" | tail -n 30 | sed 's/^/| /'
  fi
}
# failed_tests ROOT RECORD...: each test in meson's records (JSON lines)
# that did not pass, where it ran, and the tail of what it printed: for a
# TAP test, its "not ok" lines with their reasons, and its stderr.
failed_tests() {
  python3 - "$@" <<'PY'
import json, sys
root = sys.argv[1]
for path in sys.argv[2:]:
    try:
        records = [json.loads(line) for line in open(path) if line.strip()]
    except (OSError, ValueError):
        continue
    for test in records:
        if not isinstance(test, dict) or test.get("result") in (None, "OK", "SKIP", "EXPECTEDFAIL"):
            continue
        print(f"failed test: {test.get('name')} {test['result']} after"
              f" {float(test.get('duration') or 0):.1f} s, in {path[len(root):]}")
        out = (test.get("stdout") or "").splitlines()
        err = (test.get("stderr") or "").splitlines()
        # Merged into stdout, a failed TAP case's reasons ("# ...") come
        # just before its "not ok" line.
        tail = []
        for at, line in enumerate(out):
            if line.startswith("not ok "):
                start = at
                while start > 0 and at - start < 15 and out[start - 1].startswith("#") and not err:
                    start -= 1
                tail += out[start:at + 1]
        tail = (tail[-60:] or out[-25:]) + err[-25:]
        for line in tail:
            print("| " + line[:300])
PY
}

# Side by side, but no more roots at once than ROOTS_JOBS (default: twice
# the cores that this process may use): on a small machine, eleven roots at
# once would starve the slow stages, memcheck's above all, past their
# timeouts. A root starts as soon as another ends, in the order named.
max_roots=${ROOTS_JOBS:-$((2 * $(nproc)))}
for name in "${names[@]}"; do
  # Counted afresh: wait -n may also return for a process that was no root.
  while [ "$(jobs -rp | wc -l)" -ge "$max_roots" ]; do
    wait -n
  done
  run_in_root "$name" "${release_of[$name]}" "${command_of[$name]}" "${cross_of[$name]-}" \
    >"$logs/$(file_name "$name").log" 2>&1 &
done
wait

passed=0 failed=0
for name in "${names[@]}"; do
  log=$logs/$(file_name "$name").log
  versions=$(sed -n 's/^versions: //p' "$log" | head -n 1)
  result= ok=true
  for closing in ${closings_of[$name]}; do
    line=$(grep -E "^$closing: " "$log" | tail -n 1)
    result+="${result:+; }${closing/summary/tests} ${line#"$closing": }"
    [[ $line =~ ^$closing:\ [0-9]+\ passed,\ 0\ failed ]] || ok=false
  done
  if grep -qx 'exit status: 0' "$log" && $ok; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    result="FAILED: $result"
  fi
  [ -z "${cross_of[$name]-}" ] || name="${name%%:*}:${release_of[$name]}"
  printf '%-16s %s: %s\n' "$name" "$versions" "$result"
  # A failed root shows why, here, as its log goes with CI's machine.
  if [ "${result#FAILED}" != "$result" ]; then
    { cat "${log%.log}.report" 2>/dev/null || tail -n 30 "$log"; } | head -n 400 | sed 's/^/    /'
  fi
done
echo "logs in $logs"
echo "releases: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
