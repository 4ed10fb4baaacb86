#!/bin/bash
# scripts/package.sh [ARCH]: builds the Debian package from a copy of this
# tree as the README says (apt-get build-dep ./, then dpkg-buildpackage), and
# checks it: lintian shows no error or warning, the binary passes the ELF
# hardening check with no redefined _FORTIFY_SOURCE in the build, no
# compile line gives an option twice, a plain meson setup still asks for
# every hardening flag, the package holds only its own files,
# a second build, from another folder and without its tests, gives
# byte-identical .deb files, a
# build by an unprivileged user passes its tests with e2e and modes run in
# user namespaces (where the kernel gives them), and the package installs,
# its systemd units verify cleanly, and it passes its DEP-8 test under
# autopkgtest. As the machine's root, both builds fail, naming it, when a
# sandboxed test group does not run and pass. With ARCH other than this
# machine's (arm64, say), it cross-builds instead (-Pcross,nocheck), lints
# and checks the ELF file.
# Installs what it needs, and adds ARCH to dpkg's architectures: for a Debian
# root of its own (scripts/releases.sh runs it in one). Ends in one line
# "package: N passed, N failed"; the packages stay in the folder it names.
#
# scripts/package.sh --older-build DEB: after a run here, checks DEB, this
# package as built on an older release, on this one: its lintian shows no
# error or warning; with the package and the group tavrel gone, installing
# DEB where no systemd runs makes the group and both folders with their
# modes; its purge removes them, and neither warns; and this release's
# build upgrades it. Ends in "older-build: N passed, N failed".
set -u
cd "$(dirname "$0")/.."
src=$PWD
older=
if [ "${1-}" = --older-build ]; then
  older=$(readlink -f "${2:?usage: package.sh --older-build DEB}")
  shift 2
fi
build_arch=$(dpkg --print-architecture)
arch=${1:-$build_arch}
out=$(mktemp -d /var/tmp/sync-tavrel-conf-package.XXXXXX)
export DEBIAN_FRONTEND=noninteractive

passed=0 failed=0
# step NAME COMMAND...: one checked step; its output goes to $out/NAME.log.
step() {
  local name=$1
  shift
  if ("$@") >"$out/$name.log" 2>&1; then
    passed=$((passed + 1))
    echo "ok - $name"
  else
    failed=$((failed + 1))
    echo "not ok - $name"
    sed 's/^/# /' "$out/$name.log" | tail -n 40
  fi
}

# A copy of the tree without anything that builds leave in it.
copy_tree() {  # DIR
  mkdir -p "$1"
  tar -C "$src" --exclude='./build*' --exclude='./obj-*' --exclude=./.git \
    --exclude=./debian/.debhelper -cf - . | tar -C "$1" -xf -
}

cross=()
if [ "$arch" != "$build_arch" ]; then
  cross=(--host-arch "$arch" -Pcross,nocheck)
  # The nocheck profile means no tests; debhelper wants the option too.
  export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS-}"
fi

