#!/bin/bash
# Installs what is missing, builds, and runs the whole test suite: in the
# normal build, under valgrind's memcheck, in an ASan+UBSan build, and the
# fuzzer for FUZZ_SECONDS (60 by default). A stage that this machine's tools
# cannot run is skipped and counted, with the reason. As the machine's root,
# a sandboxed group that skips fails the run, and is named. Ends in one
# summary line.
set -u
cd "$(dirname "$0")/.."
fuzz_seconds=${FUZZ_SECONDS:-60}

echo "test.sh installs from Debian's archive, where missing: the build's packages" \
  "(g++, Meson, Ninja, GLib's headers, GoogleTest, mandoc), strace, rsyslog, acl," \
  "valgrind, clang and its sanitizer runtime"
scripts/install-deps.sh strace rsyslog acl || { echo "summary: build failed"; exit 1; }
echo "== Building into build/, warnings as errors"
scripts/build.sh || { echo "summary: build failed"; exit 1; }

# Sanitizer reports end the run that raised them; GLib's slice allocator
# would hide leaks from both checkers.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export G_SLICE=always-malloc

status=0
logs=()
skipped_stages=()
stage() {  # NAME BUILD_DIR LOG MESON_TEST_ARGS...
  local name=$1 dir=$2 log=$3
  shift 3
  echo "== $name"
  rm -f "$dir/meson-logs/$log.json"
  logs+=("$dir/meson-logs/$log.json")
  meson test -C "$dir" --print-errorlogs --logbase "$log" "$@" || status=1
}
# A stage that this machine's tools cannot run counts as skipped, with why.
skip_stage() {  # NAME REASON
  echo "== $1: skipped: $2"
  skipped_stages+=("$1: $2")
}
# Whether COMPILER links the program SOURCE with FLAGS.
links_with() {  # SOURCE COMPILER FLAGS...
  local source=$1 compiler=$2 probe
  shift 2
  probe=$(mktemp -d)
  echo "$source" >"$probe/probe.cc"
  "$compiler" "$@" -o "$probe/probe" "$probe/probe.cc" 2>/dev/null
  local linked=$?
  rm -rf "$probe"
  return $linked
}

stage "tests" build tests --no-suite valgrind

if scripts/install-deps.sh valgrind && meson configure build -Dmemcheck=true; then
  stage "tests under valgrind memcheck" build memcheck --suite valgrind
else
  skip_stage "tests under valgrind memcheck" "valgrind cannot be installed"
fi

if ! links_with 'int main() { return 0; }' c++ -fsanitize=address,undefined; then
  skip_stage "tests in the ASan+UBSan build" "c++ cannot link -fsanitize=address,undefined"
else
  echo "== Building the ASan+UBSan build into build-asan/"
  { [ -f build-asan/build.ninja ] ||
    meson setup build-asan -Dwerror=true -Db_sanitize=address,undefined >/dev/null; } &&
    meson compile -C build-asan >/dev/null || { echo "ASan build failed"; status=1; }
  stage "tests in the ASan+UBSan build" build-asan asan
fi

fuzz_target='extern "C" int LLVMFuzzerTestOneInput(const char *, unsigned long) { return 0; }'
if ! scripts/install-clang-runtime.sh ||
  ! links_with "$fuzz_target" clang++ -fsanitize=fuzzer,address,undefined; then
  skip_stage "fuzzing" "clang cannot link -fsanitize=fuzzer here"
else
  echo "== Building the libFuzzer target into build-fuzz/"
  scripts/build-fuzz.sh && meson configure build-fuzz -Dfuzz_seconds="$fuzz_seconds" ||
    { echo "fuzz build failed"; status=1; }
  stage "fuzzing for ${fuzz_seconds}s" build-fuzz fuzz --suite fuzz
fi

[ ${#skipped_stages[@]} -eq 0 ] || printf 'skipped stage: %s\n' "${skipped_stages[@]}"
# The machine's root is never refused the sandbox, so there a sandboxed
# group that skips is a fault, and named.
require=()
if [ "$(id -u)" -eq 0 ] && grep -Eq '^ *0 +0 +4294967295$' /proc/self/uid_map; then
  require=(--require-root-groups)
fi
# The kernel refuses a chrooted process a user namespace, which a unit case
# wants as root and the sandbox as an ordinary user: the skips say so. Its
# EPERM is a chroot's where no seccomp filter and no sysctl of Debian's
# kernel refuses it.
why_no_user_namespace=
if command -v unshare >/dev/null && ! refusal=$(unshare --user true 2>&1); then
  where="here (unshare --user: ${refusal##*: })"
  case $refusal in
    *"Operation not permitted")
      grep -q '^Seccomp:[[:space:]]*0$' /proc/self/status &&
        { [ "$(id -u)" -eq 0 ] ||
          [ "$(cat /proc/sys/kernel/unprivileged_userns_clone 2>/dev/null)" != 0 ]; } &&
        where="in a chroot" ;;
  esac
  why_no_user_namespace="the kernel refuses a user namespace $where: run the suite in a root entered with scripts/in-root.sh (pivot_root) instead, or as root on the machine"
fi
# One closing line, counted from meson's own records of the runs.
python3 scripts/summary.py --skipped "${#skipped_stages[@]}" "${require[@]}" \
  ${why_no_user_namespace:+--no-user-namespace "$why_no_user_namespace"} \
  "${logs[@]}" || status=1
exit $status
