#!/bin/sh
# scripts/make-root.sh RELEASE DIR [PACKAGE...]: unpacks a fresh minimal
# Debian root of RELEASE (bullseye, bookworm, trixie, sid...) into the new
# folder DIR, with the PACKAGEs installed too (systemd, for a root to boot).
# The root is made once with mmdebstrap, from the Debian mirror that this
# machine's apt sources name, and kept as a tarball under ROOTS_CACHE
# (default /var/cache/sync-tavrel-conf); delete it to make a new one.
set -eu
release=${1:?usage: make-root.sh RELEASE DIR [PACKAGE...]}
dir=${2:?usage: make-root.sh RELEASE DIR [PACKAGE...]}
shift 2
cd "$(dirname "$0")/.."
cache=${ROOTS_CACHE:-/var/cache/sync-tavrel-conf}
include=$(echo "$*" | tr ' ' ,)
tarball=$cache/$release${include:++$include}.tar

if [ ! -s "$tarball" ]; then
  scripts/install-deps.sh mmdebstrap
  mirror=$(apt-get indextargets --format '$(REPO_URI)' \
    'Origin: Debian' 'Label: Debian' 'Created-By: Packages' | head -n 1)
  [ -n "$mirror" ] || { echo "make-root.sh: no Debian mirror in the apt sources" >&2; exit 1; }
  mkdir -p "$cache"
  # A mirror's sid, or a snapshot's, may be past its Release file's
  # Valid-Until date; the root keeps the option for its own updates.
  valid='Acquire::Check-Valid-Until "false";'
  mmdebstrap --quiet --variant=minbase --mode=root --format=tar --aptopt="$valid" \
    ${include:+--include="$include"} \
    --customize-hook="echo '$valid' >\"\$1/etc/apt/apt.conf.d/99check-valid-until\"" \
    "$release" "$tarball.new" "$mirror"
  mv "$tarball.new" "$tarball"
fi

mkdir "$dir"
tar -C "$dir" -xf "$tarball"
