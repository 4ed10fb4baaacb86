// watch: sync-tavrel-conf-watch.service. Marks every change of the profile
// configuration, of a link or folder on its way, and its own start, for
// sync-tavrel-conf.path, which then starts sync-tavrel-conf.service. It
// never stops watching, so no change goes unseen, and marks at most once a
// second, so that an input that never rests runs the tool at most that
// often. It reads no file. Reports only to standard error, the journal.

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "input_watch.h"
#include "profile_sync.h"
#include "service.h"

namespace {

constexpr gint64 kMarkInterval = G_USEC_PER_SEC;

gboolean mark(int folder, GError **error) {
  const Fd mark(openat(folder, "changed",
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (mark.get() < 0) {
    const int saved = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
                "Failed to create file “%s”: %s", kChangedMark,
                g_strerror(saved));
    return FALSE;
  }
  return TRUE;
}

gboolean watch(GError **error) {
  const Fd folder(open(kChangedFolder, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    const int saved = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
                "Failed to open folder “%s”: %s", kChangedFolder,
                g_strerror(saved));
    return FALSE;
  }
  InputWatch watches[2];
  InputWatch *current = &watches[0], *next = &watches[1];
  // Whatever changed while no one watched is marked at the start.
  if (!current->build(PROFILES_CONF_PATH, error) || !mark(folder.get(), error))
    return FALSE;
  gint64 marked = g_get_monotonic_time();
  bool pending = false;
  for (;;) {
    int timeout = -1;
    if (pending) {
      const gint64 wait = marked + kMarkInterval - g_get_monotonic_time();
      timeout = wait > 0 ? static_cast<int>((wait + 999) / 1000) : 0;
    }
    struct pollfd ready = {current->fd(), POLLIN, 0};
    if (poll(&ready, 1, timeout) < 0 && errno != EINTR) {
      const int saved = errno;
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
                  "Failed to wait for changes: poll() failed: %s",
                  g_strerror(saved));
      return FALSE;
    }
    // The new watch is in place before the mark, so that a change after it
    // either shows in the new watch or is older than the mark.
    if ((ready.revents & POLLIN) && current->read_changes()) {
      if (!next->build(PROFILES_CONF_PATH, error))
        return FALSE;
      std::swap(current, next);
      pending = true;
    }
    if (pending && g_get_monotonic_time() >= marked + kMarkInterval) {
      if (!mark(folder.get(), error))
        return FALSE;
      marked = g_get_monotonic_time();
      pending = false;
    }
  }
}

}  // namespace

int main() {
  g_autoptr(GError) error = nullptr;
  watch(&error);
  fprintf(stderr, "%s\n", error->message);
  return 1;
}
