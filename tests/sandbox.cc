#include "sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glib.h>

namespace {

bool fail(std::string *why, const std::string &what) {
  *why = what + ": " + std::strerror(errno);
  return false;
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

int bind_syslog_socket(const std::string &scratch, std::string *why) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = scratch + "/log";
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
  // A socket is not reachable through an overlay, so it is bound on the
  // scratch tmpfs and bind-mounted onto a placeholder in the /dev overlay.
  int placeholder = open("/dev/log", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
      placeholder < 0 ||
      mount(path.c_str(), "/dev/log", "none", MS_BIND, nullptr) != 0) {
    fail(why, "bind socket over /dev/log");
    if (placeholder >= 0)
      close(placeholder);
    close(fd);
    return -1;
  }
  close(placeholder);
  return fd;
}

}  // namespace

int sandbox_enter(std::string *why) {
  // Root only: the host's devtmpfs cannot be an overlay layer in a user
  // namespace.
  if (unshare(CLONE_NEWNS) != 0) {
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
    if (overlay(scratch, "etc", "/etc", why) &&
        overlay(scratch, "dev", "/dev", why))
      fd = bind_syslog_socket(scratch, why);
    // The overlays and the bind mount keep the tmpfs alive; only its folder
    // on the host goes.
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
  return (mount(dir, dir, "none", MS_BIND, nullptr) == 0 &&
          mount("none", dir, "none", MS_BIND | MS_REMOUNT | MS_RDONLY,
                nullptr) == 0) ||
         fail(why, std::string("read-only bind mount of ") + dir);
}

std::vector<std::string> sandbox_drain_syslog(int fd) {
  std::vector<std::string> datagrams;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
    datagrams.emplace_back(buffer, static_cast<size_t>(n));
  return datagrams;
}
