#!/bin/bash
# scripts/boot-test.sh: boots a fresh root of this root's own Debian release
# with systemd as its PID 1 (systemd-nspawn --boot), so that the journal
# serves /dev/log as on a real machine, and runs tests/booted.sh there from a
# clean clone of this repository's HEAD: the package built as the README
# says, with its tests as root, then installed and its units run under the
# real systemd. For one of the project's own roots (scripts/releases.sh
# boot:RELEASE): it installs what it needs and, in a mount and cgroup
# namespace of its own, mounts a fresh cgroup2 file system, so that
# whatever the host has at /sys/fs/cgroup is never written. The container
# shares the root's network, for apt.
# Before anything runs through nsenter, a token read back proves that it
# lands in the container; where it does not (a root entered by chroot), the
# script stops with the reason.
# With --upgrade, the package is instead installed and enabled, and then the
# container is upgraded to each later Debian release in turn (apt
# full-upgrade, then a reboot), and tests/upgraded.sh checks the service
# there. With --run COMMAND, COMMAND runs in the clone instead (a benchmark),
# and its exit status is the script's.
# Ends in one line "booted: N passed, N failed".
set -u
upgrade=
run=
[ "${1-}" != --upgrade ] || upgrade=yes
[ "${1-}" != --run ] || run=${2:?usage: boot-test.sh --run COMMAND}
# The releases, in the order in which a machine is upgraded.
upgrades='bullseye
bookworm
trixie'
# Every mount below is this script's own: it runs in a mount namespace that
# it made, told by the namespace it was started in.
if [ "${BOOT_TEST_OUTER_MNT-}" = "" ] || [ "$BOOT_TEST_OUTER_MNT" = "$(readlink /proc/self/ns/mnt)" ]; then
  BOOT_TEST_OUTER_MNT=$(readlink /proc/self/ns/mnt) exec unshare --mount --cgroup --propagation private bash "$0" "$@"
fi
cd "$(dirname "$0")/.."
release=$(. /etc/os-release; echo "${VERSION_CODENAME:-sid}")

export DEBIAN_FRONTEND=noninteractive
{ apt-get update -qq &&
  apt-get install -y -qq --no-install-recommends systemd-container mmdebstrap git >/dev/null; } ||
  { echo "booted: 0 passed, 1 failed"; exit 1; }
work=$(mktemp -d /var/tmp/sync-tavrel-conf-boot.XXXXXX)
machine=sync-tavrel-conf-$$
container=$work/root
nspawn=
leader=
group=
cleanup() {
  # Killing systemd-nspawn can leave its container running, so its PID 1 goes first.
  if [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null; then
    kill -s RTMIN+4 "$leader"
    for _ in $(seq 1 100); do
      kill -0 "$leader" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$leader" 2>/dev/null
  fi
  [ -z "$nspawn" ] || kill -KILL "$nspawn" 2>/dev/null
  wait 2>/dev/null
  # The cgroup goes once its processes have, with the ones that systemd-nspawn
  # and the container made below it, deepest first; this script moves out first.
  if [ -n "$group" ] && is_cgroup2 "${group%/*}" && is_cgroup2 "$group"; then
    echo $$ >"${group%/*}/cgroup.procs"
    find "$group" -depth -type d -exec rmdir {} + 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# is_cgroup2 DIR: DIR lies on a cgroup2 file system, the only kind that this
# script makes a folder or writes cgroup.procs in.
is_cgroup2() {
  [ "$(stat -fc %T "$1" 2>/dev/null)" = cgroup2fs ]
}

# The container's PID 1, seen from here: the child of systemd-nspawn that
# runs systemd, with the container's folder as its root. Nothing is ever
# entered but that process.
container_leader() {
  local status pid root
  root=$(stat -c %d:%i "$container/")
  for status in $(grep -lx "PPid:[[:space:]]*$nspawn" /proc/[0-9]*/status 2>/dev/null); do
    pid=${status#/proc/}
    pid=${pid%/status}
    grep -qx "Name:[[:space:]]*systemd" "$status" 2>/dev/null &&
      [ "$(stat -L -c %d:%i "/proc/$pid/root/" 2>/dev/null)" = "$root" ] &&
      { echo "$pid"; return 0; }
  done
  return 1
}

scripts/make-root.sh "$release" "$container" systemd systemd-sysv >"$work/make-root.log" 2>&1 &&
  git clone -q . "$container/root/sync-tavrel-conf" ||
  { tail -n 20 "$work/make-root.log"; echo "booted: 0 passed, 1 failed"; exit 1; }

# systemd in the container needs a cgroup tree of its own: one below this
# process's, on a fresh cgroup2 file system mounted over whatever was at
# /sys/fs/cgroup (a host's cgroup-v1 tmpfs, say), which only this mount
# namespace sees, and rooted at this process's cgroup by its namespace.
if ! mount -t cgroup2 cgroup2 /sys/fs/cgroup || ! is_cgroup2 /sys/fs/cgroup; then
  echo "# no cgroup2 file system at /sys/fs/cgroup: $(stat -fc %T /sys/fs/cgroup 2>&1)"
  echo "booted: 0 passed, 1 failed"
  exit 1
fi
group=/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)
group=${group%/}/$machine
is_cgroup2 "${group%/*}" && mkdir "$group" && is_cgroup2 "$group" && echo $$ >"$group/cgroup.procs" ||
  { echo "no cgroup for the container"; echo "booted: 0 passed, 1 failed"; exit 1; }

# boot: boots the container, waits for its systemd to finish booting, and
# sets leader and state; prints why and fails where it did not come up.
boot() {
  # Only the container's root holds this token, so reading it back proves
  # where nsenter lands.
  local token seen
  token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$token" >"$container/root/.boot-test-token" || return 1
  # No machined on a host whose PID 1 is not systemd: not registered, and in
  # this process's own cgroup. The tests' FUSE file systems need the device.
  systemd-nspawn --quiet --boot --directory="$container" --machine="$machine" \
    --register=no --keep-unit ${fuse:+--bind=/dev/fuse} >>"$work/console.log" 2>&1 </dev/null &
  nspawn=$!
  leader=
  for _ in $(seq 1 300); do
    leader=$(container_leader) && break
    sleep 0.1
  done
  if [ -z "$leader" ]; then
    echo "# systemd-nspawn started no container:"
    tail -n 30 "$work/console.log" | sed 's/^/# /'
    return 1
  fi
  # nsenter takes the namespace's root, which is the machine's, not the container's, under chroot.
  seen=$(timeout 60 nsenter --target "$leader" --all cat /root/.boot-test-token 2>&1)
  if [ "$seen" != "$token" ]; then
    echo "# nsenter into the container's PID 1 ($leader) does not reach the container's root,"
    echo "# so nothing runs there: this root is likely entered by chroot, not pivot_root"
    echo "# (scripts/in-root.sh enters one right). It read:"
    printf '%s\n' "$seen" | head -n 5 | sed 's/^/#   /'
    return 1
  fi
  rm -f "$container/root/.boot-test-token"
  # Until the container's systemd listens, systemctl cannot ask it; then it
  # waits for the boot to end.
  for _ in $(seq 1 240); do
    state=$(timeout 120 nsenter --target "$leader" --all systemctl is-system-running --wait 2>&1)
    case $state in
      "Failed to connect"*) sleep 0.5 ;;
      *) break ;;
    esac
  done
  echo "container $machine, $(in_container sh -c '. /etc/os-release; echo "$VERSION_CODENAME"')," \
    "systemd $(in_container systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p'): $state"
  case $state in
    running) ;;
    # Booted, though some unit of the container's own failed.
    degraded) in_container systemctl --failed --no-pager 2>&1 | sed 's/^/# /' ;;
    *)
      echo "# the container did not come up:"
      tail -n 30 "$work/console.log" | sed 's/^/# /'
      in_container systemctl --failed --no-pager 2>&1 | sed 's/^/# /'
      ;;
  esac
}
in_container() {
  nsenter --target "$leader" --all env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 "$@"
}
# power_off: SIGRTMIN+4 asks systemd to power off, as "systemctl poweroff"
# would; systemd-nspawn then ends.
power_off() {
  kill -s RTMIN+4 "$leader" 2>/dev/null
  for _ in $(seq 1 600); do
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$nspawn" 2>/dev/null && echo "# the container did not power off"
  wait "$nspawn"
  nspawn=
}

