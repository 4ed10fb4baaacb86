#!/bin/sh
# Reads a built executable, the tool or a helper of its service, and checks, one TAP line each, that the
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
# Where long double is IEEE binary128 by choice (ppc64el from Debian 13 on),
# the fortified calls that take a format are __*_chkieee128. The tool's is
# syslog, the helpers' fprintf.
run_test "fortified libc calls" \
  has "$symbols" ' __(syslog|fprintf)_chk(ieee128)?(@|$)' "__syslog_chk or __fprintf_chk"
no_libstdcxx() {
  ! printf '%s\n' "$dynamic" | grep -q 'NEEDED.*libstdc++' ||
    fail "libstdc++ is loaded at run time"
}
run_test "no libstdc++ at run time" no_libstdcxx
# A mark of control-flow protection exists on two architectures only, and
# reaches the ELF file on one; elsewhere the check says that it cannot look.
machine=$(printf '%s\n' "$headers" | sed -n 's/^ *Machine: *//p')
control_flow() {
  case $machine in
    AArch64) has "$notes" 'AArch64 feature: .*BTI.*PAC' "BTI and PAC property" ;;
    *X86-64 | *80386)
      printf '%s\n' "$notes" | grep -Eq 'x86 feature: .*IBT.*SHSTK' ||
        skip "no IBT or SHSTK mark: Debian's C start files carry none" ;;
    *) skip "no control-flow protection mark on $machine" ;;
  esac
}
run_test "control-flow protection marks" control_flow
finish_tests
