#include "start_guard.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fd.h"
#include "service.h"
#include "test_files.h"

namespace {

// One event of the watcher's folder: what happened to which name.
struct Event {
  uint32_t mask;
  const char *name;
};

struct Seen {
  bool run_took_mark, failed_before_run, ended, succeeded;
};

struct Case {
  const char *what;
  // Whether the mark is there before the first event.
  bool marked;
  std::vector<Event> events;
  Seen want;
  // Whether the guard took the mark away.
  bool mark_removed;
};

constexpr uint32_t kCame = IN_CREATE, kWent = IN_DELETE;

// A case is named by what it is: GoogleTest would otherwise print its bytes,
// padding and all.
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class StartGuardTest : public FolderTest,
                       public ::testing::WithParamInterface<Case> {};

TEST_P(StartGuardTest, TellsHowEachStartEnded) {
  const Case &c = GetParam();
  const Fd folder(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  StartGuard guard(folder.get());
  if (c.marked) {
    ASSERT_TRUE(guard.mark(nullptr));
  }
  StartsSeen seen;
  for (const Event &e : c.events) {
    alignas(struct inotify_event) char buffer[sizeof(struct inotify_event) + 32] = {};
    auto *event = reinterpret_cast<struct inotify_event *>(buffer);
    event->mask = e.mask;
    event->len = e.name != nullptr ? 32 : 0;
    if (e.name != nullptr)
      snprintf(event->name, 32, "%s", e.name);
    guard.take(*event, &seen);
  }
  EXPECT_EQ(c.want.run_took_mark, seen.run_took_mark) << c.what;
  EXPECT_EQ(c.want.failed_before_run, seen.failed_before_run) << c.what;
  EXPECT_EQ(c.want.ended, seen.ended) << c.what;
  EXPECT_EQ(c.want.succeeded, seen.succeeded) << c.what;
  EXPECT_EQ(c.marked && !c.mark_removed,
            access(path(kChangedName).c_str(), F_OK) == 0)
      << c.what;
}

// What the watcher tells the run follows what it saw last, either way, and
// a word already there or already gone is no error.
class StartGuardNamedTest : public FolderTest {};

TEST_F(StartGuardNamedTest, FollowsWhatTheWatcherSawLast) {
  const Fd folder(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  StartGuard guard(folder.get());
  std::string told;
  for (const bool named : {false, true, true, false, false, true}) {
    guard.tell_named(named);
    told += access(path(kNamedName).c_str(), F_OK) == 0 ? '1' : '0';
  }
  EXPECT_EQ("011001", told);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, StartGuardTest,
    ::testing::Values(
        Case{"a run that takes the mark and succeeds",
             true,
             {{kCame, kStartedName},
              {kWent, kChangedName},
              {kCame, kSucceededName},
              {kWent, kStartedName}},
             {true, false, true, true},
             false},
        Case{"a run that takes the mark and fails",
             true,
             {{kCame, kStartedName}, {kWent, kChangedName}, {kWent, kStartedName}},
             {true, false, true, false},
             false},
        Case{"a start that fails before its run",
             true,
             {{kCame, kStartedName}, {kWent, kStartedName}},
             {false, true, true, false},
             true},
        // The guard's own removal of the mark is no run's.
        Case{"the guard's own removal, then a start by hand",
             true,
             {{kCame, kStartedName},
              {kWent, kStartedName},
              {kWent, kChangedName},
              {kCame, kStartedName},
              {kCame, kSucceededName},
              {kWent, kStartedName}},
             {false, true, true, true},
             true},
        // A change marked during the run is there at its end, but the run
        // took the one before.
        Case{"an edit during a run that took its mark",
             true,
             {{kCame, kStartedName},
              {kWent, kChangedName},
              {kCame, kChangedName},
              {kCame, kSucceededName},
              {kWent, kStartedName}},
             {true, false, true, true},
             false},
        Case{"a start by hand, with no mark, that succeeds",
             false,
             {{kCame, kStartedName}, {kCame, kSucceededName}, {kWent, kStartedName}},
             {false, false, true, true},
             false},
        Case{"a start by hand that fails in its run",
             false,
             {{kCame, kStartedName}, {kWent, kStartedName}},
             {false, false, true, false},
             false},
        // The last start's word counts, not an earlier one's.
        Case{"a failed run after one that succeeded",
             true,
             {{kCame, kStartedName},
              {kWent, kChangedName},
              {kCame, kSucceededName},
              {kWent, kStartedName},
              {kCame, kStartedName},
              {kWent, kStartedName}},
             {true, false, true, false},
             false},
        // A run's word from an earlier start is not this one's.
        Case{"a word of success before the start",
             false,
             {{kCame, kSucceededName}, {kCame, kStartedName}, {kWent, kStartedName}},
             {false, false, true, false},
             false},
        Case{"lost events during a start",
             true,
             {{kCame, kStartedName}, {IN_Q_OVERFLOW, nullptr}, {kWent, kStartedName}},
             {false, false, false, false},
             false},
        Case{"a start that began before the watcher",
             true,
             {{kWent, kChangedName}, {kWent, kStartedName}},
             {false, false, false, false},
             false}));

}  // namespace
