#!/bin/bash
# scripts/releases.sh [RELEASE...]: runs the README's test command,
# scripts/test.sh, from a clean clone of this repository's HEAD in a fresh
# minimal root of each Debian release named, all side by side, and then
# builds, lints, installs and tests the Debian package there
# (scripts/package.sh). The name arm64 stands for the 64-bit Arm cross
# build, with its tests under qemu-user (scripts/test-arm64.sh) and the
# cross-built package, in a trixie root of its own. Default:
# bullseye bookworm trixie sid arm64. Prints one line per root, then a
# closing "N passed, N failed" line over them, and exits non-zero if any
# fails. Each root's full output is kept in the folder named before that
# line (ROOTS_LOGS, if set).
set -u
self=$(readlink -f "$0")
top=$(dirname "$(dirname "$self")")
cd "$top"
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(bullseye bookworm trixie sid arm64)
# The cross build needs arm64 C start files with the BTI and PAC marks,
# which Debian has from 13 on.
arm64_release=trixie
# The release of each root, and what runs in it.
declare -A release_of command_of
releases=()
for name in "${names[@]}"; do
  if [ "$name" = arm64 ]; then
    release_of[$name]=$arm64_release
    command_of[$name]='scripts/test-arm64.sh; t=$?; scripts/package.sh arm64'
  else
    release_of[$name]=$name
    command_of[$name]='scripts/test.sh; t=$?; scripts/package.sh'
  fi
  command_of[$name]+='; p=$?; [ $t -eq 0 ] && [ $p -eq 0 ]'
  [[ " ${releases[*]} " == *" ${release_of[$name]} "* ]] || releases+=("${release_of[$name]}")
done

scripts/install-deps.sh mmdebstrap git
logs=${ROOTS_LOGS:-$(mktemp -d /var/tmp/sync-tavrel-conf-releases.XXXXXX)}
mkdir -p "$logs"
work=$(mktemp -d /var/tmp/sync-tavrel-conf-roots.XXXXXX)
trap 'rm -rf "$work"' EXIT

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

# run_in_root NAME RELEASE COMMAND: a fresh root, a clean clone, COMMAND in it.
run_in_root() {
  local root=$work/$1
  scripts/make-root.sh "$2" "$root" &&
    git clone -q "$top" "$root/root/sync-tavrel-conf" &&
    ROOT_ARCHIVES=${ROOTS_CACHE:-/var/cache/sync-tavrel-conf}/archives-$1 \
      scripts/in-root.sh "$root" /bin/sh -c "cd /root/sync-tavrel-conf && $3"
  local status=$?
  # What the root had, for the report, before the root goes.
  local glib meson cxx
  glib=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}\n' libglib2.0-dev 2>/dev/null | head -n 1)
  meson=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}\n' meson 2>/dev/null | head -n 1)
  cxx=$(chroot "$root" g++ -dumpfullversion 2>/dev/null)
  echo "versions: GLib ${glib:-?}, Meson ${meson:-?}, g++ ${cxx:-?}"
  echo "exit status: $status"
  rm -rf "$root"
}

for name in "${names[@]}"; do
  run_in_root "$name" "${release_of[$name]}" "${command_of[$name]}" >"$logs/$name.log" 2>&1 &
done
wait

passed=0 failed=0
for name in "${names[@]}"; do
  log=$logs/$name.log
  versions=$(sed -n 's/^versions: //p' "$log" | tail -n 1)
  summary=$(grep -E '^summary: ' "$log" | tail -n 1)
  package=$(grep -E '^package: ' "$log" | tail -n 1)
  result="tests ${summary#summary: }; package ${package#package: }"
  if grep -qx 'exit status: 0' "$log" &&
    [[ $summary =~ ^summary:\ [0-9]+\ passed,\ 0\ failed ]] &&
    [[ $package =~ ^package:\ [0-9]+\ passed,\ 0\ failed ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    result="FAILED: $result"
  fi
  printf '%-9s %s: %s\n' "$name" "$versions" "$result"
done
echo "logs in $logs"
echo "releases: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
