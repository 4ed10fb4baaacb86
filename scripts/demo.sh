#!/bin/bash
# Builds sync-tavrel-conf and runs it on the bundled examples. Each run is in
# a private mount namespace in which the example stands in for
# /etc/tavrel-service/tavrels.conf and /dev/log is a socket of this script's,
# so the host's /etc and system log are never touched.
set -eu
cd "$(dirname "$0")/.."
# The install and the build take half a minute on a fresh machine; say what waits.
echo "== Installing what the build needs, where missing (g++, Meson, GLib's headers, GoogleTest...)"
scripts/install-deps.sh
echo "== Building the tool into build/"
scripts/build.sh
echo

out=$(mktemp -d /tmp/sync-tavrel-conf-demo.XXXXXX)
target=$out/tavrels.conf

run() {  # EXAMPLE
  echo "\$ sync-tavrel-conf $target    # with $1 as the profile configuration"
  local status=0
  # Translations are kept for the current language; pin it for the example.
  env LANGUAGE= LC_ALL=C build/tests/sandbox-run --conf "$1" \
    --syslog "$out/syslog" -- build/sync-tavrel-conf "$target" || status=$?
  echo "exit status: $status"
  echo "system log:"
  if [ -s "$out/syslog" ]; then sed 's/^/  /' "$out/syslog"; else echo "  (nothing)"; fi
}

show_target() {
  stat -c '%A %a %s bytes %n' "$target"
  sed 's/^/  | /' "$target"
}

echo "== A good configuration"
run examples/tavrels.conf
show_target

echo
echo "== A malformed one: the warning, and the target left as it was"
cp -p "$target" "$out/before"
run examples/malformed.conf
show_target
cmp -s "$out/before" "$target" && echo "target unchanged: same bytes as before"
rm -rf "$out"
