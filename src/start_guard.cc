/*
 * Turns inotify events from one folder into verdicts on how a service's starts ended. read drains
 * the queue that watch opened and passes each event to take, whose state outlives the call, so a
 * start may begin in one read and end in another. mark sets mark_ at once; after that it follows
 * the events.
 */
#include "start_guard.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "errno_error.h"
#include "inotify_events.h"
#include "service.h"

gboolean StartGuard::watch(GError **error) {
  inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_.get() < 0 ||
      inotify_add_watch(inotify_.get(), kChangedFolder,
                        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) <
          0)
    return set_action_error(error, "Failed to watch", kChangedFolder);
  return TRUE;
}

gboolean StartGuard::mark(GError **error) {
  const Fd mark(openat(folder_, kChangedName,
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (mark.get() < 0)
    return set_action_error(error, "Failed to create file", kChangedMark);
  mark_ = true;
  return TRUE;
}

void StartGuard::tell_named(bool named) {
  if (named)
    Fd(openat(folder_, kNamedName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
              0600));
  else
    unlinkat(folder_, kNamedName, 0);
}

StartsSeen StartGuard::read() {
  StartsSeen seen;
  read_inotify_events(inotify_.get(), [&](const struct inotify_event &event) {
    take(event, &seen);
  });
  return seen;
}

void StartGuard::take(const struct inotify_event &event, StartsSeen *seen) {
  const bool came = event.mask & (IN_CREATE | IN_MOVED_TO);
  // Events were lost: what began cannot be told, so nothing is taken away.
  if (event.mask & IN_Q_OVERFLOW) {
    // With started_ cleared, the removal that ends this start reports nothing, not even a failure.
    started_ = false;
    return;
  }
  if (event.len == 0)
    return;
  if (strcmp(event.name, kChangedName) == 0) {
    if (came) {
      mark_ = true;
    } else if (own_removals_ > 0) {
      // The unlink below comes back later as a deletion event; counting it off here keeps it from
      // passing for a run's.
      own_removals_--;
    } else {
      mark_ = false;
      taken_ |= started_;
      seen->run_took_mark |= started_;
    }
  } else if (strcmp(event.name, kSucceededName) == 0) {
    succeeded_ |= came && started_;
  } else if (strcmp(event.name, kStartedName) == 0) {
    if (came) {
      started_ = true;
      marked_at_start_ = mark_;
      taken_ = false;
      succeeded_ = false;
    } else if (started_) {
      started_ = false;
      seen->ended = true;
      seen->succeeded = succeeded_;
      // If a run took the mark and an edit made it anew, taken_ is true and the new mark stays.
      if (marked_at_start_ && !taken_ && mark_) {
        if (unlinkat(folder_, kChangedName, 0) == 0) {
          // Counted only on success: a failed unlink sends no event, and the count would swallow a
          // run's later removal.
          own_removals_++;
          mark_ = false;
        }
        seen->failed_before_run = true;
      }
    }
  }
}
