#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

namespace {

bool fail(std::string *why, const std::string &what) {
  *why = what + ": " + std::strerror(errno);
  return false;
}

bool write_text(const char *path, const std::string &text, std::string *why) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(why, std::string("open ") + path);
  bool ok = write(fd, text.data(), text.size()) ==
            static_cast<ssize_t>(text.size());
  if (!ok)
    fail(why, std::string("write ") + path);
  close(fd);
  return ok;
}

// The first user namespace maps every uid onto itself; any other is one
// that a process made, in which root is not the host's root. Without a
// readable map, root is taken for the host's, whose overlays write nothing
// through.
bool in_initial_user_namespace() {
  gchar *map = nullptr;
  if (!g_file_get_contents("/proc/self/uid_map", &map, nullptr, nullptr))
    return true;
  unsigned long inside = 1, outside = 1, count = 0;
  bool initial =
      std::sscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3 &&
      inside == 0 && outside == 0 && count == 4294967295UL;
  g_free(map);
  return initial;
}

// An ordinary user becomes root of a user namespace that maps only its own
// uid and gid, and there gets a mount namespace of its own.
bool enter_user_namespace(std::string *why) {
  std::string uid = "0 " + std::to_string(geteuid()) + " 1\n";
  std::string gid = "0 " + std::to_string(getegid()) + " 1\n";
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return fail(why, "unshare(CLONE_NEWUSER | CLONE_NEWNS)");
  // The kernel takes a gid map from an unprivileged process only once it
  // can no longer drop supplementary groups.
  return write_text("/proc/self/setgroups", "deny", why) &&
         write_text("/proc/self/uid_map", uid, why) &&
         write_text("/proc/self/gid_map", gid, why);
}

bool bind(const std::string &source, const std::string &target,
          std::string *why) {
  return mount(source.c_str(), target.c_str(), "none", MS_BIND | MS_REC,
               nullptr) == 0 ||
         fail(why, "bind " + source + " on " + target);
}

// A datagram socket bound at path, or -1 with *why.
int bind_socket(const std::string &path, std::string *why) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    fail(why, path);
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail(why, "socket");
    return -1;
  }
  auto *address = reinterpret_cast<struct sockaddr *>(&addr);
  if (::bind(fd, address, sizeof addr) != 0) {
    fail(why, "bind socket to " + path);
    close(fd);
    return -1;
  }
  return fd;
}

// A new placeholder file at target for a bind mount of a file: made
// exclusively, so that it never opens or follows what is already there.
bool bind_file(const std::string &source, const std::string &target,
               std::string *why) {
  int placeholder = open(target.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0644);
  if (placeholder < 0)
    return fail(why, "create " + target);
  close(placeholder);
  return bind(source, target, why);
}

bool overlay(const std::string &scratch, const char *name, const char *target,
             std::string *why) {
  std::string upper = scratch + "/" + name + "-upper";
  std::string work = scratch + "/" + name + "-work";
  if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0)
    return fail(why, "mkdir " + upper);
  std::string options = std::string("lowerdir=") + target +
                        ",upperdir=" + upper + ",workdir=" + work;
  return mount("overlay", target, "overlay", 0, options.c_str()) == 0 ||
         fail(why, std::string("mount overlay on ") + target);
}

