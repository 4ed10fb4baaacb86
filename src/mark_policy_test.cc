#include "mark_policy.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr gint64 kMs = G_TIME_SPAN_MILLISECOND;

// A change of the input's, as the watcher reads it: when it comes, and
// whether it ends an edit (a write closed, a name moved into place).
struct Event {
  gint64 at;
  bool ends;
};

// What the watcher did for a run of events.
struct Watched {
  std::vector<gint64> marks;
  // How often it read the input's events.
  size_t reads = 0;
};

// The watcher's loop over events, in the order of their times: it reads each
// as it comes while the policy reads, else leaves them queued until the mark
// is due and then reads them at once, and wakes when the policy says. Each
// mark's start fails before its run 20 ms later if failing; else its run
// takes it.
Watched watch(const std::vector<Event> &events, bool failing = false) {
  MarkPolicy policy;
  Watched watched;
  size_t next = 0;
  gint64 now = 0;
  for (;;) {
    const bool reads = policy.reads(now);
    gint64 wake = policy.pending() ? policy.wake(now) : G_MAXINT64;
    if (reads && next < events.size())
      wake = MIN(wake, MAX(events[next].at, now));
    if (wake == G_MAXINT64)
      return watched;
    now = MAX(now, wake);
    if ((reads || policy.due() <= now) && next < events.size() &&
        events[next].at <= now) {
      bool ended = false;
      for (; next < events.size() && events[next].at <= now; next++)
        ended = ended || events[next].ends;
      policy.changed(now, ended);
      watched.reads++;
    }
    if (policy.pending() && policy.due() <= now) {
      policy.marked(now);
      watched.marks.push_back(now);
      if (failing)
        policy.start_failed(now + 20 * kMs);
      else
        policy.run_took_mark();
    }
  }
}

// Changes that end nothing, every `every` from 0 until `until`.
std::vector<Event> changes_every(gint64 every, gint64 until) {
  std::vector<Event> events;
  for (gint64 at = 0; at <= until; at += every)
    events.push_back({at, false});
  return events;
}

// The marks for changes every `every` from 0 until `until`, when each mark's
// start fails before its run if `failing`.
std::vector<gint64> marks_for(gint64 every, gint64 until, bool failing) {
  return watch(changes_every(every, until), failing).marks;
}

struct Edits {
  const char *what;
  std::vector<Event> events;
  std::vector<gint64> marks;
};

const Edits kEdits[] = {
    {"written in place: truncated, written, closed",
     {{0, false}, {50, false}, {100, true}},
     {100}},
    {"replaced by a rename, as sed -i does", {{0, true}}, {0}},
    {"a change that ends nothing, a new mode or a removal",
     {{0, false}},
     {MarkPolicy::kSettle}},
    {"written slowly, and closed at last",
     {{0, false}, {10 * kMs, false}, {20 * kMs, false}, {25 * kMs, true}},
     {25 * kMs}},
    {"a change after a rename settles of its own",
     {{0, true}, {500 * kMs, false}},
     {0, 500 * kMs + MarkPolicy::kSettle}},
    {"two edits in place 200 ms apart",
     {{0, false}, {100, true}, {200 * kMs, false}, {200 * kMs + 100, true}},
     {100, 200 * kMs + 100}},
    // The bucket allows the third mark at 1 s: the write's close, queued
    // meanwhile, is read then.
    {"a third edit in place while the bucket waits",
     {{0, true},
      {200 * kMs, true},
      {400 * kMs, false},
      {400 * kMs + 100, true}},
     {0, 200 * kMs, MarkPolicy::kInterval}},
    // From 1 s on it reads again, and the close ends the settle.
    {"a write across the end of the bucket's wait",
     {{0, true},
      {100 * kMs, true},
      {990 * kMs, false},
      {995 * kMs, false},
      {1010 * kMs, true}},
     {0, 100 * kMs, 1010 * kMs}},
};

TEST(MarkPolicyTest, MarksAnEditOnceWhenItEnds) {
  for (const Edits &edits : kEdits)
    EXPECT_EQ(edits.marks, watch(edits.events).marks) << edits.what;
}

TEST(MarkPolicyTest, ReadsAnInputThatNeverRestsOnlyAsTheMarksAllow) {
  // Changes every millisecond for 10 s: read as they come only while the
  // burst's two marks settle, then twice a mark (the first change after it,
  // and the queue when the next is due), however the starts end.
  const size_t settling = 2 * (MarkPolicy::kMaxSettle / kMs + 1);
  for (bool failing : {false, true}) {
    const Watched watched =
        watch(changes_every(kMs, 10 * G_TIME_SPAN_SECOND), failing);
    EXPECT_LE(watched.reads, settling + 2 * watched.marks.size()) << failing;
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
      marks_for(40 * kMs, 60 * G_TIME_SPAN_SECOND, true);
  // Marks at about 0, 1, 3 and 7 s, then one each 8 s, the cap, for as long
  // as the changes go on.
  size_t in_ten_seconds = 0;
  for (gint64 mark : marks)
    in_ten_seconds += mark < 10 * G_TIME_SPAN_SECOND;
  EXPECT_EQ(4u, in_ten_seconds);
  ASSERT_GE(marks.size(), 9u);
  for (size_t i = 4; i < marks.size(); i++) {
    EXPECT_GE(marks[i] - marks[i - 1], MarkPolicy::kMaxBackOff) << i;
    EXPECT_LE(marks[i] - marks[i - 1], MarkPolicy::kMaxBackOff + 50 * kMs) << i;
  }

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
