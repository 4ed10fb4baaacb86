#include "mark_policy.h"

void MarkPolicy::changed(gint64 now, bool ended) {
  if (first_change_ < 0)
    first_change_ = now;
  last_change_ = now;
  ended_ = ended;
}

gint64 MarkPolicy::allowed() const {
  // A mark spends one of the bucket's kBurst; one comes back each kInterval.
  return MAX(full_at_ - (kBurst - 1) * kInterval, back_off_until_);
}

gint64 MarkPolicy::due() const {
  // Settled: the edit ended, or quiet for kSettle, or pending for kMaxSettle
  // under a writer that never stops.
  const gint64 settled =
      ended_ ? last_change_
             : MIN(last_change_ + kSettle, first_change_ + kMaxSettle);
  return MAX(settled, allowed());
}

gint64 MarkPolicy::wake(gint64 now) const {
  const gint64 allowed_at = allowed();
  return allowed_at > now ? allowed_at : due();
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
