#include "mark_policy.h"

void MarkPolicy::changed(gint64 now) {
  if (first_change_ < 0)
    first_change_ = now;
  last_change_ = now;
}

gint64 MarkPolicy::due() const {
  // Settled: quiet for kSettle, or pending for kMaxSettle under a writer
  // that never stops.
  const gint64 settled =
      MIN(last_change_ + kSettle, first_change_ + kMaxSettle);
  // A mark spends one of the bucket's kBurst; one comes back each kInterval.
  const gint64 allowed = full_at_ - (kBurst - 1) * kInterval;
  return MAX(settled, MAX(allowed, back_off_until_));
}

void MarkPolicy::marked(gint64 now, gint64 walk) {
  first_change_ = -1;
  last_change_ = -1;
  full_at_ = MAX(full_at_, now) +
             CLAMP(kWalkShare * walk, kInterval, kMaxSpacing);
}

void MarkPolicy::start_failed(gint64 now) {
  gint64 wait = kInterval << MIN(failures_, 30);
  failures_++;
  back_off_until_ = now + MIN(wait, kMaxBackOff);
}

void MarkPolicy::run_took_mark() {
  failures_ = 0;
  back_off_until_ = 0;
}
