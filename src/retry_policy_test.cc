#include "retry_policy.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr gint64 kS = G_TIME_SPAN_SECOND;

// The times of the retries after a first failure at 0, when each retry's run
// fails 1 s after it starts, up to until.
std::vector<gint64> retries_until(gint64 until) {
  RetryPolicy retry;
  std::vector<gint64> at;
  retry.failed(0);
  while (retry.pending() && retry.due() <= until) {
    const gint64 now = retry.due();
    at.push_back(now);
    retry.retried();
    retry.failed(now + kS);
  }
  return at;
}

TEST(RetryPolicyTest, RetriesSoonAtFirstThenLessOftenUpToAnHour) {
  const std::vector<gint64> at = retries_until(30 * G_TIME_SPAN_HOUR);
  ASSERT_GE(at.size(), 4u);
  EXPECT_EQ(RetryPolicy::kMinPause, at[0]);
  // A cause repaired at any moment is retried within half the time since
  // the first failure, 5 s at least and an hour at most, plus the run.
  gint64 before = 0;
  for (const gint64 now : at) {
    const gint64 pause = now - before;
    EXPECT_GE(pause, RetryPolicy::kMinPause) << now / kS;
    EXPECT_LE(pause, MAX(RetryPolicy::kMinPause, (before + kS) / 2) + kS)
        << now / kS;
    EXPECT_LE(pause, RetryPolicy::kMaxPause + kS) << now / kS;
    before = now;
  }
  // In the first two minutes, about a minute at most between retries.
  for (size_t i = 1; i < at.size() && at[i] <= 2 * 60 * kS; i++)
    EXPECT_LE(at[i] - at[i - 1], 61 * kS) << at[i] / kS;
  // The pause reaches its cap, an hour, and stays there: about one failed
  // run an hour, not fewer.
  EXPECT_EQ(RetryPolicy::kMaxPause + kS, at.back() - at[at.size() - 2]);
  EXPECT_GT(at.size(), 29u);
  EXPECT_LT(at.size(), 60u);
}

TEST(RetryPolicyTest, ARunThatSucceedsEndsTheSeries) {
  RetryPolicy retry;
  retry.failed(0);
  retry.failed(600 * kS);
  EXPECT_TRUE(retry.failing());
  EXPECT_EQ(900 * kS, retry.due());
  retry.succeeded();
  EXPECT_FALSE(retry.pending());
  EXPECT_FALSE(retry.failing());
  // The next failure starts a series of its own, with the shortest pause.
  retry.failed(700 * kS);
  EXPECT_EQ(700 * kS + RetryPolicy::kMinPause, retry.due());
}

TEST(RetryPolicyTest, NothingIsDueWithoutAFailure) {
  RetryPolicy retry;
  EXPECT_FALSE(retry.pending());
  retry.succeeded();
  EXPECT_FALSE(retry.pending());
  retry.failed(10 * kS);
  retry.retried();
  EXPECT_FALSE(retry.pending());
  EXPECT_TRUE(retry.failing());
}

}  // namespace
