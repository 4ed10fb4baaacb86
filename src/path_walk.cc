#include "path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// As the kernel's own limit on the links that one lookup follows.
constexpr int kMaxLinks = 40;
constexpr unsigned int kStatMask =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO;
// FUSE_SUPER_MAGIC, which Debian 11's <linux/magic.h> does not name yet.
constexpr long kFuseMagic = 0x65735546;
// The owner of what no one can be shown to own, which the walk's rule
// refuses like any account.
constexpr uid_t kUnknownOwner = static_cast<uid_t>(-1);
// The kernel's default overflow uid, where its setting cannot be read.
constexpr uid_t kDefaultOverflowUid = 65534;
// The count of a uid_map that maps every uid, as the first namespace's does.
constexpr guint64 kEveryUid = 4294967295u;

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
// whose server answers for every file on it.
uid_t fuse_owner(int fd) {
  gchar name[32];
  snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
  g_autofree gchar *fdinfo = nullptr;
  g_autofree gchar *mountinfo = nullptr;
  if (!g_file_get_contents(name, &fdinfo, nullptr, nullptr) ||
      !g_file_get_contents("/proc/self/mountinfo", &mountinfo, nullptr,
                           nullptr))
    return kUnknownOwner;
  return fuse_mount_owner(fdinfo, mountinfo);
}

// Whether this user namespace maps every uid, so that no owner shows as the
// overflow uid but the account of that uid. Unreadable, it maps too few.
bool maps_every_uid() {
  g_autofree gchar *map = nullptr;
  if (!g_file_get_contents("/proc/self/uid_map", &map, nullptr, nullptr))
    return false;
  guint64 mapped = 0;
  g_auto(GStrv) lines = g_strsplit(map, "\n", -1);
  for (gchar **line = lines; *line != nullptr; line++) {
    guint64 count;
    if (sscanf(*line, "%*u %*u %" G_GUINT64_FORMAT, &count) == 1)
      mapped += count;
  }
  return mapped >= kEveryUid;
}

// What a walk learns of its user namespace, once and only where a step
// needs it: root's own steps need nothing.
class Owners {
 public:
  // Whether uid, as the kernel shows it, may stand for more than one
  // account: the overflow uid, where some owner is left unmapped.
  bool unknown(uid_t uid) {
    if (uid == 0)
      return false;
    if (overflow_ == kUnknownOwner) {
      g_autofree gchar *text = nullptr;
      overflow_ = kDefaultOverflowUid;
      if (g_file_get_contents("/proc/sys/kernel/overflowuid", &text, nullptr,
                              nullptr))
        overflow_ = static_cast<uid_t>(g_ascii_strtoull(text, nullptr, 10));
    }
    if (uid != overflow_)
      return false;
    if (every_uid_mapped_ < 0)
      every_uid_mapped_ = maps_every_uid();
    return every_uid_mapped_ == 0;
  }

 private:
  uid_t overflow_ = kUnknownOwner;
  int every_uid_mapped_ = -1;
};

// Opens name in dir as step, without following a link there. from, where
// not null, is a step still open: on its device, the same file system, and
// the same FUSE mount's owner, need no second look.
bool open_step(Owners *owners, const WalkStep *from, int dir, const char *name,
               int flags, WalkStep *step) {
  step->fd.reset(openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | flags));
  struct statx st;
  if (step->fd.get() < 0 ||
      statx(step->fd.get(), "", AT_EMPTY_PATH, kStatMask, &st) != 0)
    return false;
  step->uid = st.stx_uid;
  step->mode = st.stx_mode;
  step->dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  step->ino = st.stx_ino;
  if (from != nullptr && from->dev == step->dev) {
    step->fuse = from->fuse;
  } else {
    struct statfs fs;
    if (fstatfs(step->fd.get(), &fs) != 0)
      return false;
    step->fuse = fs.f_type == kFuseMagic;
  }
  // A FUSE server reports whatever owners it likes: every file on its mount
  // is the mounting account's.
  if (step->fuse && from != nullptr && from->dev == step->dev) {
    step->uid = from->uid;
    step->owner_unknown = from->owner_unknown;
    return true;
  }
  if (step->fuse)
    step->uid = fuse_owner(step->fd.get());
  step->owner_unknown =
      step->uid == kUnknownOwner || owners->unknown(step->uid);
  return true;
}

