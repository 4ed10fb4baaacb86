#!/bin/sh
# Installs, from Debian's archive, whatever the build, the tests and the
# demo need and this machine lacks. Extra packages may be named as arguments.
set -eu

packages="g++ meson ninja-build pkgconf libglib2.0-dev libgtest-dev
  googletest mandoc binutils $*"

missing=
for p in $packages; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    missing="$missing $p"
done
[ -n "$missing" ] || exit 0

sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "Installing:$missing"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
  --no-install-recommends $missing >/dev/null
