#include "safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fd.h"

namespace {

// As the kernel's own limit on the links that one lookup follows.
constexpr int kMaxLinks = 40;
constexpr unsigned int kStatMask =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_NLINK;
// FUSE_SUPER_MAGIC, which Debian 11's <linux/magic.h> does not name yet.
constexpr long kFuseMagic = 0x65735546;
// The owner of what no one can be shown to own, which the walk's rule
// refuses like any account.
constexpr uid_t kUnknownOwner = static_cast<uid_t>(-1);

// A place on the way, reached as name: a folder, a link or the input.
struct Step {
  Fd fd{-1};
  uid_t uid;
  mode_t mode;
  unsigned int links;
  char name[NAME_MAX + 1];
};

// The number after field in text, which the kernel wrote, or -1.
gint64 field_number(const gchar *text, const gchar *field) {
  const gchar *at = strstr(text, field);
  if (at == nullptr)
    return -1;
  const gchar *digits = at + strlen(field);
  gchar *end;
  const guint64 number = g_ascii_strtoull(digits, &end, 10);
  return end == digits || number > G_MAXINT64 ? -1 : number;
}

// The user_id of the FUSE mount that fd is on, from /proc: the account
// whose server answers for every file on it. The mount's id is in fd's
// fdinfo; in the mount's line of mountinfo, what an account may name (the
// mount point, the source) comes before the last field, the kernel's own
// options, and has its spaces escaped.
uid_t fuse_owner(int fd) {
  gchar name[kReopenNameSize];
  snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
  g_autofree gchar *fdinfo = nullptr;
  g_autofree gchar *mountinfo = nullptr;
  if (!g_file_get_contents(name, &fdinfo, nullptr, nullptr) ||
      !g_file_get_contents("/proc/self/mountinfo", &mountinfo, nullptr,
                           nullptr))
    return kUnknownOwner;
  const gint64 mount_id = field_number(fdinfo, "mnt_id:");
  if (mount_id < 0)
    return kUnknownOwner;
  g_auto(GStrv) lines = g_strsplit(mountinfo, "\n", -1);
  for (gchar **line = lines; *line != nullptr; line++) {
    gchar *end;
    if (g_ascii_strtoull(*line, &end, 10) != static_cast<guint64>(mount_id) ||
        *end != ' ')
      continue;
    // The options begin with "rw" or "ro".
    const gint64 uid = field_number(strrchr(*line, ' ') + 1, ",user_id=");
    return uid < 0 || uid >= kUnknownOwner ? kUnknownOwner
                                           : static_cast<uid_t>(uid);
  }
  return kUnknownOwner;
}

// Opens name in dir as step, without following a link there.
bool open_step(int dir, const char *name, int flags, Step *step) {
  step->fd.reset(openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | flags));
  struct statx st;
  struct statfs fs;
  if (step->fd.get() < 0 ||
      statx(step->fd.get(), "", AT_EMPTY_PATH, kStatMask, &st) != 0 ||
      fstatfs(step->fd.get(), &fs) != 0)
    return false;
  step->uid = st.stx_uid;
  // A FUSE server reports whatever owners it likes: every file on its mount
  // is the mounting account's.
  if (fs.f_type == kFuseMagic)
    step->uid = fuse_owner(step->fd.get());
  step->mode = st.stx_mode;
  step->links = st.stx_nlink;
  return true;
}

// Moves the descriptor and what is known of from to to.
void move_step(Step *from, Step *to) {
  to->fd.reset(from->fd.release());
  to->uid = from->uid;
  to->mode = from->mode;
  to->links = from->links;
}

// systemd's rule: a step may only lead from something that root owns, or to
// something of the same owner.
// An owner that this user namespace does not map, shown as the overflow
// uid, is no exception: someone outside the namespace can act as it.
bool unsafe_transition(const Step &from, const Step &to) {
  return from.uid != 0 && from.uid != to.uid;
}

// Whether to, in the folder from, may be another name that an account laid
// for one of root's files: root's, not a folder, with more than one link, in
// a folder that others may write. A folder's group bits are its ACL's mask,
// so a named entry that may write shows there too. Where
// fs.protected_hardlinks is 0, any account may link to root's files.
bool unsafe_hard_link(const Step &from, const Step &to) {
  return to.uid == 0 && !S_ISDIR(to.mode) && to.links > 1 &&
         (from.mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Names step by the length bytes at name, as far as a file name goes.
void set_name(Step *step, const char *name, size_t length) {
  length = MIN(length, static_cast<size_t>(NAME_MAX));
  memcpy(step->name, name, length);
  step->name[length] = '\0';
}

// Sets error as g_key_file_load_from_file does when a call fails.
int set_errno_error(GError **error, int saved_errno) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), "%s",
              g_strerror(saved_errno));
  return -1;
}

// Sets error for a step from from to to, which another account controls.
int set_unsafe_error(GError **error, const gchar *path, const Step &from,
                     const Step &to) {
  g_autofree gchar *display_name = g_filename_display_name(path);
  g_autofree gchar *from_name = g_filename_display_name(from.name);
  g_autofree gchar *to_name = g_filename_display_name(to.name);
  g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM,
              "Unsafe path transition from “%s” (owned by %u) to “%s” (owned "
              "by %u) in “%s”",
              from_name, from.uid, to_name, to.uid, display_name);
  return -1;
}