// Root of the host: /etc and /dev become overlays of the host's, and the
// socket, which an overlay cannot pass on, is bound on the scratch tmpfs and
// bind-mounted onto a placeholder in the /dev overlay. The host's /dev/log,
// whatever it is (systemd's link to the journal's socket, a socket, a link
// to nothing), is removed from the overlay first, which only writes its
// upper layer, and never opened or followed.
int overlay_etc_and_dev(const std::string &scratch, std::string *why) {
  if (!overlay(scratch, "etc", "/etc", why) ||
      !overlay(scratch, "dev", "/dev", why))
    return -1;
  if (unlink("/dev/log") != 0 && errno != ENOENT) {
    fail(why, "remove /dev/log from the overlay");
    return -1;
  }
  int fd = bind_socket(scratch + "/log", why);
  if (fd >= 0 && !bind_file(scratch + "/log", "/dev/log", why)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Makes target a new folder of the scratch tmpfs in which each entry of the
// folder source but skip is bound in (or copied, for a symbolic link): the
// folder is then the sandbox's own, and what is in it the host's.
bool mirror(const std::string &source, const std::string &target,
            const char *skip, std::string *why) {
  if (mkdir(target.c_str(), 0755) != 0)
    return fail(why, "mkdir " + target);
  DIR *host = opendir(source.c_str());
  if (host == nullptr)
    return fail(why, "opendir " + source);
  bool ok = true;
  struct dirent *entry;
  while (ok && (entry = readdir(host)) != nullptr) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || (skip != nullptr && name == skip))
      continue;
    std::string from = (source == "/" ? "" : source) + "/" + name,
                to = target + "/" + name;
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) {
      ok = fail(why, "lstat " + from);
    } else if (S_ISLNK(st.st_mode)) {
      gchar *link = g_file_read_link(from.c_str(), nullptr);
      ok = link != nullptr && symlink(link, to.c_str()) == 0;
      if (!ok)
        fail(why, "copy the link " + from);
      g_free(link);
    } else if (S_ISDIR(st.st_mode)) {
      ok = (mkdir(to.c_str(), 0755) == 0 || fail(why, "mkdir " + to)) &&
           bind(from, to, why);
    } else {
      ok = bind_file(from, to, why);
    }
  }
  closedir(host);
  return ok;
}

// /etc as a mirror of the host's; but the tavrel service's folder is the
// sandbox's own, so that a fixture never lands in the host's.
bool build_etc(const std::string &scratch, std::string *why) {
  const std::string etc = scratch + "/etc";
  return mirror("/etc", etc, "tavrel-service", why) && bind(etc, "/etc", why);
}

// A root folder of the sandbox's own, which root of the user namespace owns,
// as the machine's root owns its own: seen from the namespace, the host's
// is the overflow uid's, an owner that the input's walk refuses. Everything
// in it is the host's, with the sandbox's /etc and /dev, and becomes / by
// pivot_root, in the same working directory.
bool build_root(const std::string &scratch, std::string *why) {
  const std::string root = scratch + "/root";
  char *cwd = getcwd(nullptr, 0);
  bool ok = cwd != nullptr || fail(why, "getcwd");
  // pivot_root takes a mount point: the folder bound on itself.
  ok = ok && mirror("/", root, nullptr, why) && bind(root, root, why) &&
       (mkdir((root + "/.old").c_str(), 0700) == 0 ||
        fail(why, "mkdir " + root + "/.old")) &&
       (syscall(SYS_pivot_root, root.c_str(), (root + "/.old").c_str()) == 0 ||
        fail(why, "pivot_root " + root)) &&
       (umount2("/.old", MNT_DETACH) == 0 || fail(why, "detach the old root")) &&
       (rmdir("/.old") == 0 || fail(why, "rmdir /.old")) &&
       (chdir(cwd) == 0 || fail(why, std::string("chdir ") + cwd));
  free(cwd);
  return ok;
}

