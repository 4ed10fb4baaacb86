# Shell test library: TAP output and plain assertions. A test is a function
# that runs in a subshell of its own; the first failed assertion prints what
# was expected and what was found, and ends that test.

tests_run=0
tests_failed=0

fail() {
  printf '%s\n' "$@" | sed 's/^/# /' >&2
  exit 1
}

# Ends the current test as skipped, for the reason given.
skip() {
  echo "$*"
  exit 77
}

# Call at the start of a test that starts background jobs: when the test ends,
# however it ends, they are stopped and reaped, so that a failed assertion
# neither waits for them nor leaves them running.
reap_jobs_on_exit() {
  trap 'kill $(jobs -p) 2>/dev/null; wait' EXIT
}

# within SECONDS CONDITION...: polls for up to SECONDS.
within() {
  local tries=$(($1 * 20)) _
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
# wait_for CONDITION...: polls for up to ten seconds.
wait_for() {
  within 10 "$@"
}

# run_test NAME FUNCTION [ARG...]
run_test() {
  name=$1
  shift
  tests_run=$((tests_run + 1))
  # A test prints nothing on stdout but the reason why it skipped.
  reason=$("$@")
  case $? in
  0) echo "ok $tests_run - $name" ;;
  77) echo "ok $tests_run - $name # SKIP $reason" ;;
  *)
    tests_failed=$((tests_failed + 1))
    echo "not ok $tests_run - $name"
    ;;
  esac
}

# Prints the plan and exits with the result; call once, at the end.
finish_tests() {
  echo "1..$tests_run"
  [ "$tests_failed" -eq 0 ]
}

assert_eq() {  # EXPECTED ACTUAL WHAT
  [ "$1" = "$2" ] || fail "$3: expected '$1', got '$2'"
}

assert_file_eq() {  # EXPECTED_FILE ACTUAL_FILE
  [ -f "$2" ] || fail "$2 does not exist"
  cmp -s "$1" "$2" || fail "$2 differs from $1:" "$(diff "$1" "$2" || true)"
}

assert_file_text() {  # FILE TEXT: FILE holds exactly TEXT
  [ -f "$1" ] || fail "$1 does not exist"
  # The x keeps trailing newlines, which command substitution would drop.
  [ "$(cat "$1"; echo x)" = "${2}x" ] ||
    fail "$1 differs from the expected text:" \
      "$(printf '%s' "$2" | diff - "$1" || true)"
}

assert_regular_file() {  # FILE: a regular file, not a link to one
  [ -f "$1" ] && [ ! -L "$1" ] || fail "$1 is not a regular file"
}

assert_mode() {  # FILE OCTAL_MODE
  assert_eq "$2" "$(stat -c %a "$1")" "mode of $1"
}

assert_inode() {  # FILE INODE
  assert_eq "$2" "$(stat -c %i "$1")" "inode of $1"
}

# assert_listing DIR [NAME...]: DIR holds exactly these entries.
assert_listing() {
  dir=$1
  shift
  expected=$(printf '%s\n' "$@" | LC_ALL=C sort)
  [ $# -gt 0 ] || expected=
  actual=$(ls -A "$dir" | LC_ALL=C sort)
  [ "$expected" = "$actual" ] ||
    fail "entries of $dir:" "expected: $(echo $expected)" "found: $(echo $actual)"
}
