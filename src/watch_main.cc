// watch: sync-tavrel-conf-watch.service. Marks every change of the profile
// configuration, of a link or folder on its way, and its own start, for
// sync-tavrel-conf.path, which then starts sync-tavrel-conf.service. It
// never stops watching, so no change goes unseen, and marks as MarkPolicy
// says, so that an input that never rests runs the tool at most about once a
// second. A start of the service that ends without its run taking the mark
// failed before the run began (its sandbox, a missing folder or program):
// the watcher takes that mark away itself, so that the path unit does not
// start the service again at once, and waits before the next mark. A mount
// or unmount, which no watch shows, counts as a change wherever it is. It
// reads no file. Reports only to standard error, the journal.

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "inotify_events.h"
#include "input_name.h"
#include "input_watch.h"
#include "mark_policy.h"
#include "profile_sync.h"
#include "service.h"

namespace {

// Sets error as "ACTION “NAME”: what errno says".
gboolean set_errno_error(GError **error, const char *action, const char *name) {
  const int saved = errno;
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
              "%s “%s”: %s", action, name, g_strerror(saved));
  return FALSE;
}

// The service's starts, as its runtime folder kStartedName in the watcher's
// folder shows them (systemd makes it before anything of the start can fail,
// and removes it when the service stops), and the mark, as the run takes it.
class Starts {
 public:
  explicit Starts(int folder) : folder_(folder) {}

  gboolean watch(GError **error) {
    inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify_.get() < 0 ||
        inotify_add_watch(inotify_.get(), kChangedFolder,
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO) < 0)
      return set_errno_error(error, "Failed to watch", kChangedFolder);
    return TRUE;
  }
  int fd() const { return inotify_.get(); }

  gboolean mark(GError **error) {
    const Fd mark(openat(folder_, kChangedName,
                         O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (mark.get() < 0)
      return set_errno_error(error, "Failed to create file", kChangedMark);
    mark_ = true;
    return TRUE;
  }

  // Tells the run whether the input's name is there, as this watcher sees
  // it: what the run's sandbox should show.
  void tell_named() {
    if (input_named())
      Fd(openat(folder_, kNamedName,
                O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    else
      unlinkat(folder_, kNamedName, 0);
  }

  // Reads what happened in the folder; returns FALSE when a start of the
  // service ended that never took the mark that was there when it began.
  // That mark is then taken away.
  gboolean read(gboolean *run_took_mark) {
    gboolean all_ran = TRUE;
    read_inotify_events(inotify_.get(), [&](const struct inotify_event &event) {
      all_ran &= take(event, run_took_mark);
    });
    return all_ran;
  }

 private:
  gboolean take(const struct inotify_event &event, gboolean *run_took_mark) {
    const bool came = event.mask & (IN_CREATE | IN_MOVED_TO);
    // Events were lost: what began cannot be told, so nothing is taken away.
    if (event.mask & IN_Q_OVERFLOW) {
      started_ = false;
      return TRUE;
    }
    if (event.len == 0)
      return TRUE;
    if (strcmp(event.name, kChangedName) == 0) {
      if (came) {
        mark_ = true;
      } else if (own_removals_ > 0) {
        own_removals_--;
      } else {
        mark_ = false;
        taken_ |= started_;
        *run_took_mark |= started_;
      }
    } else if (strcmp(event.name, kStartedName) == 0) {
      if (came) {
        started_ = true;
        marked_at_start_ = mark_;
        taken_ = false;
      } else if (started_) {
        started_ = false;
        if (marked_at_start_ && !taken_ && mark_) {
          if (unlinkat(folder_, kChangedName, 0) == 0) {
            own_removals_++;
            mark_ = false;
          }
          return FALSE;
        }
      }
    }
    return TRUE;
  }

  int folder_;
  Fd inotify_{-1};
  // Whether the mark is there, as far as the events read so far tell.
  bool mark_ = false;
  int own_removals_ = 0;
  // A start in progress, whether the mark was there when it began, and
  // whether its run took one.
  bool started_ = false;
  bool marked_at_start_ = false;
  bool taken_ = false;
};

// The CPU time that this process has used, in microseconds: what a walk
// costs the machine, however busy it is.
gint64 cpu_time() {
  struct timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * G_USEC_PER_SEC + now.tv_nsec / 1000;
}

gboolean watch(GError **error) {
  const Fd folder(open(kChangedFolder, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0)
    return set_errno_error(error, "Failed to open folder", kChangedFolder);
  // A mount or an unmount on the way shows in no watch: the mount table
  // tells of each, as a priority event that re-arms itself.
  const Fd mounts(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (mounts.get() < 0)
    return set_errno_error(error, "Failed to open", "/proc/self/mountinfo");
  Starts starts(folder.get());
  InputWatch input;
  MarkPolicy policy;
  // The new watch is in place before the mark, so that a change after it
  // either shows in the new watch or is older than the mark.
  auto mark_input = [&]() -> gboolean {
    const gint64 cpu = cpu_time();
    if (!input.build(PROFILES_CONF_PATH, error))
      return FALSE;
    starts.tell_named();
    if (!starts.mark(error))
      return FALSE;
    policy.marked(g_get_monotonic_time(), cpu_time() - cpu);
    return TRUE;
  };
  // Whatever changed while no one watched is marked at the start.
  if (!starts.watch(error) || !mark_input())
    return FALSE;
  for (;;) {
    const gint64 before = g_get_monotonic_time();
    const bool reads = policy.reads(before);
    int timeout = -1;
    if (policy.pending()) {
      const gint64 wait = policy.wake(before) - before;
      timeout = wait > 0 ? static_cast<int>((wait + 999) / 1000) : 0;
    }
    // The input's events are read as they come, or left in the kernel's
    // queue until the mark is due, as the policy says.
    struct pollfd ready[] = {{starts.fd(), POLLIN, 0},
                             {reads ? input.fd() : -1, POLLIN, 0},
                             {mounts.get(), POLLPRI, 0}};
    if (poll(ready, 3, timeout) < 0 && errno != EINTR) {
      const int saved = errno;
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
                  "Failed to wait for changes: poll() failed: %s",
                  g_strerror(saved));
      return FALSE;
    }
    const gint64 now = g_get_monotonic_time();
    gboolean run_took_mark = FALSE;
    if ((ready[0].revents & POLLIN) && !starts.read(&run_took_mark)) {
      // Said once until a run takes a mark again; systemd logs each start.
      if (!policy.failing())
        fprintf(stderr,
                "<4>sync-tavrel-conf.service failed before its run began; "
                "the next change starts it again, after a pause that grows "
                "while its starts fail\n");
      policy.start_failed(now);
    }
    if (run_took_mark)
      policy.run_took_mark();
    gboolean ended = FALSE;
    if ((reads ? (ready[1].revents & POLLIN) : policy.due() <= now) &&
        input.read_changes(&ended))
      policy.changed(now, ended);
    if (ready[2].revents & (POLLPRI | POLLERR))
      policy.changed(now);
    if (policy.pending() && policy.due() <= now && !mark_input())
      return FALSE;
  }
}

}  // namespace

int main() {
  g_autoptr(GError) error = nullptr;
  watch(&error);
  fprintf(stderr, "%s\n", error->message);
  return 1;
}