// Moves the descriptor and all that is known of from to to.
void move_step(WalkStep *from, WalkStep *to) {
  to->fd.reset(from->fd.release());
  to->uid = from->uid;
  to->mode = from->mode;
  to->dev = from->dev;
  to->ino = from->ino;
  to->fuse = from->fuse;
  to->owner_unknown = from->owner_unknown;
  memcpy(to->name, from->name, sizeof to->name);
}

// systemd's rule: a step may only lead from something that root owns, or to
// something of the same owner. An owner that cannot be told from others,
// as where this user namespace shows every account it does not map as the
// overflow uid, leads nowhere: someone outside can act as any of them.
bool unsafe_transition(const WalkStep &from, const WalkStep &to) {
  return from.uid != 0 && (from.owner_unknown || from.uid != to.uid);
}

// Whether to, in the folder from, may stand there by another's choice:
// root's, where others may write. Any of them may rename root's file in from
// a folder of theirs, or lay a hard link to it where fs.protected_hardlinks
// is 0, whose other names root may then remove; and rename root's folders
// there, unless the folder is sticky, as a folder has no hard links. A
// folder's group bits are its ACL's mask, so a named entry that may write
// shows there too.
bool unsafe_file(const WalkStep &from, const WalkStep &to) {
  return to.uid == 0 && (from.mode & (S_IWGRP | S_IWOTH)) != 0 &&
         (!S_ISDIR(to.mode) || (from.mode & S_ISVTX) == 0);
}

// Names step by the length bytes at name, as far as a file name goes.
void set_name(WalkStep *step, const char *name, size_t length) {
  length = MIN(length, static_cast<size_t>(NAME_MAX));
  memcpy(step->name, name, length);
  step->name[length] = '\0';
}

// Room for an owner as a message names it.
constexpr size_t kOwnerTextSize = 48;

// Writes who owns step, as a message names it, to text.
void owner_text(const WalkStep &step, gchar text[kOwnerTextSize]) {
  if (step.uid == kUnknownOwner)
    snprintf(text, kOwnerTextSize, "no known account");
  else if (step.owner_unknown)
    snprintf(text, kOwnerTextSize, "%u or an unmapped owner", step.uid);
  else
    snprintf(text, kOwnerTextSize, "%u", step.uid);
}

// Sets error for a step from from to to, which another account controls.
bool set_unsafe_error(GError **error, const gchar *path, const WalkStep &from,
                      const WalkStep &to) {
  g_autofree gchar *display_name = g_filename_display_name(path);
  g_autofree gchar *from_name = g_filename_display_name(from.name);
  g_autofree gchar *to_name = g_filename_display_name(to.name);
  gchar from_owner[kOwnerTextSize], to_owner[kOwnerTextSize];
  owner_text(from, from_owner);
  owner_text(to, to_owner);
  g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM,
              "Unsafe path transition from “%s” (owned by %s) to “%s” (owned "
              "by %s) in “%s”",
              from_name, from_owner, to_name, to_owner, display_name);
  return false;
}

// Sets error for root's file or link to in the folder from, which others
// may write.
bool set_unsafe_file_error(GError **error, const gchar *path,
                           const WalkStep &from, const WalkStep &to) {
  g_autofree gchar *display_name = g_filename_display_name(path);
  g_autofree gchar *from_name = g_filename_display_name(from.name);
  g_autofree gchar *to_name = g_filename_display_name(to.name);
  g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM,
              "Unsafe file “%s” (owned by %u) in “%s”, which others may "
              "write, in “%s”",
              to_name, to.uid, from_name, display_name);
  return false;
}

// Sets error for the name that would be the walk's step past kMaxWalkSteps,
// in the folder dir.
bool set_too_long_error(GError **error, const gchar *path, const WalkStep &dir,
                        const char *name) {
  g_autofree gchar *display_name = g_filename_display_name(path);
  g_autofree gchar *dir_name = g_filename_display_name(dir.name);
  g_autofree gchar *step_name = g_filename_display_name(name);
  g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM,
              "Unsafe path: more than %d steps, at “%s” in “%s”, in “%s”",
              kMaxWalkSteps, step_name, dir_name, display_name);
  return false;
}

