#include "mark_policy.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr gint64 kMs = G_TIME_SPAN_MILLISECOND;

// The marks that the watcher makes for changes every `every` from 0 until
// `until`, when each mark's start fails before its run if `failing`; the
// watcher wakes at each change and when the next mark is due.
std::vector<gint64> marks_for(gint64 every, gint64 until, bool failing) {
  MarkPolicy policy;
  std::vector<gint64> marks;
  gint64 next_change = 0;
  for (;;) {
    const gint64 due = policy.pending() ? policy.due() : G_MAXINT64;
    const gint64 now = MIN(due, next_change);
    if (now > until + 20 * G_TIME_SPAN_SECOND)
      return marks;
    if (now == next_change) {
      policy.changed(now);
      next_change = now + every <= until ? now + every : G_MAXINT64;
    }
    if (policy.pending() && policy.due() <= now) {
      policy.marked(now);
      marks.push_back(now);
      if (failing)
        policy.start_failed(now + 20 * kMs);
      else
        policy.run_took_mark();
    }
  }
}

TEST(MarkPolicyTest, MarksALoneChangeOnceItSettles) {
  MarkPolicy policy;
  EXPECT_FALSE(policy.pending());
  policy.changed(1000 * kMs);
  ASSERT_TRUE(policy.pending());
  EXPECT_EQ(1000 * kMs + MarkPolicy::kSettle, policy.due());
  // An edit's events close together are one change.
  policy.changed(1010 * kMs);
  EXPECT_EQ(1010 * kMs + MarkPolicy::kSettle, policy.due());
  policy.marked(policy.due());
  EXPECT_FALSE(policy.pending());
}

TEST(MarkPolicyTest, MarksAWriterThatNeverStopsAllTheSame) {
  const std::vector<gint64> marks = marks_for(5 * kMs, 400 * kMs, false);
  ASSERT_FALSE(marks.empty());
  EXPECT_EQ(MarkPolicy::kMaxSettle, marks[0]);
}

TEST(MarkPolicyTest, MarksTheSecondOfTwoCloseEditsAtOnce) {
  MarkPolicy policy;
  policy.changed(0);
  policy.marked(policy.due());
  policy.changed(200 * kMs);
  EXPECT_EQ(200 * kMs + MarkPolicy::kSettle, policy.due());
}

TEST(MarkPolicyTest, MarksAnInputThatNeverRestsAboutOnceASecond) {
  // A link flipped every 40 ms for 10 s: two at once, then one a second,
  // so never more than three in two seconds.
  const std::vector<gint64> marks =
      marks_for(40 * kMs, 10 * G_TIME_SPAN_SECOND, false);
  EXPECT_GE(marks.size(), 10u);
  EXPECT_LE(marks.size(), 12u);
  for (size_t i = 3; i < marks.size(); i++)
    EXPECT_GE(marks[i] - marks[i - 3], 2 * MarkPolicy::kInterval) << i;
}

TEST(MarkPolicyTest, SpacesMarksOutWhereTheWalkIsLong) {
  // Walks of 250 ms: one mark each 5 s, a twentieth of a core, less the
  // second of credit that lets two close edits through.
  MarkPolicy policy;
  policy.changed(0);
  policy.marked(policy.due(), 250 * kMs);
  policy.changed(100 * kMs);
  EXPECT_EQ(MarkPolicy::kSettle + 4 * G_TIME_SPAN_SECOND, policy.due());
  policy.marked(policy.due(), 250 * kMs);
  policy.changed(5 * G_TIME_SPAN_SECOND);
  EXPECT_EQ(MarkPolicy::kSettle + 9 * G_TIME_SPAN_SECOND, policy.due());
  // However long the walk, the next mark comes within kMaxSpacing.
  policy.marked(policy.due(), 10 * G_TIME_SPAN_SECOND);
  policy.changed(10 * G_TIME_SPAN_SECOND);
  EXPECT_EQ(MarkPolicy::kSettle + 9 * G_TIME_SPAN_SECOND +
                MarkPolicy::kMaxSpacing,
            policy.due());
}

TEST(MarkPolicyTest, BacksOffWhileStartsFailAndRecoversAfterARun) {
  const std::vector<gint64> marks =
      marks_for(40 * kMs, 10 * G_TIME_SPAN_SECOND, true);
  // Marks at about 0, 1, 3 and 7 s, then one each 8 s.
  size_t in_ten_seconds = 0;
  for (gint64 mark : marks)
    in_ten_seconds += mark < 10 * G_TIME_SPAN_SECOND;
  EXPECT_EQ(4u, in_ten_seconds);
  for (size_t i = 4; i < marks.size(); i++)
    EXPECT_LE(marks[i] - marks[i - 1], MarkPolicy::kMaxBackOff + 50 * kMs) << i;

  MarkPolicy policy;
  policy.changed(0);
  policy.marked(policy.due());
  policy.start_failed(20 * kMs);
  policy.changed(100 * kMs);
  EXPECT_EQ(20 * kMs + MarkPolicy::kInterval, policy.due());
  policy.marked(policy.due());
  // Once a run takes a mark, a change is marked as it settles again.
  policy.run_took_mark();
  policy.changed(5000 * kMs);
  EXPECT_EQ(5000 * kMs + MarkPolicy::kSettle, policy.due());
}

}  // namespace
