#!/bin/bash
# The system calls of a successful run, in order, from the creation of the
# temporary file to the end: a weaker write (no fsync of the new file, no
# fsync of the folder, a rename before the flush) fails here.

set -u
. "$(dirname "$0")/harness.sh"

calls="openat,open,creat,write,pwrite64,writev,fallocate,ftruncate,fsync,fdatasync,sync_file_range,syncfs,sync,close,rename,renameat,renameat2,link,unlink"

# Prints the traced calls from the temporary file's creation on, one a line,
# with the folder as W, the random name as XXXXXX, and descriptors by role.
write_sequence() {
  local started= line name fd
  declare -A role=()
  while IFS= read -r line; do
    [[ $line != "+++ "* ]] || continue  # strace's own exit line
    [ -n "$started" ] || [[ $line == *O_EXCL* ]] || continue
    started=1
    line=${line//"$W"/W}
    line=$(sed -E 's/\.[A-Za-z0-9]{6}"/.XXXXXX"/g; s/ +=/ =/' <<<"$line")
    name=${line%%(*}
    case $name in
      openat)
        fd=${line##*= }
        if [ ${#role[@]} -eq 0 ]; then role[$fd]=temp; else role[$fd]=folder; fi
        echo "${line%= *}= ${role[$fd]}" ;;
      write | fallocate | fsync | fdatasync | close)
        fd=${line#*(}
        fd=${fd%%[,)]*}
        echo "$name(${role[$fd]:-fd $fd})" ;;
      *) echo "$line" ;;
    esac
  done <"$1"
}

expected_sequence='openat(AT_FDCWD, "W/out.conf.XXXXXX", O_RDWR|O_CREAT|O_EXCL, 0640) = temp
fallocate(temp)
write(temp)
fsync(temp)
close(temp)
rename("W/out.conf.XXXXXX", "W/out.conf") = 0
openat(AT_FDCWD, "W", O_RDONLY) = folder
fsync(folder)
close(folder)
'

test_write_sequence() {  # new|existing
  skip_under_wrapper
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
