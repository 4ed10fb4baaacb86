#include "input_watch.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// As the kernel's own limit on the links that one lookup follows.
constexpr int kMaxLinks = 40;
// A folder on the way: its entries come, go, move or change attributes, or it
// does itself. IN_MASK_ADD, as a folder may be passed more than once.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_MASK_ADD;
// What the path names: written, or its attributes, name or existence change.
constexpr uint32_t kContentEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD;

struct Watch {
  int wd;
  gchar *name;
};

void clear_watch(gpointer watch) { g_free(static_cast<Watch *>(watch)->name); }

int open_path(int dir, const char *name, int flags) {
  return openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | flags);
}

}  // namespace

InputWatch::~InputWatch() {
  if (watches_ != nullptr)
    g_array_unref(watches_);
}

void InputWatch::watch(int step, guint32 events, const gchar *name) {
  char proc_name[32];
  snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", step);
  const int wd = inotify_add_watch(inotify_.get(), proc_name, events);
  // A step that root may not read cannot be watched, nor read by the tool.
  if (wd < 0)
    return;
  const Watch watch = {wd, g_strdup(name)};
  g_array_append_val(watches_, watch);
}

gboolean InputWatch::build(const gchar *path, GError **error) {
  inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_.get() < 0) {
    const int saved = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
                "Failed to watch “%s”: inotify_init1() failed: %s", path,
                g_strerror(saved));
    return FALSE;
  }
  if (watches_ != nullptr)
    g_array_unref(watches_);
  watches_ = g_array_new(FALSE, FALSE, sizeof(Watch));
  g_array_set_clear_func(watches_, clear_watch);

  // What is left to resolve, from the folder dir on.
  g_autofree gchar *rest = g_strdup(path);
  const gchar *next = rest;
  Fd dir(open_path(AT_FDCWD, "/", O_DIRECTORY));
  int links = 0;
  while (dir.get() >= 0) {
    next += strspn(next, "/");
    if (*next == '\0') {
      // The path ends at this folder.
      watch(dir.get(), kContentEvents, nullptr);
      break;
    }
    const gchar *end = strchrnul(next, '/');
    g_autofree gchar *name = g_strndup(next, end - next);
    next = end;
    if (strcmp(name, ".") == 0)
      continue;
    watch(dir.get(), kFolderEvents, name);

    struct stat st;
    if (fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      break;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t length =
          readlinkat(dir.get(), name, target, sizeof target - 1);
      if (++links > kMaxLinks || length <= 0)
        break;
      target[length] = '\0';
      gchar *joined = g_strconcat(target, "/", next, nullptr);
      g_free(rest);
      rest = joined;
      next = rest;
      if (target[0] == '/')
        dir.reset(open_path(AT_FDCWD, "/", O_DIRECTORY));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      dir.reset(open_path(dir.get(), name, O_DIRECTORY));
      continue;
    }
    // Anything else ends the path, or makes the rest of it fail.
    if (next[strspn(next, "/")] == '\0') {
      const Fd last(open_path(dir.get(), name, 0));
      if (last.get() >= 0)
        watch(last.get(), kContentEvents, nullptr);
    }
    break;
  }
  return TRUE;
}

gboolean InputWatch::read_changes() {
  alignas(struct inotify_event) char buffer[4096];
  gboolean changed = FALSE;
  for (;;) {
    const ssize_t length = read(inotify_.get(), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR)
      continue;
    if (length <= 0)
      return changed;
    for (const char *at = buffer; at < buffer + length;) {
      const auto *event = reinterpret_cast<const struct inotify_event *>(at);
      at += sizeof *event + event->len;
      // Events were lost: anything may have changed.
      if (event->mask & IN_Q_OVERFLOW)
        changed = TRUE;
      for (guint i = 0; !changed && i < watches_->len; i++) {
        const Watch &watch = g_array_index(watches_, Watch, i);
        changed = watch.wd == event->wd &&
                  (watch.name == nullptr || event->len == 0 ||
                   strcmp(watch.name, event->name) == 0);
      }
    }
  }
}
