#!/bin/bash
# scripts/boot-test.sh: boots a fresh root of this root's own Debian release
# with systemd as its PID 1 (systemd-nspawn --boot), so that the journal
# serves /dev/log as on a real machine, and runs tests/booted.sh there from a
# clean clone of this repository's HEAD: the package built as the README
# says, with its tests as root, then installed and its units run under the
# real systemd. For one of the project's own roots (scripts/releases.sh
# boot:RELEASE): it installs what it needs and mounts a cgroup2 file system
# in its mount namespace. The container shares the root's network, for apt.
# Before anything runs through nsenter, a token read back proves that it
# lands in the container; where it does not (a root entered by chroot), the
# script stops with the reason.
# Ends in one line "booted: N passed, N failed".
set -u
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
  # The cgroup goes once its processes have; this script moves out first.
  if [ -n "$group" ]; then
    echo $$ >"${group%/*}/cgroup.procs"
    rmdir "$group" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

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

# Only the container's root holds this token, so reading it back proves where nsenter lands.
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$token" >"$container/root/.boot-test-token" ||
  { echo "booted: 0 passed, 1 failed"; exit 1; }

# systemd in the container needs a cgroup tree of its own: one below this
# process's, on a cgroup2 file system that only this namespace sees.
mountpoint -q /sys/fs/cgroup || mount -t cgroup2 cgroup2 /sys/fs/cgroup
group=/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)
group=${group%/}/$machine
mkdir "$group" && echo $$ >"$group/cgroup.procs" ||
  { echo "no cgroup for the container"; echo "booted: 0 passed, 1 failed"; exit 1; }

# No machined on a host whose PID 1 is not systemd: not registered, and in
# this process's own cgroup.
systemd-nspawn --quiet --boot --directory="$container" --machine="$machine" \
  --register=no --keep-unit >"$work/console.log" 2>&1 </dev/null &
nspawn=$!
for _ in $(seq 1 300); do
  leader=$(container_leader) && break
  sleep 0.1
done
if [ -z "$leader" ]; then
  echo "# systemd-nspawn started no container:"
  tail -n 30 "$work/console.log" | sed 's/^/# /'
  echo "booted: 0 passed, 1 failed"
  exit 1
fi
# nsenter takes the namespace's root, which is the machine's, not the container's, under chroot.
seen=$(timeout 60 nsenter --target "$leader" --all cat /root/.boot-test-token 2>&1)
if [ "$seen" != "$token" ]; then
  echo "# nsenter into the container's PID 1 ($leader) does not reach the container's root,"
  echo "# so nothing runs there: this root is likely entered by chroot, not pivot_root"
  echo "# (scripts/in-root.sh enters one right). It read:"
  printf '%s\n' "$seen" | head -n 5 | sed 's/^/#   /'
  echo "booted: 0 passed, 1 failed"
  exit 1
fi
rm -f "$container/root/.boot-test-token"
in_container() {
  nsenter --target "$leader" --all env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 "$@"
}
# Until the container's systemd listens, systemctl cannot ask it; then it
# waits for the boot to end.
for _ in $(seq 1 240); do
  state=$(timeout 120 nsenter --target "$leader" --all systemctl is-system-running --wait 2>&1)
  case $state in
    "Failed to connect"*) sleep 0.5 ;;
    *) break ;;
  esac
done
echo "container $machine, systemd $(in_container systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p'): $state"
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

in_container /bin/sh -c 'cd /root/sync-tavrel-conf && tests/booted.sh' 2>&1 |
  tee "$work/booted.log"
# What the container had, for scripts/releases.sh's report.
echo "versions: systemd $(in_container dpkg-query -W -f='${Version}' systemd)," \
  "GLib $(in_container dpkg-query -W -f='${Version}' libglib2.0-dev 2>/dev/null)," \
  "g++ $(in_container g++ -dumpfullversion 2>/dev/null)"

# SIGRTMIN+4 asks systemd to power off, as "systemctl poweroff" would.
kill -s RTMIN+4 "$leader" 2>/dev/null
for _ in $(seq 1 600); do
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$nspawn" 2>/dev/null && echo "# the container did not power off"
wait "$nspawn"
nspawn=

passed=$(grep -c '^ok ' "$work/booted.log")
failed=$(grep -c '^not ok ' "$work/booted.log")
case $state in running | degraded) ;; *) failed=$((failed + 1)) ;; esac
grep -q '^1\.\.[0-9]' "$work/booted.log" || failed=$((failed + 1))
echo "booted: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
