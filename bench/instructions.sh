#!/bin/bash
# bench/instructions.sh [INPUT...]: the instructions that callgrind counts for
# one run of build/sync-tavrel-conf and of bench/glib_baseline.c (the same
# GLib calls, GLib's own write), on each input (tests/data/basic.conf and
# generated ones of 1 KB and 64 KB by default), over a new target and over an
# existing 0640 one, on a tmpfs; and the fsyncs of each run. The baseline is
# linked as the tool is, with -z now, and also plainly (cc -O2), where the
# loader resolves only the functions that a run calls. A benchmark, not a
# test: it judges nothing.
set -eu
self=$(readlink -f "$0")
cd "$(dirname "$self")/.."
if [ -z "${INSTRUCTIONS_IN_NAMESPACE-}" ]; then
  scripts/build.sh valgrind strace >/dev/null
  exec unshare -m --propagation private env INSTRUCTIONS_IN_NAMESPACE=1 "$self" "$@"
fi

work=$(mktemp -d /var/tmp/sync-tavrel-conf-instructions.XXXXXX)
trap 'umount -l "$work/out" 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/out"
mount -t tmpfs instructions "$work/out"
# shellcheck disable=SC2046
cc -O2 -Wl,-z,relro,-z,now -o "$work/baseline" bench/glib_baseline.c \
  $(pkg-config --cflags --libs glib-2.0)
# shellcheck disable=SC2046
cc -O2 -o "$work/plain" bench/glib_baseline.c $(pkg-config --cflags --libs glib-2.0)
tool=$PWD/build/sync-tavrel-conf
sandbox=$PWD/build/tests/sandbox-run
conf=/etc/tavrel-service/tavrels.conf

inputs=("$@")
if [ ${#inputs[@]} -eq 0 ]; then
  /usr/bin/python3 bench/make_input.py 1024 >"$work/1k.conf"
  /usr/bin/python3 bench/make_input.py 65536 >"$work/64k.conf"
  inputs=(tests/data/basic.conf "$work/1k.conf" "$work/64k.conf")
fi

# run INPUT new|existing WHAT PROGRAM...: the instructions of one run, after
# the target was removed, or made an existing 0640 file.
run() {
  local input=$1 target=$2 what=$3
  shift 3
  rm -f "$work/out/out.conf"
  [ "$target" = new ] || { echo old >"$work/out/out.conf"; chmod 0640 "$work/out/out.conf"; }
  case $what in
    instructions)
      "$sandbox" --conf "$input" --syslog /dev/null -- /usr/bin/valgrind --tool=callgrind \
        --callgrind-out-file=/dev/null "$@" "$work/out/out.conf" 2>&1 |
        sed -n 's/.*Collected : \([0-9]*\)$/\1/p' ;;
    fsyncs)
      "$sandbox" --conf "$input" --syslog /dev/null -- /usr/bin/strace -f -qq -e trace=fsync,fdatasync \
        -o "$work/trace" "$@" "$work/out/out.conf" && grep -c . "$work/trace" ;;
  esac
}

printf '%-22s %-8s %10s %10s %7s %10s %7s %7s\n' input target tool baseline ratio plain ratio fsyncs
for input in "${inputs[@]}"; do
  for target in new existing; do
    tool_count=$(run "$input" "$target" instructions "$tool")
    base_count=$(run "$input" "$target" instructions "$work/baseline" "$conf")
    plain_count=$(run "$input" "$target" instructions "$work/plain" "$conf")
    fsyncs=$(run "$input" "$target" fsyncs "$tool")/$(run "$input" "$target" fsyncs "$work/baseline" "$conf")
    # awk for the ratios: a minimal root has it, and no bc.
    awk -v name="$(basename "$input") ($(stat -c %s "$input") B)" -v target="$target" \
      -v tool="$tool_count" -v base="$base_count" -v plain="$plain_count" -v fsyncs="$fsyncs" \
      'BEGIN { printf "%-22s %-8s %10d %10d %7.4f %10d %7.4f %7s\n",
        name, target, tool, base, tool / base, plain, tool / plain, fsyncs }'
  done
done
