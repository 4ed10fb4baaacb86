#!/bin/bash
# The package through a release upgrade, on a booted Debian system: run as
# root by scripts/boot-test.sh --upgrade in a container whose PID 1 is
# systemd. "install" builds the package as the README says (without its
# tests, which the other roots run), installs it and enables the path unit;
# "upgraded", after each apt full-upgrade to the next release and a reboot,
# checks that the folder, the group and the units are as the package made
# them and that the next edit is followed; "afresh", on the last, purges it
# and installs the first release's build again.
set -u
cd "$(dirname "$0")/.."
. tests/libtest.sh

LOGS=/var/tmp/upgraded . tests/libbooted.sh
release=$(. /etc/os-release; echo "${VERSION_CODENAME:-sid}")

# follows VALUE: an edit to k=VALUE is in the output within 10 s.
follows() {
  printf '[g]\nk=%s\n' "$1" >"$conf"
  local _
  for _ in $(seq 1 200); do
    grep -qx "k=$1" "$out" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "on $release, the output holds $(grep k= "$out" 2>/dev/null) and not k=$1"
}

test_install_and_enable() {
  quietly apt-get.log apt-get update
  quietly build-dep.log apt-get build-dep -y -Pnocheck ./
  DEB_BUILD_OPTIONS=nocheck quietly build.log dpkg-buildpackage -us -uc -b -Pnocheck
  quietly install.log apt-get install -y ../sync-tavrel-conf_*_"$(dpkg --print-architecture)".deb
  mkdir -p "${conf%/*}"
  quietly enable.log systemctl enable --now sync-tavrel-conf.path
  follows "$release"
}

test_folder_group_and_units_stay() {
  getent group tavrel >/dev/null || fail "no group tavrel on $release"
  assert_eq "2710 root:tavrel" "$(stat -c '%a %U:%G' "$folder")" "the folder on $release"
  assert_eq enabled "$(systemctl is-enabled sync-tavrel-conf.path)" "the path unit on $release"
  local unit
  for unit in sync-tavrel-conf.path sync-tavrel-conf-watch.service; do
    assert_eq active "$(systemctl is-active "$unit")" "$unit on $release"
  done
  assert_eq "700 root:root" "$(stat -c '%a %U:%G' /run/sync-tavrel-conf)" "the runtime folder on $release"
  follows "$release"
  ! systemctl is-failed -q sync-tavrel-conf.service || fail "the service failed on $release"
}

# The .deb built on the first release, installed afresh on this later one,
# as a fleet that builds once installs it.
test_first_build_installs_afresh() {
  quietly purge.log apt-get purge -y sync-tavrel-conf
  [ ! -e "$folder" ] || fail "the folder is still there after purge"
  quietly install-again.log apt-get install -y ../sync-tavrel-conf_*_"$(dpkg --print-architecture)".deb
  assert_eq "2710 root:tavrel" "$(stat -c '%a %U:%G' "$folder")" "the folder of a fresh install on $release"
  quietly enable-again.log systemctl enable --now sync-tavrel-conf.path
  follows "afresh-$release"
}

case ${1-} in
  install) run_test "installed and enabled on $release" test_install_and_enable ;;
  upgraded) run_test "after the upgrade to $release and a reboot" test_folder_group_and_units_stay ;;
  afresh) run_test "the first release's build installed afresh on $release" test_first_build_installs_afresh ;;
  *) echo "usage: upgraded.sh install|upgraded|afresh" >&2; exit 2 ;;
esac
finish_tests
