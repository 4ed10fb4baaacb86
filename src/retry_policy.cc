/*
 * Spaces retries by how long failures have lasted.
 */
#include "retry_policy.h"

void RetryPolicy::failed(gint64 now) {
  if (first_failure_ < 0)
    first_failure_ = now;
  // 600 s into a series, the pause is 300 s.
  due_ = now + CLAMP((now - first_failure_) / 2, kMinPause, kMaxPause);
}

void RetryPolicy::succeeded() {
  first_failure_ = -1;
  due_ = -1;
}
