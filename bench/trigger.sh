#!/bin/bash
# bench/trigger.sh [RUNS]: the CPU time that the service's helpers add to a
# run of the tool: a run through the service's run helper, which relays the
# tool's messages, beside the tool alone, and the watcher's work for one
# change of the configuration (a new watch of its every step, and a mark).
# systemd's own start of the unit (its sandbox) is not counted. A benchmark,
# not a test: it prints figures and judges nothing.
#
# It runs in a private mount namespace, with a private /run and /dev in which
# /dev/log leads where the service's sandbox leads it, and the input standing
# in for /etc/tavrel-service/tavrels.conf; the host's /etc, /dev and /run are
# not written.
set -eu
self=$(readlink -f "$0")
cd "$(dirname "$self")/.."
runs=${1:-200}

if [ -z "${BENCH_IN_NAMESPACE-}" ]; then
  scripts/build.sh python3
  exec unshare -m --propagation private env BENCH_IN_NAMESPACE=1 "$self" "$@"
fi

work=$(mktemp -d /var/tmp/sync-tavrel-conf-trigger.XXXXXX)
trap 'umount -l /etc /dev /run "$work" 2>/dev/null; rm -rf "$work"' EXIT
mount -t tmpfs bench "$work"
mkdir "$work/etc-upper" "$work/etc-work" "$work/dev-upper" "$work/dev-work" "$work/out"
mount -t overlay overlay \
  -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
mkdir -p /etc/tavrel-service
cp examples/tavrels.conf /etc/tavrel-service/tavrels.conf
mount -t overlay overlay \
  -o "lowerdir=/dev,upperdir=$work/dev-upper,workdir=$work/dev-work" /dev
rm -f /dev/log
ln -s /run/systemd/journal/dev-log /dev/log
mount -t tmpfs run /run
mkdir -p /run/systemd/journal /run/journal /run/sync-tavrel-conf
# The run helper starts the tool where the build installs it.
tool_path=$(sed -n 's/^ExecStart=\(.*\)\/libexec\/.*/\1/p' build/sync-tavrel-conf.service)/sbin
mount -t tmpfs tool "$tool_path"
touch "$tool_path/sync-tavrel-conf"
mount --bind build/sync-tavrel-conf "$tool_path/sync-tavrel-conf"

exec /usr/bin/python3 - "$runs" "$work/out/tavrels.conf" <<'PY'
import os, resource, socket, subprocess, sys, time

runs, out = int(sys.argv[1]), sys.argv[2]
# The journal's socket, as the unit binds it: here, one that takes and drops.
journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
journal.bind("/run/journal/dev-log")

def cpu_ms(command, times):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(times):
        subprocess.run(command, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return 1000 * ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) / times

tool = cpu_ms(["build/sync-tavrel-conf", out], runs)
run = cpu_ms(["build/run", out], runs)
print(f"CPU of one run: the tool {tool:.2f} ms, through the run helper {run:.2f} ms "
      f"({run / tool:.2f} times the tool's)")

# The watcher: changes made one by one, each waited for until it is marked.
mark = "/run/sync-tavrel-conf/changed"
watcher = subprocess.Popen(["build/watch"])
while not os.path.exists(mark):
    time.sleep(0.001)
start = int(open(f"/proc/{watcher.pid}/schedstat").read().split()[0])
changes = max(runs // 10, 5)
for n in range(changes):
    os.unlink(mark)
    with open("/etc/tavrel-service/tavrels.conf", "w") as f:
        f.write(f"[g]\nk={n}\n")
    while not os.path.exists(mark):
        time.sleep(0.001)
end = int(open(f"/proc/{watcher.pid}/schedstat").read().split()[0])
watcher.kill()
# schedstat's first figure: the nanoseconds that the process ran.
spent = (end - start) / 1e6 / changes
print(f"CPU of the watcher for one change: {spent:.2f} ms, over {changes} changes a second apart")
print(f"a trigger, helpers and tool: {run + spent:.2f} ms, {(run + spent) / tool:.2f} times a run of the tool")
PY
