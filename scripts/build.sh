#!/bin/sh
# Installs what is missing and builds into build/, warnings as errors. Extra
# Debian packages to install may be named as arguments.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh "$@"
[ -f build/build.ninja ] || meson setup build -Dwerror=true >/dev/null
meson compile -C build >/dev/null
