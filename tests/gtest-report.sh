#!/bin/sh
# gtest-report.sh FIXTURE: GoogleTest's XML report stays readable to Meson
# when a failure's message holds bytes that are not UTF-8. FIXTURE
# (tests/report_fixture.cc, under the unit tests' main) fails so in one case
# and passes another; its report must parse as Meson parses it, and name the
# failed case, with each such byte written \xNN and UTF-8 text as it was.
set -u
. "$(dirname "$0")/libtest.sh"

fixture=${1:?usage: gtest-report.sh FIXTURE}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# shellcheck disable=SC2086
${TOOL_WRAPPER-} "$fixture" --gtest_output="xml:$dir/report.xml" >"$dir/out" 2>&1
status=$?

# What the report says of CASE: its failure messages, "passed", or
# "absent". Meson 0.56 and 1.0 read it with ElementTree.parse, as here.
report_says() {  # CASE
  python3 - "$dir/report.xml" "$1" <<'PY' 2>&1
import sys
import xml.etree.ElementTree as et
for case in et.parse(sys.argv[1]).iter("testcase"):
    if case.get("name") == sys.argv[2]:
        failures = [f.get("message") for f in case.iter("failure")]
        print("\n".join(failures) if failures else "passed")
        break
else:
    print("absent")
PY
}

# GoogleTest 1.10 (Debian 11) itself drops each byte over 0x7F from the
# report, UTF-8 or not; later ones keep them, and then the main escapes.
assert_contains() {  # TEXT WHAT LINE_KEPT LINE_DROPPED
  printf '%s\n' "$1" | grep -qxF -e "$3" -e "$4" ||
    fail "$2: no line '$3' in:" "$1"
}

run_test "the fixture fails" assert_eq 1 "$status" "exit status of $fixture"
run_test "the failed case is named, with its message" assert_contains \
  "$(report_says FailsWithBytesThatAreNotUtf8)" "the report's failure" \
  'raw \xFF\xFE, kept “é”, not a character \xEF\xBF\xBE, cut \xE2\x80' \
  'raw , kept , not a character , cut '
run_test "the failed case keeps its trace" assert_contains \
  "$(report_says FailsWithBytesThatAreNotUtf8 | sed -n 's/.*: \(trace .*\)/\1/p')" \
  "the report's trace" 'trace \xC3' 'trace '
run_test "the other case passed" assert_eq passed "$(report_says Passes)" \
  "the report of the case that passes"
finish_tests
