#ifndef SYNC_TAVREL_CONF_INPUT_WATCH_H_
#define SYNC_TAVREL_CONF_INPUT_WATCH_H_

#include <glib.h>
#include <sys/inotify.h>

#include "fd.h"

// Watches, with one inotify instance for its life, every step of the walk by
// which a run resolves a path, as far as the run would go: each folder on the
// way for the entry of the next step (its creation, removal, renaming or new
// attributes, a link's own included), each folder itself, and what the path
// finally names for its content. It reads no file, and watches each step
// through its O_PATH descriptor in /proc/self/fd: a watch is always on the
// very object resolved. A change of the resolution itself is seen, so the
// caller builds again after each change, which updates the watches in place.
// Logs nothing.
class InputWatch {
 public:
  InputWatch();
  ~InputWatch();
  InputWatch(const InputWatch &) = delete;
  InputWatch &operator=(const InputWatch &) = delete;

  // Watches path, and no longer what is off its way now. Returns FALSE and
  // sets error only when inotify itself fails; a step that cannot be watched
  // is left out.
  gboolean build(const gchar *path, GError **error);
  // The inotify descriptor, readable when events are pending; the same from
  // the first build on.
  int fd() const { return inotify_.get(); }
  // Reads the events pending, without waiting; TRUE if one of them changes
  // what the path names or its content. Sets *ended, where given, to whether
  // one of those ends an edit: the content's writer closed it, or a name on
  // the way was moved into place.
  gboolean read_changes(gboolean *ended = nullptr);
  // Whether event, read from fd(), may change what the path names or its
  // content: lost events may have.
  gboolean changes(const struct inotify_event &event) const;

 private:
  Fd inotify_{-1};
  // The watch descriptors of the last build, each with the build's number.
  GHashTable *wds_;
  guint generation_ = 0;
  // "WD/NAME" for each entry that matters in a watched folder, "WD/" where
  // any event of WD does.
  GHashTable *names_;
};

#endif  // SYNC_TAVREL_CONF_INPUT_WATCH_H_
