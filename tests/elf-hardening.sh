#!/bin/sh
# Reads the built executable and checks, one TAP line each, that the
# hardening the build asks for is really in it.

set -u
. "$(dirname "$0")/libtest.sh"

binary=${1:?usage: elf-hardening.sh BINARY}
headers=$(readelf -W --file-header "$binary")
segments=$(readelf -W --program-headers "$binary")
dynamic=$(readelf -W --dynamic "$binary")
symbols=$(readelf -W --dyn-syms "$binary")
notes=$(readelf -W --notes "$binary")

has() {  # TEXT PATTERN WHAT
  printf '%s\n' "$1" | grep -Eq "$2" || fail "missing: $3"
}

run_test "position-independent executable" \
  has "$headers$dynamic" 'Type: +DYN|FLAGS_1.*PIE' "PIE"
run_test "relocations resolved at load time" \
  has "$dynamic" '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' "BIND_NOW"
run_test "relocations read-only after load" \
  has "$segments" '^ *GNU_RELRO ' "GNU_RELRO segment"
run_test "non-executable stack" \
  has "$segments" '^ *GNU_STACK( +0x[0-9a-f]+){5} +RW +' "GNU_STACK without E"
run_test "stack protector" \
  has "$symbols" ' __stack_chk_fail(@|$)' "__stack_chk_fail"
run_test "fortified libc calls" \
  has "$symbols" ' __syslog_chk(@|$)' "__syslog_chk"
no_libstdcxx() {
  ! printf '%s\n' "$dynamic" | grep -q 'NEEDED.*libstdc++' ||
    fail "libstdc++ is loaded at run time"
}
run_test "no libstdc++ at run time" no_libstdcxx
if printf '%s\n' "$headers" | grep -q 'Machine: *AArch64'; then
  run_test "branch-target identification and pointer authentication" \
    has "$notes" 'AArch64 feature: .*BTI.*PAC' "BTI and PAC property"
fi
finish_tests