// Sets error for a hard link to in the folder from, which others may write.
int set_hard_link_error(GError **error, const gchar *path, const Step &from,
                        const Step &to) {
  g_autofree gchar *display_name = g_filename_display_name(path);
  g_autofree gchar *from_name = g_filename_display_name(from.name);
  g_autofree gchar *to_name = g_filename_display_name(to.name);
  g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM,
              "Unsafe hard link “%s” (owned by %u, %u links) in “%s”, which "
              "others may write, in “%s”",
              to_name, to.uid, to.links, from_name, display_name);
  return -1;
}

// Opens where a walk begins: the root for an absolute path, else the working
// directory.
bool open_start(bool absolute, Step *step) {
  set_name(step, absolute ? "/" : ".", 1);
  return open_step(AT_FDCWD, absolute ? "/" : ".", O_DIRECTORY, step);
}

// Writes "/proc/self/fd/FD" to name.
void proc_name(int fd, gchar name[kReopenNameSize]) {
  snprintf(name, kReopenNameSize, "/proc/self/fd/%d", fd);
}

// Writes "/proc/self/fd/FD" to name, and returns fd, or -1 with error set
// when that name does not lead to it, as where no /proc is mounted.
int reopen_name_of(Fd *fd, const gchar *path, gchar name[kReopenNameSize],
                   GError **error) {
  proc_name(fd->get(), name);
  struct statx st;
  if (statx(AT_FDCWD, name, 0, STATX_TYPE, &st) != 0) {
    g_autofree gchar *display_name = g_filename_display_name(path);
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOENT,
                "Cannot open “%s” safely: /proc is not mounted", display_name);
    return -1;
  }
  return fd->release();
}

}  // namespace

int safe_open(const gchar *path, gchar reopen_name[kReopenNameSize],
              GError **error) {
  // What remains to resolve; a link's destination takes the place of its
  // name in it.
  char todo[PATH_MAX];
  size_t todo_length = strlen(path);
  if (todo_length + 1 > sizeof todo)
    return set_errno_error(error, ENAMETOOLONG);
  memcpy(todo, path, todo_length + 1);
  if (todo_length == 0)
    return set_errno_error(error, ENOENT);

  Step dir;
  if (!open_start(todo[0] == '/', &dir))
    return set_errno_error(error, errno);
  int links = 0;
  size_t at = 0;
  while (true) {
    while (at < todo_length && todo[at] == '/')
      at++;
    if (at == todo_length) {  // The path ends in a folder.
      return reopen_name_of(&dir.fd, path, reopen_name, error);
    }
    size_t end = at;
    while (end < todo_length && todo[end] != '/')
      end++;
    const size_t name_length = end - at;
    todo[end] = '\0';
    const char *name = todo + at;
    const bool last = end == todo_length;
    const bool dot = name_length == 1 && name[0] == '.';
    const bool dot_dot = name_length == 2 && name[0] == '.' && name[1] == '.';
    if (dot) {
      if (!last)
        todo[end] = '/';
      at = end;
      continue;
    }

    Step next;
    if (!open_step(dir.fd.get(), name, dot_dot ? O_DIRECTORY : 0, &next))
      return set_errno_error(error, errno);
    set_name(&next, name, name_length);
    if (unsafe_transition(dir, next))
      return set_unsafe_error(error, path, dir, next);
    if (unsafe_hard_link(dir, next))
      return set_hard_link_error(error, path, dir, next);
    if (!last)
      todo[end] = '/';

    if (S_ISLNK(next.mode)) {
      if (++links > kMaxLinks)
        return set_errno_error(error, ELOOP);
      char target[PATH_MAX + 1];
      const ssize_t target_length =
          readlinkat(next.fd.get(), "", target, PATH_MAX);
      if (target_length < 0)
        return set_errno_error(error, errno);
      if (target_length == 0)
        return set_errno_error(error, ENOENT);
      const size_t rest_length = todo_length - end;
      if (static_cast<size_t>(target_length) + rest_length >= sizeof todo)
        return set_errno_error(error, ENAMETOOLONG);
      // The destination, then the rest of the path, takes the place of
      // everything resolved so far.
      memcpy(target + target_length, todo + end, rest_length + 1);
      todo_length = static_cast<size_t>(target_length) + rest_length;
      memcpy(todo, target, todo_length + 1);
      at = 0;
      // Following the link is a step too: from the link to where its
      // destination starts.
      if (target[0] == '/') {
        Step root;
        if (!open_start(true, &root))
          return set_errno_error(error, errno);
        if (unsafe_transition(next, root))
          return set_unsafe_error(error, path, next, root);
        move_step(&root, &dir);
        set_name(&dir, "/", 1);
      } else if (unsafe_transition(next, dir)) {
        return set_unsafe_error(error, path, next, dir);
      }
      continue;
    }

    if (S_ISDIR(next.mode)) {
      move_step(&next, &dir);
      set_name(&dir, name, name_length);
      at = end;
      continue;
    }
    if (!last)
      return set_errno_error(error, ENOTDIR);
    if (!S_ISREG(next.mode))
      return reopen_name_of(&dir.fd, path, reopen_name, error);
    // The descriptor holds the very file that was checked, and the name in
    // /proc opens it again, whatever another account renames meanwhile.
    const Fd checked(reopen_name_of(&next.fd, path, reopen_name, error));
    if (checked.get() < 0)
      return -1;
    // Opened for reading without waiting: a lease that another account holds
    // on the file fails the run at once, where a plain open waits for the
    // kernel to break it; and while this is open, no new lease can be taken
    // before GLib's own open.
    Fd input(openat(AT_FDCWD, reopen_name,
                    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (input.get() < 0)
      return set_errno_error(error, errno);
    proc_name(input.get(), reopen_name);
    return input.release();
  }
}
