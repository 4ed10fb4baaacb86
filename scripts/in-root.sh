#!/bin/sh
# scripts/in-root.sh DIR COMMAND...: runs COMMAND as root inside the Debian
# root in DIR (made by make-root.sh), in a private mount namespace. There DIR
# is a mount point of its own and becomes / by pivot_root, as on a real
# machine, with its own proc, sysfs, tmpfs /tmp and a /dev of a few bound
# device nodes, so nothing inside can write the host's /etc or /dev.
# Downloaded packages are kept in ROOT_ARCHIVES (default: one folder per
# release under ROOTS_CACHE), so that a later root need not fetch them
# again; two roots that run at once need folders of their own, as apt locks
# the folder.
set -eu
dir=$(readlink -f "${1:?usage: in-root.sh DIR COMMAND...}")
shift
[ $# -gt 0 ] || { echo "usage: in-root.sh DIR COMMAND..." >&2; exit 2; }
release=$(. "$dir/etc/os-release"; echo "${VERSION_CODENAME:-sid}")
archives=${ROOT_ARCHIVES:-${ROOTS_CACHE:-/var/cache/sync-tavrel-conf}/archives-$release}
mkdir -p "$archives/partial"

if [ -z "${IN_ROOT_NAMESPACE-}" ]; then
  IN_ROOT_NAMESPACE=1 exec unshare -m --propagation private "$0" "$dir" "$@"
fi

mount --bind "$dir" "$dir"
mount -t proc proc "$dir/proc"
mount -t sysfs sysfs "$dir/sys"
mount -t tmpfs -o mode=1777 tmpfs "$dir/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$dir/dev"
for node in null zero full random urandom tty; do
  touch "$dir/dev/$node"
  mount --bind "/dev/$node" "$dir/dev/$node"
done
# And FUSE where the host has it, for the tests' own FUSE file systems: a
# node of its own rather than a bind, as the tests' sandbox lays an overlay
# over /dev, which sees the file under a bind and not the device.
if [ -c /dev/fuse ]; then
  # shellcheck disable=SC2046
  mknod -m "$(stat -c %a /dev/fuse)" "$dir/dev/fuse" c $(stat -c '0x%t 0x%T' /dev/fuse)
fi
mkdir "$dir/dev/pts" "$dir/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$dir/dev/pts"
ln -s pts/ptmx "$dir/dev/ptmx"
mount -t tmpfs -o mode=1777 tmpfs "$dir/dev/shm"
ln -s /proc/self/fd "$dir/dev/fd"
ln -s /proc/self/fd/0 "$dir/dev/stdin"
ln -s /proc/self/fd/1 "$dir/dev/stdout"
ln -s /proc/self/fd/2 "$dir/dev/stderr"
mount --bind "$archives" "$dir/var/cache/apt/archives"

# pivot_root rather than chroot: the kernel refuses a new user namespace to
# a chrooted process, and an ordinary user's tests in the root need one. The
# old root is detached from inside, with the root's own umount.
old=tmp/.in-root-old
mkdir "$dir/$old"
cd "$dir"
pivot_root . "$old"
exec /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 ${CI+CI="$CI"} /bin/sh -c \
  'umount -l "/$0" && rmdir "/$0" && cd / && exec "$@"' "$old" "$@"
