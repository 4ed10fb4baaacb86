#!/bin/bash
# bench/interleaved.sh [ROUNDS] [RUNS]: the wall time of a run of the tool
# beside bench/glib_baseline.c (the same GLib calls, GLib's own write,
# linked with -z now as the tool is), in ROUNDS rounds (default 10) of RUNS
# runs each (default 200), the two taking turns and each going first every
# other round, so that what else the machine does weighs on both alike; on
# a tmpfs folder and on a disk folder, for a 1 KB input. Prints the median
# of the rounds' means and the ratio. A benchmark, not a test.
set -eu
self=$(readlink -f "$0")
cd "$(dirname "$self")/.."
rounds=${1:-10}
runs=${2:-200}

if [ -z "${INTERLEAVED_IN_NAMESPACE-}" ]; then
  scripts/build.sh hyperfine
  exec unshare -m --propagation private env INTERLEAVED_IN_NAMESPACE=1 "$self" "$@"
fi

tool=$PWD/build/sync-tavrel-conf
conf=/etc/tavrel-service/tavrels.conf
work=$(mktemp -d /var/tmp/sync-tavrel-conf-interleaved.XXXXXX)
trap 'umount -l /etc "$work/tmpfs" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/tmpfs" "$work/disk"
mount -t tmpfs interleaved "$work/tmpfs"
mkdir "$work/tmpfs/folder" "$work/tmpfs/etc-upper" "$work/tmpfs/etc-work"
mount -t overlay overlay \
  -o "lowerdir=/etc,upperdir=$work/tmpfs/etc-upper,workdir=$work/tmpfs/etc-work" /etc
mkdir -p /etc/tavrel-service
/usr/bin/python3 bench/make_input.py 1024 >"$conf"
# shellcheck disable=SC2046
cc -O2 -Wl,-z,relro,-z,now -o "$work/baseline" bench/glib_baseline.c \
  $(pkg-config --cflags --libs glib-2.0)

# mean_ms NAME COMMAND...: the mean wall time of RUNS runs, in ms.
mean_ms() {
  local name=$1
  shift
  hyperfine -N --style none --warmup 3 --runs "$runs" --export-json "$work/$name.json" \
    -- "$(printf '%q ' "$@")" >/dev/null 2>&1
  /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"] * 1000)' \
    "$work/$name.json"
}

printf '%-6s %10s %10s %7s\n' folder tool baseline ratio
for place in tmpfs disk; do
  dir=$work/disk
  [ "$place" = disk ] || dir=$work/tmpfs/folder
  tools=() bases=()
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      tools+=("$(mean_ms tool "$tool" "$dir/out.tool")")
      bases+=("$(mean_ms baseline "$work/baseline" "$conf" "$dir/out.base")")
    else
      bases+=("$(mean_ms baseline "$work/baseline" "$conf" "$dir/out.base")")
      tools+=("$(mean_ms tool "$tool" "$dir/out.tool")")
    fi
  done
  /usr/bin/python3 - "$place" "${tools[*]}" "${bases[*]}" <<'PY'
import statistics, sys
place, tools, bases = sys.argv[1], sys.argv[2].split(), sys.argv[3].split()
tool = statistics.median(float(t) for t in tools)
base = statistics.median(float(b) for b in bases)
print(f"{place:6} {tool:10.3f} {base:10.3f} {tool / base:7.3f}")
PY
done
