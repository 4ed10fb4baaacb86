#include "safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "fd.h"
#include "path_walk.h"

namespace {

// Writes "/proc/self/fd/FD" to name.
void proc_name(int fd, gchar name[kReopenNameSize]) {
  snprintf(name, kReopenNameSize, "/proc/self/fd/%d", fd);
}

// Sets error for a name in /proc that leads nowhere, as where no /proc is
// mounted; returns -1.
int set_no_proc_error(GError **error, const gchar *path) {
  g_autofree gchar *display_name = g_filename_display_name(path);
  g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOENT,
              "Cannot open “%s” safely: /proc is not mounted", display_name);
  return -1;
}

// Writes "/proc/self/fd/FD" to name, and returns fd, or -1 with error set
// when that name does not lead to it.
int reopen_name_of(Fd *fd, const gchar *path, gchar name[kReopenNameSize],
                   GError **error) {
  proc_name(fd->get(), name);
  struct statx st;
  if (statx(AT_FDCWD, name, 0, STATX_TYPE, &st) != 0)
    return set_no_proc_error(error, path);
  return fd->release();
}

}  // namespace

int safe_open(const gchar *path, gchar reopen_name[kReopenNameSize],
              GError **error) {
  WalkStep dir, next;
  if (!path_walk(path, nullptr, &dir, &next, error))
    return -1;
  if (next.fd.get() < 0 || !S_ISREG(next.mode))
    return reopen_name_of(&dir.fd, path, reopen_name, error);
  // The descriptor holds the very file that was checked, and the name in
  // /proc opens it again, whatever another account renames meanwhile; it
  // leads nowhere only without /proc, as the file itself cannot go.
  // Opened for reading without waiting: a lease that another account holds
  // on the file fails the run at once, where a plain open waits for the
  // kernel to break it; and while this is open, no new lease can be taken
  // before GLib's own open.
  proc_name(next.fd.get(), reopen_name);
  Fd input(openat(AT_FDCWD, reopen_name,
                  O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (input.get() < 0 && errno == ENOENT)
    return set_no_proc_error(error, path);
  if (input.get() < 0)
    return set_errno_error(error, errno);
  proc_name(input.get(), reopen_name);
  return input.release();
}
