#!/bin/bash
# The order of the system calls that make a successful run durable: a weaker
# write (no fsync of the new file, no fsync of the folder, a rename before
# the flush, a temporary file elsewhere, not created exclusively, or not
# reached through the folder's descriptor) fails.

set -u
. "$(dirname "$0")/harness.sh"

calls="openat,open,creat,write,pwrite64,writev,fallocate,ftruncate,fsync,fdatasync,sync_file_range,syncfs,sync,close,rename,renameat,renameat2,link,unlink"

# Prints, in order, the calls that make the write durable: the target's
# folder opened, the temporary file created exclusively in it by name,
# written, flushed and closed, renamed over the target in the same folder,
# and the folder flushed. Repeated writes count as one.
write_sequence() {
  local line name fd event last= folder_fd=
  local temp='"out.conf.??????"' target='"out.conf"' folder="\"$W\""
  declare -A role=()
  while IFS= read -r line; do
    name=${line%%(*}
    fd=${line#*(}
    fd=${fd%%[,)]*}
    case $name in
      open | openat)
        if [[ $line == *"($folder, "*O_DIRECTORY* || $line == *", $folder, "*O_DIRECTORY* ]]; then
          folder_fd=${line##*= }
          role[$folder_fd]=folder
          event="open folder"
        elif [[ -n $folder_fd && $line == "openat($folder_fd, "$temp*O_CREAT* && $line == *O_EXCL* ]]; then
          role[${line##*= }]=temp
          event="create temp"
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
      renameat | renameat2)
        [[ -n $folder_fd && $line == "$name($folder_fd, "$temp", $folder_fd, $target"[,\)]*" = 0" ]] || continue
        event="rename temp to target" ;;
      *) continue ;;
    esac
    [ "$event" = "$last" ] || echo "$event"
    last=$event
  done <"$1"
}

expected_sequence='open folder
create temp
write temp
fsync temp
close temp
rename temp to target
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
