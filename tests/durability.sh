#!/bin/bash
# The order of the system calls that make a successful run durable: a weaker
# write (no fsync of the new file, no fsync of the folder, a rename before
# the flush, a temporary file elsewhere or not created exclusively) fails.

set -u
. "$(dirname "$0")/harness.sh"

calls="openat,open,creat,write,pwrite64,writev,fallocate,ftruncate,fsync,fdatasync,sync_file_range,syncfs,sync,close,rename,renameat,renameat2,link,unlink"

# Prints, in order, the calls that make the write durable: on the temporary
# file (created exclusively beside the target), the rename, and on the
# target's folder. Other calls, and the exact flags of the ones shown, are
# GLib's to choose; repeated writes count as one.
write_sequence() {
  local line name fd event last=
  local temp="\"$W/out.conf.??????\"" target="\"$W/out.conf\"" folder="\"$W\""
  declare -A role=()
  while IFS= read -r line; do
    name=${line%%(*}
    fd=${line#*(}
    fd=${fd%%[,)]*}
    case $name in
      open | openat)
        fd=${line##*= }
        if [[ $line == *$temp*O_CREAT* && $line == *O_EXCL* ]]; then
          role[$fd]=temp
          event="create temp"
        elif [[ $line == *$folder* ]]; then
          role[$fd]=folder
          event="open folder"
        else
          continue
        fi ;;
      write | pwrite64 | writev | fsync | fdatasync | close)
        [ -n "${role[$fd]-}" ] || continue
        case $name in
          pwrite64 | writev) event="write ${role[$fd]}" ;;
          fdatasync) event="fsync ${role[$fd]}" ;;
          *) event="$name ${role[$fd]}" ;;
        esac
        [ "$name" != close ] || unset "role[$fd]" ;;
      rename | renameat | renameat2)
        [[ $line == *$temp", "*$target*" = 0" ]] || continue
        event="rename temp to target" ;;
      *) continue ;;
    esac
    [ "$event" = "$last" ] || echo "$event"
    last=$event
  done <"$1"
}

expected_sequence='create temp
write temp
fsync temp
close temp
rename temp to target
open folder
fsync folder
close folder
'

test_write_sequence() {  # new|existing
  skip_under_opaque_wrapper
  new_workdir
  [ "$1" = new ] || make_target "$W/out.conf"
  run_tool --conf "$TEST_DATA/basic.conf" --strace "-e trace=$calls" "$W/out.conf"
  assert_quiet_exit
  assert_log
  write_sequence "$trace" >"$TMP/sequence"
  assert_file_text "$TMP/sequence" "$expected_sequence"
  assert_file_eq "$TEST_DATA/basic.expected" "$W/out.conf"
}

run_test "durable write sequence for a new target" test_write_sequence new
run_test "durable write sequence over an existing target" test_write_sequence existing
finish_tests
