#!/bin/sh
# Installs clang and the package that holds its sanitizer and libFuzzer
# runtime. That package's name follows clang's major version and changed
# between Debian releases (libclang-rt-N-dev, formerly part of
# libclang-common-N-dev), so it is derived from the clang installed here.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang
major=$(dpkg-query -W -f='${Depends}' clang | sed -nE 's/^(.*[ ,])?clang-([0-9]+)([ ,].*)?$/\2/p')
[ -n "$major" ] || { echo "install-clang-runtime.sh: cannot tell clang's version" >&2; exit 1; }
for package in "libclang-rt-$major-dev" "libclang-common-$major-dev"; do
  if apt-cache show --no-all-versions "$package" >/dev/null 2>&1; then
    exec scripts/install-deps.sh "$package"
  fi
done
echo "install-clang-runtime.sh: no runtime package for clang $major" >&2
exit 1
