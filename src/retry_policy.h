#ifndef SYNC_TAVREL_CONF_RETRY_POLICY_H_
#define SYNC_TAVREL_CONF_RETRY_POLICY_H_

#include <glib.h>

// When the watcher runs the service again after a failed start, with no
// change to mark: after a pause of half the time that its starts have been
// failing, at least kMinPause and at most kMaxPause, so that a cause repaired
// in the first minutes is synced within about a minute, and one repaired
// later within the hour at worst, with one failed run per pause at most.
// Times are microseconds.
class RetryPolicy {
 public:
  static constexpr gint64 kMinPause = 5 * G_TIME_SPAN_SECOND;
  static constexpr gint64 kMaxPause = G_TIME_SPAN_HOUR;

  // A start ended at now without its run succeeding.
  void failed(gint64 now);
  // A start ended with its run succeeding.
  void succeeded();
  // Whether a retry is due at some time, and when.
  bool pending() const { return due_ >= 0; }
  gint64 due() const { return due_; }
  // The retry was marked.
  void retried() { due_ = -1; }
  // Whether starts have failed since the last run that succeeded.
  bool failing() const { return first_failure_ >= 0; }

 private:
  gint64 first_failure_ = -1;
  gint64 due_ = -1;
};

#endif  // SYNC_TAVREL_CONF_RETRY_POLICY_H_
