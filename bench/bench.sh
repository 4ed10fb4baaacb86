#!/bin/bash
# bench/bench.sh [RUNS]: per-run wall time and peak memory of sync-tavrel-conf
# beside the floor (the same I/O without parsing), the same GLib calls from
# Python, install -m 0640, and cp then mv; on a tmpfs folder and on a disk
# folder; then the tool's time and peak memory on inputs from 1 KB to 100 MB;
# then the instructions of a run beside GLib's own write (bench/instructions.sh).
# A benchmark, not a test: it prints figures and judges nothing.
#
# It runs in a private mount namespace in which the input stands in for
# /etc/tavrel-service/tavrels.conf; the host's /etc is not written.
set -eu
self=$(readlink -f "$0")
cd "$(dirname "$self")/.."
runs=${1:-50}

if [ -z "${BENCH_IN_NAMESPACE-}" ]; then
  scripts/build.sh hyperfine python3-gi time
  # The same tool with GLib linked in, which saves loading it at each start.
  [ -f build-static/build.ninja ] ||
    meson setup build-static -Dprefer_static=true -Dtests=false >/dev/null
  meson compile -C build-static >/dev/null
  exec unshare -m --propagation private env BENCH_IN_NAMESPACE=1 "$self" "$@"
fi

tool=$PWD/build/sync-tavrel-conf
static_tool=$PWD/build-static/sync-tavrel-conf
conf=/etc/tavrel-service/tavrels.conf
work=$(mktemp -d /var/tmp/sync-tavrel-conf-bench.XXXXXX)
trap 'umount -l /etc "$work/tmpfs" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/tmpfs" "$work/disk" "$work/results"
mount -t tmpfs bench "$work/tmpfs"
mkdir "$work/tmpfs/folder" "$work/tmpfs/etc-upper" "$work/tmpfs/etc-work"
mount -t overlay overlay \
  -o "lowerdir=/etc,upperdir=$work/tmpfs/etc-upper,workdir=$work/tmpfs/etc-work" /etc
mkdir -p /etc/tavrel-service
cc -O2 -o "$work/floor" bench/floor.c

use_input() {  # BYTES
  /usr/bin/python3 bench/make_input.py "$1" >"$conf"
}

# peak_rss COMMAND...: the largest resident set of five runs, in KiB.
peak_rss() {
  local i max=0 kib
  for i in 1 2 3 4 5; do
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1
    kib=$(tail -n 1 "$work/rss")
    [ "$kib" -le "$max" ] || max=$kib
  done
  echo "$max"
}

# measure NAME RUNS COMMAND...: mean wall time from hyperfine and peak RSS.
measure() {
  local name=$1 n=$2
  shift 2
  hyperfine -N --style none --warmup 3 --runs "$n" --export-json "$work/results/$name.json" \
    -- "$(printf '%q ' "$@")" >/dev/null
  echo "$(peak_rss "$@")" >"$work/results/$name.rss"
}

use_input 1024
for place in tmpfs disk; do
  dir=$work/disk
  [ "$place" = disk ] || dir=$work/tmpfs/folder
  measure "$place-tool" "$runs" "$tool" "$dir/out.tool"
  measure "$place-static" "$runs" "$static_tool" "$dir/out.static"
  measure "$place-floor" "$runs" "$work/floor" "$conf" "$dir/out.floor"
  measure "$place-python" "$runs" /usr/bin/python3 bench/glib_sync.py "$conf" "$dir/out.py"
  measure "$place-install" "$runs" install -m 0640 "$conf" "$dir/out.install"
  measure "$place-cp-mv" "$runs" sh -c "cp $conf $dir/out.tmp && mv $dir/out.tmp $dir/out.cpmv"
done

for size in 1024 1048576 10485760 104857600; do
  use_input "$size"
  n=$runs
  [ "$size" -lt 10485760 ] || n=5
  measure "scale-$size" "$n" "$tool" "$work/tmpfs/folder/out.tool"
  stat -c %s "$conf" >"$work/results/scale-$size.bytes"
done

cpu=$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)
echo "Machine: $(nproc) cores, $cpu; $(uname -sr); disk folder on $(df --output=fstype "$work/disk" | tail -n 1)"
/usr/bin/python3 - "$work/results" <<'PY'
import json, os, sys

results = sys.argv[1]

def mean_ms(name):
    with open(os.path.join(results, name + ".json")) as f:
        r = json.load(f)["results"][0]
    return r["mean"] * 1000, r["stddev"] * 1000

def rss(name):
    with open(os.path.join(results, name + ".rss")) as f:
        return int(f.read())

commands = [("tool", "sync-tavrel-conf"),
            ("static", "sync-tavrel-conf, static GLib"), ("floor", "floor (same I/O, no parsing)"),
            ("python", "Python + GLib (python3-gi)"), ("install", "install -m 0640"),
            ("cp-mv", "sh -c 'cp && mv'")]
print("\nA 1 KB input, mean of the runs:")
print(f"{'folder':7} {'command':32} {'ms':>8} {'±':>6} {'peak KiB':>9} {'x tool':>7}")
for place in ("tmpfs", "disk"):
    tool_ms, _ = mean_ms(f"{place}-tool")
    for key, label in commands:
        ms, sd = mean_ms(f"{place}-{key}")
        print(f"{place:7} {label:32} {ms:8.2f} {sd:6.2f} {rss(f'{place}-{key}'):9d} {ms / tool_ms:7.2f}")

print("\nGoals (the static build in brackets):")
for place in ("disk", "tmpfs"):
    floor = mean_ms(f"{place}-floor")[0]
    print(f"  {place}: tool / floor = {mean_ms(f'{place}-tool')[0] / floor:.2f}"
          f" [{mean_ms(f'{place}-static')[0] / floor:.2f}] (goal on disk: at most 1.2)")
for place in ("disk", "tmpfs"):
    python = mean_ms(f"{place}-python")[0]
    print(f"  {place}: Python / tool = {python / mean_ms(f'{place}-tool')[0]:.1f}"
          f" [{python / mean_ms(f'{place}-static')[0]:.1f}] (goal: at least 30)")

print("\nScaling on tmpfs:")
print(f"{'input':>12} {'ms':>9} {'peak KiB':>9} {'ms per MB':>10} {'KiB per MB':>11}")
for size in (1024, 1048576, 10485760, 104857600):
    name = f"scale-{size}"
    with open(os.path.join(results, name + ".bytes")) as f:
        actual = int(f.read())
    ms, _ = mean_ms(name)
    mb = actual / 1048576
    print(f"{actual:12d} {ms:9.2f} {rss(name):9d} {ms / mb:10.2f} {rss(name) / mb:11.1f}")
PY

echo
echo "Instructions (callgrind) of one run, the tool beside bench/glib_baseline.c:"
bench/instructions.sh
