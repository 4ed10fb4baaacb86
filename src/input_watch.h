#ifndef SYNC_TAVREL_CONF_INPUT_WATCH_H_
#define SYNC_TAVREL_CONF_INPUT_WATCH_H_

#include <glib.h>

#include "fd.h"

// Watches, with inotify, every step by which a path resolves: each folder on
// the way for the entry of the next step (its creation, removal, renaming or
// new attributes, a link's own included), each folder itself, and what the
// path finally names for its content. It follows links as the kernel does, at
// most 40, and stops at the first step that is missing, whose creation it
// then sees. It reads no file, and opens each step only as an O_PATH
// descriptor, watched through /proc/self/fd: a watch is always on the very
// object resolved. A change of the resolution itself is seen, so the caller
// builds a new watch after each change. Logs nothing.
class InputWatch {
 public:
  InputWatch() = default;
  ~InputWatch();
  InputWatch(const InputWatch &) = delete;
  InputWatch &operator=(const InputWatch &) = delete;

  // Watches path, absolute. Returns FALSE and sets error only when inotify
  // itself fails; a step that cannot be watched is left out.
  gboolean build(const gchar *path, GError **error);
  // The inotify descriptor, readable when events are pending.
  int fd() const { return inotify_.get(); }
  // Reads the events pending, without waiting; TRUE if one of them changes
  // what the path names or its content.
  gboolean read_changes();

 private:
  void watch(int step, guint32 events, const gchar *name);

  Fd inotify_{-1};
  // Each watch and the entry name that matters in it, or none for any event.
  GArray *watches_ = nullptr;
};

#endif  // SYNC_TAVREL_CONF_INPUT_WATCH_H_