install_build_deps() {
  scripts/install-deps.sh dpkg-dev lintian autopkgtest &&
    if [ ${#cross[@]} -gt 0 ]; then
      { dpkg --print-foreign-architectures | grep -qx "$arch" ||
        dpkg --add-architecture "$arch"; } &&
        apt-get update -qq &&
        apt-get install -y -qq "crossbuild-essential-$arch" &&
        apt-get build-dep -y -qq -a "$arch" -Pcross,nocheck ./
    else
      apt-get build-dep -y -qq ./
    fi
}

# check_tests LABEL [summary.py option...]: meson's record of this build's
# dh_auto_test, each line as "LABEL: ..."; fails, naming them, when a
# required test did not run and pass. Nothing to check without tests.
check_tests() {
  local label=$1
  shift
  if grep -qw nocheck <<<"${DEB_BUILD_OPTIONS-}"; then
    echo "$label: no tests (nocheck)"
    return 0
  fi
  python3 "$src/scripts/summary.py" "$@" obj-*/meson-logs/testlog.json 2>&1 |
    sed "s/^/$label: /"
  return "${PIPESTATUS[0]}"
}

# The machine's root is never refused the sandbox, so there every sandboxed
# group of dh_auto_test must run and pass.
root_groups=()
if [ "$(id -u)" -eq 0 ] && grep -Eq '^ *0 +0 +4294967295$' /proc/self/uid_map; then
  root_groups=(--require-root-groups)
fi
build() {  # DIR
  copy_tree "$1" && cd "$1" || return 1
  local status=0
  dpkg-buildpackage -us -uc -b "${cross[@]}" || status=1
  check_tests "as root" "${root_groups[@]}" || status=1
  return $status
}
# The same build without its tests, which the first build ran: what the
# package holds must not depend on them either.
build_without_tests() {  # DIR
  DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS-}" build "$1"
}

# The first build's package, or a failure when there is none: its version
# is the changelog's, and names this release by its number (base-files'
# major version), as debian/rules gives it.
version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' debian/changelog)
release=$(dpkg-query -W -f='${Version}' base-files | cut -d. -f1)
deb=$out/a/sync-tavrel-conf_${version}+deb${release}_$arch.deb
built() {
  [ -f "$deb" ] || { echo "no package $deb"; return 1; }
}

# Debian 11's lintian holds that systemd reads no unit in
# /usr/lib/systemd/system, where its systemd 247 does read them, as every
# later release's; later lintians have dropped the tag, and an override of
# it is an error to them (alien-tag). So it is left out where it is known.
run_lintian() {  # FILE...
  local outside_lib=systemd-service-file-outside-lib args=(--display-info)
  if [ -n "$(find /usr/share/lintian/tags -name "$outside_lib.tag" 2>/dev/null)" ]; then
    args+=(--suppress-tags "$outside_lib")
  fi
  lintian "${args[@]}" "$@"
}

# The binary packages of the first build, and the source package, which a
# binary-only .changes leaves out.
lint() {
  local changes=$out/a/sync-tavrel-conf_${version}_$arch.changes
  [ -f "$changes" ] || { echo "no $changes"; return 1; }
  copy_tree "$out/source/sync-tavrel-conf" &&
    (cd "$out/source" && dpkg-source -b sync-tavrel-conf) || return 1
  run_lintian "$changes" "$out"/source/*.dsc | tee "$out/lintian.txt"
  # A release older than the package's Standards-Version does not know it.
  ! grep -E '^[EW]: ' "$out/lintian.txt" | grep -v ' newer-standards-version '
}

elf_check() {
  built && ! grep -E '_FORTIFY_SOURCE.* redefined' "$out/build-a.log" &&
    dpkg-deb -x "$deb" "$out/root" &&
    sh tests/elf-hardening.sh "$out/root/usr/sbin/sync-tavrel-conf"
}

# The compile lines of the tool's own sources in the first build: no option
# given twice (the project's flags beside dpkg-buildflags' own).
compile_flags() {
  local lines line repeated status=0
  lines=$(grep -E ' -c [^ ]*src/[a-z_]+\.cc$' "$out/build-a.log") ||
    { echo "no compile line in the build log"; return 1; }
  # Meson folds a define given twice into one, so the setup must have found
  # dpkg-buildflags' _FORTIFY_SOURCE and added none of its own.
  grep -E 'Fetching value of define "_FORTIFY_SOURCE" : [0-9]' "$out/build-a.log" ||
    { echo "the build did not see the environment's _FORTIFY_SOURCE"; status=1; }
  while IFS= read -r line; do
    repeated=$(printf '%s\n' $line | grep -- '^-' | sort | uniq -d | xargs)
    if [ -n "$repeated" ]; then
      echo "given twice: $repeated in: $line"
      status=1
    fi
  done <<<"$lines"
  echo "$(wc -l <<<"$lines") compile lines; one of them:"
  head -n 1 <<<"$lines"
  return $status
}

# A plain "meson setup", outside dpkg, still asks for every hardening flag,
# and its log shows that the compiler takes the format flags.
plain_setup() {
  copy_tree "$out/plain/src" && cd "$out/plain/src" &&
    env -u CPPFLAGS -u CXXFLAGS -u LDFLAGS meson setup "$out/plain/build" -Dtests=false ||
    return 1
  grep -qF 'supports arguments -Wformat=2 -Werror=format-security: YES' \
    "$out/plain/build/meson-logs/meson-log.txt" || return 1
  local line flag flags=(-Wformat=2 -Werror=format-security
    -fstack-protector-strong -fstack-clash-protection -D_FORTIFY_SOURCE=2)
  [ "$build_arch" != amd64 ] || flags+=(-fcf-protection)
  line=$(ninja -C "$out/plain/build" -t commands sync-tavrel-conf | grep -E ' -c [^ ]*src/main\.cc$')
  echo "$line"
  for flag in "${flags[@]}"; do
    [ "$(printf '%s\n' $line | grep -cxe "$flag")" -eq 1 ] ||
      { echo "not once on the line: $flag"; return 1; }
  done
}

# Only the tool, its manual page, its documentation and examples, the
# service's helpers, its units under /usr alone, what makes its group and
# folders, and its lintian overrides.
contents() {
  built || return 1
  dpkg-deb -c "$deb" | awk '{ print $6 }' |
    grep -vxE '\./(usr/((sbin|share|share/man|share/man/man8|share/doc|share/doc/sync-tavrel-conf)/)?)?' |
    grep -vxE '\./usr/sbin/sync-tavrel-conf|\./usr/share/man/man8/sync-tavrel-conf\.8\.gz' |
    grep -vxE '\./usr/(libexec/(sync-tavrel-conf/(watch|run)?)?)?' |
    grep -vxE '\./usr/(lib/(systemd/(system/(sync-tavrel-conf[a-z-]*\.(service|path|timer))?)?)?)?' |
    grep -vxE '\./usr/(lib/((sysusers|tmpfiles)\.d/(sync-tavrel-conf\.conf)?)?)?' |
    grep -vxE '\./usr/share/doc/sync-tavrel-conf/(README\.md(\.gz)?|changelog\.gz|copyright|examples/)' |
    grep -vxE '\./usr/share/doc/sync-tavrel-conf/examples/(tavrels|malformed)\.conf' |
    grep -vxE '\./usr/share/lintian/(overrides/(sync-tavrel-conf)?)?' |
    { ! grep .; }
}

reproducible() {
  local file
  built || return 1
  for file in "$out"/a/*.deb "$out"/a/*.ddeb; do
    [ -e "$file" ] || continue
    cmp "$file" "$out/b/elsewhere/${file##*/}" || return 1
    echo "identical: ${file##*/}"
  done
}

