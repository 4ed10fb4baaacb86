#!/bin/bash
# bench/edit-latency.sh [ROUNDS] [EDITS] [OLD]: how soon an edit of the input
# is in the output under the booted service, this tree's package beside the
# package of commit OLD (default 19a352d, 1.3.0), in one booted trixie
# container: on the host it makes a trixie root and boots it
# (scripts/boot-test.sh --run), where this script runs again. There it builds
# both packages without their tests, and in ROUNDS rounds (default 6) the
# two take turns, installed and started in turn, each going first every
# other round; in each, EDITS times (default 5) one edit of each kind, timed
# by bench/edit_latency.c from the start of the edit until the output holds
# it: in place ("printf >"), by rename, by sed -i, and the second of two
# edits in place 200 ms apart. Edits are 1.2 s apart, 2.4 s after a pair, so
# that no mark waits for the marks' bucket. Prints for each kind and
# package the median and [first, third quartile] in ms, the ratio of the
# medians, and the runs of the service for the edits. A benchmark, not a
# test.
set -u
self=$(readlink -f "$0")
cd "$(dirname "$self")/.." || exit 1
rounds=${1:-6}
edits=${2:-5}
old=${3:-19a352d}

if [ -z "${EDIT_LATENCY_BOOTED-}" ]; then
  old=$(git rev-parse --verify "$old^{commit}") || exit 1
  scripts/install-deps.sh mmdebstrap git
  work=$(mktemp -d /var/tmp/sync-tavrel-conf-edit-latency.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  scripts/make-root.sh trixie "$work/root" >"$work/make-root.log" 2>&1 &&
    git clone -q . "$work/root/root/sync-tavrel-conf" ||
    { tail -n 20 "$work/make-root.log"; exit 1; }
  ROOT_ARCHIVES=${ROOTS_CACHE:-/var/cache/sync-tavrel-conf}/archives-edit-latency \
    scripts/in-root.sh "$work/root" /bin/sh -c "cd /root/sync-tavrel-conf &&
      scripts/boot-test.sh --run 'EDIT_LATENCY_BOOTED=1 bench/edit-latency.sh $rounds $edits $old'"
  exit
fi

conf=/etc/tavrel-service/tavrels.conf
out=/var/lib/tavrel-service/tavrels.conf
units="sync-tavrel-conf.path sync-tavrel-conf-watch.service sync-tavrel-conf.service"
work=$(mktemp -d /var/tmp/edit-latency.XXXXXX)
export DEBIAN_FRONTEND=noninteractive
{ apt-get update -qq && apt-get install -y -qq --no-install-recommends git; } >"$work/apt.log" 2>&1 ||
  { tail -n 20 "$work/apt.log"; exit 1; }

# build NAME COMMIT: the package of COMMIT's tree, without its tests, in
# $work/NAME.
build() {
  mkdir -p "$work/$1/src" && git archive "$2" | tar -x -C "$work/$1/src" &&
    (cd "$work/$1/src" && apt-get build-dep -y -qq ./ &&
      DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b) >"$work/$1.log" 2>&1 ||
    { echo "# the package of $2 did not build:"; tail -n 30 "$work/$1.log"; exit 1; }
  echo "# $1: $(git log -1 --format='%h %s' "$2" | cut -c1-70)"
}
build old "$old"
build new HEAD
cc -O2 -Wall -Werror -o "$work/edit-latency" bench/edit_latency.c || exit 1
apt-get install -y -qq "$work"/old/sync-tavrel-conf_*.deb >"$work/install.log" 2>&1 ||
  { tail -n 20 "$work/install.log"; exit 1; }

# use NAME: NAME's package installed over the other, its path unit enabled
# and started, and the run of the watcher's start over.
use() {
  # shellcheck disable=SC2086
  systemctl stop $units
  dpkg -i "$work/$1"/sync-tavrel-conf_*.deb >"$work/install.log" 2>&1 ||
    { tail -n 20 "$work/install.log"; exit 1; }
  systemctl enable -q sync-tavrel-conf.path && systemctl start sync-tavrel-conf.path &&
    systemctl is-active -q sync-tavrel-conf-watch.service ||
    { echo "# $1: the path unit or the watcher did not start"; exit 1; }
  sleep 2
}
runs_so_far() {
  journalctl -u sync-tavrel-conf.service -o cat --no-pager | grep -c '^Starting '
}

mkdir -p "${conf%/*}"
printf '[g]\nk=0\n' >"$conf"
: >"$work/times"
for round in $(seq "$rounds"); do
  order="old new"
  [ $((round % 2)) -eq 1 ] || order="new old"
  for name in $order; do
    use "$name"
    before=$(runs_so_far)
    for n in $(seq "$edits"); do
      for kind in in-place rename sed pair; do
        ms=$("$work/edit-latency" "$kind" "$name-$round-$n-$kind" "$conf" "$out") ||
          echo "# $name: an edit $kind lost in round $round"
        echo "$name $kind $ms" >>"$work/times"
        if [ "$kind" = pair ]; then sleep 2.4; else sleep 1.2; fi
      done
    done
    echo "$name runs $(($(runs_so_far) - before)) $((edits * 5))" >>"$work/times"
  done
done

python3 - "$work/times" <<'PY'
import collections, statistics, sys
times, runs = collections.defaultdict(list), collections.Counter()
edits = collections.Counter()
for line in open(sys.argv[1]):
    name, kind, *rest = line.split()
    if kind == "runs":
        runs[name] += int(rest[0])
        edits[name] += int(rest[1])
    elif rest and rest[0] != "lost":
        times[name, kind].append(float(rest[0]))
        if kind != "pair":
            times[name, "isolated"].append(float(rest[0]))

def cell(xs):
    q1, _, q3 = statistics.quantiles(xs, n=4)
    return f"{statistics.median(xs):6.1f} [{q1:5.1f}, {q3:5.1f}]"

print(f"{'edit':22} {'old (ms)':>21} {'new (ms)':>21} {'new/old':>8}  n")
for kind, label in [("in-place", "in place"), ("rename", "rename"),
                    ("sed", "sed -i"), ("isolated", "isolated, all three"),
                    ("pair", "second of two, 200 ms")]:
    old, new = times["old", kind], times["new", kind]
    if len(old) < 2 or len(new) < 2:
        print(f"{label:22} too few")
        continue
    ratio = statistics.median(new) / statistics.median(old)
    print(f"{label:22} {cell(old):>21} {cell(new):>21} {ratio:8.2f}  {len(new)}")
for name in ("old", "new"):
    print(f"runs of {name}: {runs[name]} for {edits[name]} edits")
PY
rm -rf "$work"
