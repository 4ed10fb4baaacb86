#!/bin/sh
# Installs what is missing and builds the libFuzzer target into build-fuzz/
# (clang, address and undefined sanitizers, warnings as errors).
set -eu
cd "$(dirname "$0")/.."
scripts/install-clang-runtime.sh
[ -f build-fuzz/build.ninja ] ||
  CXX=clang++ meson setup build-fuzz -Dwerror=true -Dtests=false -Dfuzz=true \
    -Db_sanitize=address,undefined -Db_lundef=false >/dev/null
meson compile -C build-fuzz >/dev/null
