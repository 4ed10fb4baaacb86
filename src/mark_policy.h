#ifndef SYNC_TAVREL_CONF_MARK_POLICY_H_
#define SYNC_TAVREL_CONF_MARK_POLICY_H_

#include <glib.h>

// When the watcher marks a change for sync-tavrel-conf.path: once the input
// has settled, so that one edit gives one run, and at once where an event
// ends the edit (its writer's close, a name moved into place); at most about
// once a second over time, with a second mark at once after a quiet spell,
// so that no account can run the service more often; and, after a start
// that failed before its run took the mark, only after a wait that doubles
// with each such failure, up to kMaxBackOff, so that a unit that cannot
// start is not started in a loop. Where the walk that comes before each mark
// is long, the marks are spaced out more, up to kMaxSpacing, so that walking
// takes the watcher at most a twentieth of a core. Times are microseconds.
class MarkPolicy {
 public:
  static constexpr gint64 kSettle = 30 * G_TIME_SPAN_MILLISECOND;
  static constexpr gint64 kMaxSettle = 150 * G_TIME_SPAN_MILLISECOND;
  static constexpr gint64 kInterval = G_TIME_SPAN_SECOND;
  static constexpr int kBurst = 2;
  static constexpr gint64 kMaxBackOff = 8 * G_TIME_SPAN_SECOND;
  static constexpr gint64 kWalkShare = 20;
  static constexpr gint64 kMaxSpacing = 8 * G_TIME_SPAN_SECOND;

  // A change of the input seen at now; ended: the last events read ended an
  // edit, so that nothing more of it is to come.
  void changed(gint64 now, bool ended = false);
  // Whether a change waits for its mark.
  bool pending() const { return first_change_ >= 0; }
  // When the pending change is to be marked; only while pending().
  gint64 due() const;
  // Whether the input's events are read as they come at now: while nothing
  // is pending, and while a change settles, so that the rest of an edit is
  // seen as the same change. While the mark waits for the bucket or a
  // back-off, they wait in the kernel's queue, to be read once when it is
  // due: however fast an account makes them, a wait costs the same.
  bool reads(gint64 now) const { return !pending() || allowed() <= now; }
  // When to look again at the pending change: when it is due, or sooner,
  // when the wait for the bucket or a back-off ends and reading begins.
  gint64 wake(gint64 now) const;
  // The mark was made at now, after a walk of the input that took walk of
  // CPU time.
  void marked(gint64 now, gint64 walk = 0);
  // A start of the service ended at now without its run taking the mark.
  void start_failed(gint64 now);
  // A run took the mark: the service starts again.
  void run_took_mark();
  // Whether starts have failed since a run last took a mark.
  bool failing() const { return failures_ > 0; }

 private:
  // The earliest time at which the bucket and the back-off allow a mark.
  gint64 allowed() const;

  gint64 first_change_ = -1;
  gint64 last_change_ = -1;
  bool ended_ = false;
  // Marks may come kBurst at once, then one each kInterval, or each
  // kWalkShare walks: the earliest time at which the bucket would be full
  // again.
  gint64 full_at_ = 0;
  gint64 back_off_until_ = 0;
  int failures_ = 0;
};

#endif  // SYNC_TAVREL_CONF_MARK_POLICY_H_
