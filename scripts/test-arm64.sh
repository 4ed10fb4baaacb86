#!/bin/bash
# Cross-builds the tool and its tests for 64-bit Arm with the cross file
# cross/aarch64-linux-gnu.ini into build-arm64/, warnings as errors, and runs
# the tests there under qemu-user. Installs what is missing, arm64 packages
# included; for a Debian root of its own (scripts/releases.sh runs it in one),
# as it adds arm64 to dpkg's architectures. Ends in one summary line.
set -u
cd "$(dirname "$0")/.."

dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
{ scripts/install-deps.sh g++-aarch64-linux-gnu libglib2.0-dev:arm64 \
    libgtest-dev:arm64 libstdc++6:arm64 qemu-user strace rsyslog &&
  { [ -f build-arm64/build.ninja ] ||
    meson setup build-arm64 --cross-file cross/aarch64-linux-gnu.ini \
      -Dwerror=true >/dev/null; } &&
  meson compile -C build-arm64 >/dev/null; } ||
  { echo "summary: arm64 build failed"; exit 1; }

rm -f build-arm64/meson-logs/arm64.json
meson test -C build-arm64 --print-errorlogs --logbase arm64
status=$?
python3 scripts/summary.py build-arm64/meson-logs/arm64.json
exit $status
