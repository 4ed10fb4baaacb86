#ifndef SYNC_TAVREL_CONF_START_GUARD_H_
#define SYNC_TAVREL_CONF_START_GUARD_H_

#include <glib.h>
#include <sys/inotify.h>

#include "fd.h"

// How the starts of sync-tavrel-conf.service that ended went, as the events
// of the watcher's folder tell.
struct StartsSeen {
  // A run took the watcher's mark: the service starts again.
  bool run_took_mark = false;
  // A start ended that never took the mark that was there when it began: it
  // failed before its run, and its mark has been taken away.
  bool failed_before_run = false;
  // The last start that ended: whether its run said that it succeeded. Only
  // where ended is set.
  bool ended = false;
  bool succeeded = false;
};

// The service's starts, as its runtime folder kStartedName in the watcher's
// folder shows them (systemd makes it before anything of the start can fail,
// and removes it when the service stops), the mark, as the run takes it, and
// the run's word that it succeeded; a mark that a failed start leaves is
// taken away, so that the path unit does not start the service again at
// once. Logs nothing.
class StartGuard {
 public:
  // folder: the watcher's folder, open.
  explicit StartGuard(int folder) : folder_(folder) {}

  // Watches the watcher's folder, from now on.
  gboolean watch(GError **error);
  int fd() const { return inotify_.get(); }

  // Marks a change for the path unit.
  gboolean mark(GError **error);
  // Tells the run whether the input's name is there, as the watcher sees it:
  // what the run's sandbox should show.
  void tell_named(bool named);

  // Reads what happened in the folder since the last read.
  StartsSeen read();
  // Takes one event of the folder's into seen.
  void take(const struct inotify_event &event, StartsSeen *seen);

 private:
  int folder_;
  Fd inotify_{-1};
  // Whether the mark is there, as far as the events read so far tell.
  bool mark_ = false;
  int own_removals_ = 0;
  // A start in progress, whether the mark was there when it began, whether
  // its run took one, and whether its run said that it succeeded.
  bool started_ = false;
  bool marked_at_start_ = false;
  bool taken_ = false;
  bool succeeded_ = false;
};

#endif  // SYNC_TAVREL_CONF_START_GUARD_H_