fuse=
[ ! -c /dev/fuse ] || fuse=yes
boot || { echo "booted: 0 passed, 1 failed"; exit 1; }
states=$state
if [ -n "$upgrade" ]; then
  # Each later release in turn, as an administrator upgrades: the sources
  # name the next release, apt full-upgrade, then a reboot.
  in_container /bin/sh -c 'cd /root/sync-tavrel-conf && tests/upgraded.sh install' 2>&1 |
    tee "$work/booted.log"
  from=$release
  for next in $(sed -n "/^$release\$/,\$p" <<<"$upgrades" | tail -n +2); do
    echo "# upgrading from $from to $next"
    if ! in_container /bin/sh -c "sed -i 's/\\b$from\\b/$next/g' /etc/apt/sources.list &&
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get full-upgrade -y -qq \
          -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold" \
        >"$work/upgrade-$next.log" 2>&1; then
      tail -n 30 "$work/upgrade-$next.log" | sed 's/^/# /'
      echo "not ok - apt full-upgrade from $from to $next" | tee -a "$work/booted.log"
      break
    fi
    power_off
    boot || { echo "not ok - the reboot into $next" | tee -a "$work/booted.log"; break; }
    states+=" $state"
    in_container /bin/sh -c 'cd /root/sync-tavrel-conf && tests/upgraded.sh upgraded' 2>&1 |
      tee -a "$work/booted.log"
    from=$next
  done
  if [ "$from" = "$(tail -n 1 <<<"$upgrades")" ]; then
    in_container /bin/sh -c 'cd /root/sync-tavrel-conf && tests/upgraded.sh afresh' 2>&1 |
      tee -a "$work/booted.log"
  else
    echo "not ok - upgraded from $release only as far as $from" | tee -a "$work/booted.log"
  fi
elif [ -n "$run" ]; then
  in_container /bin/sh -c "cd /root/sync-tavrel-conf && $run"
  status=$?
  power_off
  exit "$status"
else
  in_container /bin/sh -c 'cd /root/sync-tavrel-conf && tests/booted.sh' 2>&1 |
    tee "$work/booted.log"
fi
# What the container had, for scripts/releases.sh's report.
echo "versions: systemd $(in_container dpkg-query -W -f='${Version}' systemd)," \
  "GLib $(in_container dpkg-query -W -f='${Version}' libglib2.0-dev 2>/dev/null)," \
  "g++ $(in_container g++ -dumpfullversion 2>/dev/null)"
[ -z "$leader" ] || power_off

passed=$(grep -c '^ok ' "$work/booted.log")
failed=$(grep -c '^not ok ' "$work/booted.log")
for state in $states; do
  case $state in running | degraded) ;; *) failed=$((failed + 1)) ;; esac
done
grep -q '^1\.\.[0-9]' "$work/booted.log" || failed=$((failed + 1))
echo "booted: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