bool fail(GError **error, int saved_errno) {
  set_errno_error(error, saved_errno);
  return false;
}

// Opens where a walk begins: the root for an absolute path, else the working
// directory.
bool open_start(Owners *owners, const WalkStep *from, bool absolute,
                WalkStep *step) {
  set_name(step, absolute ? "/" : ".", 1);
  return open_step(owners, from, AT_FDCWD, absolute ? "/" : ".", O_DIRECTORY,
                   step);
}

}  // namespace

uid_t fuse_mount_owner(const gchar *fdinfo, const gchar *mountinfo) {
  // In the mount's line, what an account may name (the mount point, the
  // source) comes before the last field, the kernel's own options, and has
  // its spaces escaped.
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

int set_errno_error(GError **error, int saved_errno) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), "%s",
              g_strerror(saved_errno));
  return -1;
}

bool path_walk(const gchar *path, WalkObserver *observer, WalkStep *folder,
               WalkStep *file, GError **error) {
  // What remains to resolve; a link's destination takes the place of its
  // name in it.
  char todo[PATH_MAX];
  size_t todo_length = strlen(path);
  if (todo_length + 1 > sizeof todo)
    return fail(error, ENAMETOOLONG);
  memcpy(todo, path, todo_length + 1);
  if (todo_length == 0)
    return fail(error, ENOENT);

  Owners owners;
  WalkStep dir;
  if (!open_start(&owners, nullptr, todo[0] == '/', &dir))
    return fail(error, errno);
  int links = 0;
  int steps = 0;
  size_t at = 0;
  while (true) {
    while (at < todo_length && todo[at] == '/')
      at++;
    if (at == todo_length) {  // The path ends in a folder.
      if (observer != nullptr)
        observer->reach(observer->context, dir);
      move_step(&dir, folder);
      file->fd.reset(-1);
      return true;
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

    // Refused before its look-up, so that a watch goes no further either.
    if (++steps > kMaxWalkSteps)
      return set_too_long_error(error, path, dir, name);
    if (observer != nullptr)
      observer->look_up(observer->context, dir, name);
    WalkStep next;
    if (!open_step(&owners, &dir, dir.fd.get(), name, dot_dot ? O_DIRECTORY : 0,
                   &next))
      return fail(error, errno);
    set_name(&next, name, name_length);
    if (observer != nullptr && last && !S_ISLNK(next.mode) &&
        !S_ISDIR(next.mode))
      observer->reach(observer->context, next);
    if (unsafe_transition(dir, next))
      return set_unsafe_error(error, path, dir, next);
    // What ".." leads to, those who may write the folder cannot choose.
    if (!dot_dot && unsafe_file(dir, next))
      return set_unsafe_file_error(error, path, dir, next);
    if (!last)
      todo[end] = '/';

    if (S_ISLNK(next.mode)) {
      if (++links > kMaxLinks)
        return fail(error, ELOOP);
      char target[PATH_MAX + 1];
      const ssize_t target_length =
          readlinkat(next.fd.get(), "", target, PATH_MAX);
      if (target_length < 0)
        return fail(error, errno);
      if (target_length == 0)
        return fail(error, ENOENT);
      const size_t rest_length = todo_length - end;
      if (static_cast<size_t>(target_length) + rest_length >= sizeof todo)
        return fail(error, ENAMETOOLONG);
      // The destination, then the rest of the path, takes the place of
      // everything resolved so far.
      memcpy(target + target_length, todo + end, rest_length + 1);
      todo_length = static_cast<size_t>(target_length) + rest_length;
      memcpy(todo, target, todo_length + 1);
      at = 0;
      // Following the link is a step too: from the link to where its
      // destination starts.
      if (target[0] == '/') {
        WalkStep root;
        if (!open_start(&owners, &next, true, &root))
          return fail(error, errno);
        if (unsafe_transition(next, root))
          return set_unsafe_error(error, path, next, root);
        move_step(&root, &dir);
      } else if (unsafe_transition(next, dir)) {
        return set_unsafe_error(error, path, next, dir);
      }
      continue;
    }

    if (S_ISDIR(next.mode)) {
      move_step(&next, &dir);
      at = end;
      continue;
    }
    if (!last)
      return fail(error, ENOTDIR);
    move_step(&dir, folder);
    move_step(&next, file);
    return true;
  }
}
