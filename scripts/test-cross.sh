#!/bin/bash
# scripts/test-cross.sh ARCH: cross-builds the tool and its tests for the
# Debian architecture ARCH (arm64, armhf, armel, i386, ppc64el, s390x,
# riscv64) with cross/ARCH.ini into build-ARCH/, warnings as errors, and runs
# the tests there: under qemu-user where the cross file names a qemu, and
# natively where this machine runs ARCH itself (i386 on amd64). Installs what
# is missing, ARCH's packages included; for a Debian root of its own
# (scripts/releases.sh runs it in one), as it adds ARCH to dpkg's
# architectures. Ends in one summary line.
set -u
cd "$(dirname "$0")/.."
arch=${1:?usage: test-cross.sh ARCH}
file=cross/$arch.ini
[ -f "$file" ] || { echo "summary: no cross file $file"; exit 1; }
constant() {  # NAME: a constant of the architecture's cross file
  sed -n "s/^$1 = '\(.*\)'$/\1/p" "$file"
}
triplet=$(constant triplet)
qemu=$(constant qemu)
cross_files=(--cross-file "$file" --cross-file cross/toolchain.ini)
[ -z "$qemu" ] || cross_files+=(--cross-file cross/qemu-user.ini)
build=build-$arch

dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
log=$(mktemp)
{ scripts/install-deps.sh "g++-$triplet" "libglib2.0-dev:$arch" \
    "libgtest-dev:$arch" "libstdc++6:$arch" ${qemu:+qemu-user} strace rsyslog acl &&
  { [ -f "$build/build.ninja" ] ||
    meson setup "$build" "${cross_files[@]}" -Dwerror=true; } &&
  meson compile -C "$build"; } >"$log" 2>&1 ||
  { tail -n 40 "$log"; echo "summary: $arch build failed"; exit 1; }
rm -f "$log"

rm -f "$build/meson-logs/$arch.json"
meson test -C "$build" --print-errorlogs --logbase "$arch"
status=$?
python3 scripts/summary.py "$build/meson-logs/$arch.json"
exit $status