# dh_auto_test as a user, as Debian's build daemons run it. Where the
# kernel gives the user a user namespace, the sandboxed tests run in one and
# e2e and modes must pass; only what needs a second account skips.
builder=sync-tavrel-conf-builder
as_builder() {
  setpriv --reuid=$builder --regid=$builder --init-groups env HOME="$out/user" "$@"
}
build_unprivileged() {
  id -u $builder >/dev/null 2>&1 ||
    useradd --system --home-dir /nonexistent --shell /bin/false $builder
  chmod 0755 "$out" && copy_tree "$out/user/sync-tavrel-conf" &&
    chown -R $builder: "$out/user" &&
    cd "$out/user/sync-tavrel-conf" &&
    as_builder dpkg-buildpackage -us -uc -b || return 1
  local need=e2e,modes why
  if ! why=$(as_builder unshare --user --map-root-user --mount true 2>&1); then
    echo "no user namespace for an ordinary user here (${why:-refused}): the sandboxed tests skip"
    need=
  fi
  check_tests "as a user" ${need:+--require "$need"}
}

install_package() {
  built && apt-get install -y -qq "$deb"
}

# The installed units load cleanly where this release's systemd reads them:
# systemd-analyze verify has nothing to say.
verify_units() {
  built && scripts/install-deps.sh systemd man-db || return 1
  local units report
  units=$(dpkg -L sync-tavrel-conf | grep -E '/systemd/system/.*\.(service|path|timer)$')
  # systemd 247 wants a cgroup of its own even to verify: one on a cgroup2
  # file system that only a namespace of this check's sees.
  report=$(unshare -m sh -c 'mountpoint -q /sys/fs/cgroup ||
    mount -t cgroup2 cgroup2 /sys/fs/cgroup; exec systemd-analyze verify "$@"' \
    verify $units 2>&1)
  local status=$?
  printf '%s\n' "$report"
  [ $status -eq 0 ] && [ -z "$report" ]
}

dep8() {
  autopkgtest --no-built-binaries "$out/a/sync-tavrel-conf" -- null
}

# apt-get OPTION... PACKAGE...: apt-get's output, and a failure where apt,
# dpkg or the package's scripts warn.
apt_quiet() {
  local log status=0
  log=$(apt-get -y -q "$@" 2>&1) || status=$?
  printf '%s\n' "$log"
  [ $status -eq 0 ] && ! grep -E '^W: |^dpkg: warning|^sync-tavrel-conf: ' <<<"$log"
}

older_lint() {
  command -v lintian >/dev/null || scripts/install-deps.sh lintian || return 1
  run_lintian "$older_deb" | tee "$out/lintian.txt"
  ! grep -E '^[EW]: ' "$out/lintian.txt"
}

# The older build, as a machine that was never this package's gets it:
# where no systemd runs, as in an image build or a chroot.
older_install() {
  [ ! -d /run/systemd/system ] || { echo "systemd runs here"; return 1; }
  if dpkg-query -W -f='${db:Status-Abbrev}' sync-tavrel-conf 2>/dev/null | grep -q '^.[^n]'; then
    apt_quiet purge sync-tavrel-conf || return 1
  fi
  ! getent group tavrel >/dev/null || groupdel tavrel || return 1
  if [ -e /var/lib/tavrel-service ] || [ -e /run/sync-tavrel-conf ]; then
    echo "a folder is left from before"
    return 1
  fi
  apt_quiet install "$older_deb" || return 1
  getent group tavrel || { echo "no group tavrel"; return 1; }
  [ "$(stat -c '%a %U:%G' /var/lib/tavrel-service /run/sync-tavrel-conf 2>&1)" = "2710 root:tavrel
700 root:root" ] || { stat /var/lib/tavrel-service /run/sync-tavrel-conf; return 1; }
}

older_purge() {
  apt_quiet purge sync-tavrel-conf || return 1
  local left
  left=$(ls -d /var/lib/tavrel-service /run/sync-tavrel-conf /lib/systemd/system/sync-tavrel-conf* \
    /usr/lib/systemd/system/sync-tavrel-conf* 2>/dev/null)
  [ -z "$left" ] || { echo "left after purge: $left"; return 1; }
}

# This release's build takes the older one's place, as a release upgrade
# followed by this build's install would.
older_upgrade() {
  [ -f "$own" ] || { echo "no build of this release's"; return 1; }
  local from to log
  from=$(dpkg-deb -f "$older_deb" Version) to=$(dpkg-deb -f "$own" Version)
  dpkg --compare-versions "$from" lt "$to" || { echo "$from is not older than $to"; return 1; }
  apt_quiet install "$older_deb" && log=$(apt_quiet install "$own") || return 1
  printf '%s\n' "$log"
  grep -qF "($to) over ($from)" <<<"$log" || { echo "not an upgrade from $from to $to"; return 1; }
}

if [ -n "$older" ]; then
  chmod 0755 "$out" && cp "$older" "$out/" || exit 1
  older_deb=$out/${older##*/}
  own=$(ls -t /var/tmp/sync-tavrel-conf-package.*/a/"${deb##*/}" 2>/dev/null | head -n 1)
  step lintian-older older_lint
  step install-older older_install
  step purge-older older_purge
  step upgrade-older older_upgrade
  sed 's/^/# lintian: /' "$out/lintian.txt" 2>/dev/null
  echo "older-build: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
fi

step build-dependencies install_build_deps
step build-a build "$out/a/sync-tavrel-conf"
step lintian lint
step hardening elf_check
step compile-flags compile_flags
step contents contents
if [ ${#cross[@]} -eq 0 ]; then
  step plain-setup plain_setup
  step build-b build_without_tests "$out/b/elsewhere/sync-tavrel-conf"
  step reproducible reproducible
  step build-as-user build_unprivileged
  step install install_package
  step units verify_units
  step dep8 dep8
fi
# What the log of a passing run should still show: lintian's remaining
# informational tags, and whether the DEP-8 test ran or skipped.
sed 's/^/# lintian: /' "$out/lintian.txt" 2>/dev/null
for log in build-a build-b; do
  grep -h '^as root: summary' "$out/$log.log" 2>/dev/null | sed "s/^/# $log: /"
done
grep -E '^(as a user|no user namespace)' "$out/build-as-user.log" 2>/dev/null | sed 's/^/# /'
grep -h 'supports arguments -Wformat=2' "$out/plain-setup.log" 2>/dev/null | sed 's/^/# plain setup: /'
sed -n '/compile lines/,$p' "$out/compile-flags.log" 2>/dev/null | sed 's/^/# compile-flags: /'
grep -E '^installed +(PASS|SKIP|FAIL)' "$out/dep8.log" 2>/dev/null | tail -n 1 | sed 's/^/# autopkgtest: /'
echo "packages in $out/a"
echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