// /dev as a folder of the scratch tmpfs with the host's few character
// devices bound in (FUSE's too, for a mount of the namespace's root) and the socket bound at log: in a user namespace the
// host's devtmpfs cannot be an overlay layer.
int build_dev(const std::string &scratch, std::string *why) {
  std::string dev = scratch + "/dev";
  if (mkdir(dev.c_str(), 0755) != 0) {
    fail(why, "mkdir " + dev);
    return -1;
  }
  for (const char *node :
       {"null", "zero", "full", "random", "urandom", "tty", "fuse"}) {
    std::string source = std::string("/dev/") + node;
    if (access(source.c_str(), F_OK) == 0 &&
        !bind_file(source, dev + "/" + node, why))
      return -1;
  }
  const char *links[][2] = {{"fd", "/proc/self/fd"},
                            {"stdin", "/proc/self/fd/0"},
                            {"stdout", "/proc/self/fd/1"},
                            {"stderr", "/proc/self/fd/2"}};
  for (const auto &link : links) {
    if (symlink(link[1], (dev + "/" + link[0]).c_str()) != 0) {
      fail(why, std::string("symlink /dev/") + link[0]);
      return -1;
    }
  }
  int fd = bind_socket(dev + "/log", why);
  if (fd >= 0 && !bind(dev, "/dev", why)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool sandbox_host_root() {
  return getuid() == 0 && in_initial_user_namespace();
}

int sandbox_enter(std::string *why) {
  bool host_root = sandbox_host_root();
  if (getuid() != 0) {
    if (!enter_user_namespace(why))
      return -1;
  } else if (unshare(CLONE_NEWNS) != 0) {
    fail(why, "unshare(CLONE_NEWNS)");
    return -1;
  }
  if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail(why, "make / private");
    return -1;
  }

  char scratch_template[] = "/tmp/sandbox.XXXXXX";
  const char *scratch_dir = mkdtemp(scratch_template);
  if (scratch_dir == nullptr) {
    fail(why, "mkdtemp");
    return -1;
  }
  std::string scratch = scratch_dir;
  int fd = -1;
  if (mount("tmpfs", scratch_dir, "tmpfs", 0, "mode=0755") != 0) {
    fail(why, "mount tmpfs on " + scratch);
  } else {
    if (host_root)
      fd = overlay_etc_and_dev(scratch, why);
    else if (build_etc(scratch, why) && (fd = build_dev(scratch, why)) >= 0 &&
             !build_root(scratch, why)) {
      close(fd);
      fd = -1;
    }
    // The mounts on /etc and /dev keep the tmpfs alive; only its folder on
    // the host goes.
    umount2(scratch_dir, MNT_DETACH);
  }
  rmdir(scratch_dir);
  return fd;
}

bool sandbox_place_conf(const char *fixture, std::string *why) {
  const char *conf = "/etc/tavrel-service/tavrels.conf";
  if (fixture == nullptr)
    return unlink(conf) == 0 || errno == ENOENT || fail(why, "unlink");

  if (mkdir("/etc/tavrel-service", 0755) != 0 && errno != EEXIST)
    return fail(why, "mkdir /etc/tavrel-service");
  gchar *contents = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  bool ok = g_file_get_contents(fixture, &contents, &length, &error) &&
            g_file_set_contents(conf, contents, static_cast<gssize>(length),
                                &error);
  if (!ok) {
    *why = error->message;
    g_error_free(error);
  }
  g_free(contents);
  if (!ok)
    return false;
  // The copy keeps the fixture's times, so that a test can date the input.
  struct stat st;
  if (stat(fixture, &st) != 0)
    return fail(why, std::string("stat ") + fixture);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return utimensat(AT_FDCWD, conf, times, 0) == 0 ||
         fail(why, "set the times of the copy");
}

bool sandbox_make_read_only(const char *dir, std::string *why) {
  // In a user namespace a remount must keep the flags that the mount had
  // when it came from the host's namespace, or the kernel refuses it.
  struct statvfs st;
  if (mount(dir, dir, "none", MS_BIND, nullptr) != 0 || statvfs(dir, &st) != 0)
    return fail(why, std::string("bind mount of ") + dir);
  unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
  const struct {
    unsigned long st, ms;
  } kept[] = {{ST_NOSUID, MS_NOSUID},     {ST_NODEV, MS_NODEV},
              {ST_NOEXEC, MS_NOEXEC},     {ST_NOATIME, MS_NOATIME},
              {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
  for (const auto &flag : kept)
    if (st.f_flag & flag.st)
      flags |= flag.ms;
  return mount("none", dir, "none", flags, nullptr) == 0 ||
         fail(why, std::string("read-only remount of ") + dir);
}

bool sandbox_bind(const char *source, const char *target, std::string *why) {
  return bind(source, target, why);
}

bool sandbox_replace_console(std::string *why) {
  // As root /dev/log is a bind mount; in a user namespace, the socket.
  if ((umount2("/dev/log", MNT_DETACH | UMOUNT_NOFOLLOW) != 0 &&
       errno != EINVAL) ||
      unlink("/dev/log") != 0)
    return fail(why, "remove /dev/log");
  if (unlink("/dev/console") != 0 && errno != ENOENT)
    return fail(why, "remove /dev/console");
  const int fd = open("/dev/console",
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0622);
  if (fd < 0)
    return fail(why, "create /dev/console");
  close(fd);
  return true;
}

bool sandbox_read_console(std::string *text, std::string *why) {
  gchar *contents = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  if (!g_file_get_contents("/dev/console", &contents, &length, &error)) {
    *why = error->message;
    g_error_free(error);
    return false;
  }
  text->assign(contents, length);
  g_free(contents);
  return true;
}

std::vector<std::string> sandbox_drain_syslog(int fd) {
  std::vector<std::string> datagrams;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
    datagrams.emplace_back(buffer, static_cast<size_t>(n));
  return datagrams;
}
