// watch: sync-tavrel-conf-watch.service. Marks every change of the profile
// configuration, of a link or folder on its way, and its own start, for
// sync-tavrel-conf.path, which then starts sync-tavrel-conf.service. It
// never stops watching, so no change goes unseen, and marks as MarkPolicy
// says, so that an input that never rests runs the tool at most about once a
// second. A start of the service that ends without its run taking the mark
// failed before the run began (its sandbox, a missing folder or program):
// the watcher takes that mark away itself, so that the path unit does not
// start the service again at once, and waits before the next mark. A start
// that failed, before or in its run, is marked again after a pause, as
// RetryPolicy says, until a run succeeds. A mount or unmount, which no watch
// shows, counts as a change wherever it is. It reads no file. Reports only to
// standard error, the journal.

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "errno_error.h"
#include "input_name.h"
#include "input_watch.h"
#include "mark_policy.h"
#include "profile_sync.h"
#include "retry_policy.h"
#include "service.h"
#include "start_guard.h"

namespace {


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
    return set_action_error(error, "Failed to open folder", kChangedFolder);
  // A mount or an unmount on the way shows in no watch: the mount table
  // tells of each, as a priority event that re-arms itself.
  const Fd mounts(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (mounts.get() < 0)
    return set_action_error(error, "Failed to open", "/proc/self/mountinfo");
  StartGuard starts(folder.get());
  InputWatch input;
  MarkPolicy policy;
  RetryPolicy retry;
  // The new watch is in place before the mark, so that a change after it
  // either shows in the new watch or is older than the mark.
  auto mark_input = [&]() -> gboolean {
    const gint64 cpu = cpu_time();
    if (!input.build(PROFILES_CONF_PATH, error))
      return FALSE;
    starts.tell_named(input_named());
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
    gint64 wake = G_MAXINT64;
    if (policy.pending())
      wake = policy.wake(before);
    if (retry.pending())
      wake = MIN(wake, retry.due());
    int timeout = -1;
    if (wake != G_MAXINT64) {
      const gint64 wait = wake - before;
      timeout = wait > 0 ? static_cast<int>(MIN((wait + 999) / 1000, G_MAXINT))
                         : 0;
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
    if (ready[0].revents & POLLIN) {
      const StartsSeen seen = starts.read();
      if (seen.failed_before_run)
        policy.start_failed(now);
      if (seen.run_took_mark)
        policy.run_took_mark();
      if (seen.ended && seen.succeeded) {
        retry.succeeded();
      } else if (seen.ended) {
        // Said once a series; systemd logs each start, and the run why.
        if (!retry.failing())
          fprintf(stderr,
                  "<4>sync-tavrel-conf.service failed%s; it starts again at "
                  "the next change, and by itself after a pause that grows "
                  "while it fails, from 5 s to an hour\n",
                  seen.failed_before_run ? " before its run began" : "");
        retry.failed(now);
      }
    }
    if (retry.pending() && retry.due() <= now) {
      retry.retried();
      policy.changed(now);
    }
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
