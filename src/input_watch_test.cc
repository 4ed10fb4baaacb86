#include "input_watch.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fd.h"
#include "inotify_events.h"
#include "path_walk.h"
#include "test_files.h"

namespace {

// The configuration-management layout: the input a link to a file in
// another folder, reached through a folder that is itself a link, beside
// files that do not matter.
class InputWatchTest : public FolderTest {
 public:
  using FolderTest::path;

  void write(const std::string &name, const char *text) {
    ASSERT_TRUE(g_file_set_contents(path(name).c_str(), text, -1, nullptr));
  }

  // Renames from over to, both in the test's folder.
  void move(const std::string &from, const std::string &to) {
    EXPECT_EQ(0, rename(path(from).c_str(), path(to).c_str()));
  }

  // Replaces name by a new file of text, renamed over it from its folder.
  void replace(const std::string &name, const char *text) {
    write(name + ".new", text);
    move(name + ".new", name);
  }

  // Keeps fd open until the next case, as a writer that has not closed yet.
  void keep_open(int fd) { held_.reset(fd); }

 protected:
  void SetUp() override {
    FolderTest::SetUp();
    held_.reset(-1);
    ASSERT_EQ(0, mkdir(path("cm").c_str(), 0755));
    ASSERT_EQ(0, mkdir(path("cm/v1").c_str(), 0755));
    write("cm/v1/tavrels.conf", "[g]\nk=1\n");
    write("cm/v1/other.conf", "");
    write("cm/v2.conf", "[g]\nk=2\n");
    ASSERT_EQ(0, symlink("cm/v1", path("etc").c_str()));
    ASSERT_EQ(0, symlink("tavrels.conf", path("cm/v1/input").c_str()));
    input_ = path("etc/input");
  }

  // Whether watch sees what change did, watched before it.
  bool sees(void (*change)(InputWatchTest *)) {
    InputWatch watch;
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(watch.build(input_.c_str(), &error));
    // This read also empties the queue, so a TRUE from the last read can only come from change.
    EXPECT_FALSE(watch.read_changes()) << "nothing changed yet";
    change(this);
    return watch.read_changes();
  }

  std::string input_;
  Fd held_{-1};
};

struct Change {
  const char *what;
  void (*change)(InputWatchTest *);
  bool seen;
};

const Change kChanges[] = {
    {"the file written in place",
     [](InputWatchTest *t) { t->write("cm/v1/tavrels.conf", "[g]\nk=3\n"); },
     true},
    {"the file replaced by rename",
     [](InputWatchTest *t) { t->replace("cm/v1/tavrels.conf", "[g]\nk=3\n"); },
     true},
    {"the link retargeted",
     [](InputWatchTest *t) {
       EXPECT_EQ(0, symlink("../v2.conf", t->path("cm/v1/next").c_str()));
       t->move("cm/v1/next", "cm/v1/input");
     },
     true},
    {"the folder's link swapped",
     [](InputWatchTest *t) {
       EXPECT_EQ(0, symlink("cm", t->path("next").c_str()));
       t->move("next", "etc");
     },
     true},
    {"the file's mode changed",
     [](InputWatchTest *t) {
       EXPECT_EQ(0, chmod(t->path("cm/v1/tavrels.conf").c_str(), 0600));
     },
     true},
    {"the file removed",
     [](InputWatchTest *t) {
       EXPECT_EQ(0, unlink(t->path("cm/v1/tavrels.conf").c_str()));
     },
     true},
    {"the file written by a writer that keeps it open",
     [](InputWatchTest *t) {
       const int fd = open(t->path("cm/v1/tavrels.conf").c_str(),
                           O_WRONLY | O_APPEND | O_CLOEXEC);
       EXPECT_EQ(2, ::write(fd, "#\n", 2));
       t->keep_open(fd);
     },
     true},
    {"a file renamed over the link",
     [](InputWatchTest *t) { t->replace("cm/v1/input", "[g]\nk=3\n"); },
     true},
    {"another file in the folder written",
     [](InputWatchTest *t) { t->write("cm/v1/other.conf", "x"); }, false},
    {"another file in the folder replaced by rename",
     [](InputWatchTest *t) { t->replace("cm/v1/other.conf", "x"); }, false},
    {"another file in the folder given a new mode",
     [](InputWatchTest *t) {
       EXPECT_EQ(0, chmod(t->path("cm/v1/other.conf").c_str(), 0600));
     },
     false},
    {"another file created beside the link",
     [](InputWatchTest *t) { t->write("beside", "x"); }, false},
    {"a file out of the way written",
     [](InputWatchTest *t) { t->write("cm/v2.conf", "[g]\nk=4\n"); }, false},
};

TEST_F(InputWatchTest, SeesWhatChangesTheInputAndNothingElse) {
  for (const Change &c : kChanges) {
    // The runner has already called SetUp once, so each round tears down first and the last tree
    // is left to the runner. Changes remove or relink parts of the tree, hence a fresh one each
    // time.
    TearDown();
    SetUp();
    EXPECT_EQ(c.seen, sees(c.change)) << c.what;
  }
}

TEST_F(InputWatchTest, SeesAMissingStepAppear) {
  // The walk stops in cm/v1, watching for the name missing; creating that folder counts although
  // input is still absent.
  input_ = path("etc/missing/input");
  EXPECT_TRUE(sees([](InputWatchTest *t) {
    EXPECT_EQ(0, mkdir(t->path("cm/v1/missing").c_str(), 0755));
  }));
}

TEST_F(InputWatchTest, EndsALinkCycle) {
  // The link names itself, so build gives up past 40 links, with the folder already watched for
  // loop.
  ASSERT_EQ(0, symlink("loop", path("loop").c_str()));
  input_ = path("loop");
  EXPECT_TRUE(sees([](InputWatchTest *t) {
    EXPECT_EQ(0, unlink(t->path("loop").c_str()));
  }));
}

// One inotify instance for the watch's life: a build after a change watches
// the new way, and what left the way is no longer watched.
TEST_F(InputWatchTest, BuildsAgainInPlace) {
  InputWatch watch;
  ASSERT_TRUE(watch.build(input_.c_str(), nullptr));
  const int fd = watch.fd();
  EXPECT_EQ(0, unlink(path("cm/v1/input").c_str()));
  EXPECT_EQ(0, symlink("../v2.conf", path("cm/v1/input").c_str()));
  EXPECT_TRUE(watch.read_changes());
  ASSERT_TRUE(watch.build(input_.c_str(), nullptr));
  EXPECT_EQ(fd, watch.fd());
  EXPECT_FALSE(watch.read_changes()) << "nothing changed since the build";

  // In place, so that no event of its folder's, which stays on the way, is
  // queued. Only a content watch asks for IN_MODIFY; the folders above the
  // test's own, which other processes write, may queue events of their own.
  const Fd old(open(path("cm/v1/tavrels.conf").c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(1, ::write(old.get(), "#", 1));
  guint32 masks = 0;
  read_inotify_events(watch.fd(), [&](const struct inotify_event &event) {
    masks |= event.mask;
  });
  EXPECT_EQ(0u, masks & IN_MODIFY) << "the old file is watched no more";
  write("cm/v2.conf", "[g]\nk=3\n");
  EXPECT_TRUE(watch.read_changes()) << "the new one is on it";
}

// An edit ends with its writer's close, or with a name moved into place;
// nothing else tells that no more of it is to come.
TEST_F(InputWatchTest, TellsWhichChangesEndAnEdit) {
  const Change closed = {
      "the file written in place and closed",
      [](InputWatchTest *t) {
        const Fd fd(open(t->path("cm/v1/tavrels.conf").c_str(),
                         O_WRONLY | O_TRUNC | O_CLOEXEC));
        EXPECT_EQ(2, ::write(fd.get(), "#\n", 2));
      },
      true};
  const std::pair<const char *, gboolean> kEnds[] = {
      {"the file replaced by rename", TRUE},
      {"the link retargeted", TRUE},
      {"the folder's link swapped", TRUE},
      {"the file written by a writer that keeps it open", FALSE},
      {"the file's mode changed", FALSE},
      {"the file removed", FALSE},
  };
  std::vector<std::pair<const Change *, gboolean>> cases = {{&closed, TRUE}};
  for (const auto &[what, ends] : kEnds)
    for (const Change &c : kChanges)
      if (strcmp(c.what, what) == 0)
        cases.emplace_back(&c, ends);
  ASSERT_EQ(1 + G_N_ELEMENTS(kEnds), cases.size());
  for (const auto &[c, ends] : cases) {
    TearDown();
    SetUp();
    InputWatch watch;
    ASSERT_TRUE(watch.build(input_.c_str(), nullptr));
    c->change(this);
    gboolean ended = !ends;
    EXPECT_TRUE(watch.read_changes(&ended)) << c->what;
    EXPECT_EQ(ends, ended) << c->what;
  }
}

// The queue overflowed: anything may have changed. An event of no watch
// of this build's, as after one taken away, is none.
TEST_F(InputWatchTest, LostEventsAreAChange) {
  InputWatch watch;
  ASSERT_TRUE(watch.build(input_.c_str(), nullptr));
  struct inotify_event event = {};
  event.wd = -1;
  event.mask = IN_Q_OVERFLOW;
  EXPECT_TRUE(watch.changes(event));
  event.wd = G_MAXINT;
  event.mask = IN_IGNORED;
  EXPECT_FALSE(watch.changes(event));
}

// A file system unmounted from a folder on the way shows what was under it;
// the input is out of it, so that only the folder's own watch can tell.
TEST_F(InputWatchTest, SeesAnUnmountOnTheWay) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to mount";
  const pid_t child = fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    const std::string v1 = path("cm/v1");
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", v1.c_str(), "tmpfs", 0, "mode=0755") != 0)
      _exit(77);
    if (symlink("../v2.conf", (v1 + "/input").c_str()) != 0)
      _exit(2);
    InputWatch watch;
    if (!watch.build(input_.c_str(), nullptr) || watch.read_changes())
      _exit(3);
    if (umount(v1.c_str()) != 0)
      _exit(4);
    _exit(watch.read_changes() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the unmount is not seen";
}

// Where a run stops at another account's step, so does the watch: past it,
// nothing is read, and no change there counts; a change that lets the run
// on does.
TEST_F(InputWatchTest, WatchesAsFarAsARunGoes) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to give a folder to another account";
  constexpr uid_t kAccount = 48213;
  ASSERT_EQ(0, mkdir(path("account").c_str(), 0755));
  ASSERT_EQ(0, symlink("../cm/v1/tavrels.conf", path("account/link").c_str()));
  ASSERT_EQ(0, lchown(path("account").c_str(), kAccount, kAccount));
  ASSERT_EQ(0, lchown(path("account/link").c_str(), kAccount, kAccount));
  input_ = path("account/link");
  EXPECT_FALSE(sees([](InputWatchTest *t) {
    t->write("cm/v1/tavrels.conf", "[g]\nk=3\n");
  })) << "the run stops at \"..\" from the account's folder";
  EXPECT_TRUE(sees([](InputWatchTest *t) {
    EXPECT_EQ(0, lchown(t->path("account").c_str(), 0, 0));
  }));
}

// A path past the walk's bound, through 4,500 folders of its own: the watch
// goes as far as the walk, and no further, so that its watches are bounded
// too, and no change past there counts; a change before there does.
TEST_F(InputWatchTest, WatchesNoFurtherThanTheWalksBound) {
  std::string links;
  for (int link = 0, folder = 0; link < 10; link++) {
    std::string target;
    for (int i = 0; i < 450; i++, folder++) {
      const std::string name = "f" + std::to_string(folder);
      ASSERT_EQ(0, mkdir(path(name).c_str(), 0755));
      target += name + "/../";
    }
    const std::string name = "a" + std::to_string(link);
    ASSERT_EQ(0, symlink(target.c_str(), path(name).c_str()));
    links += name + "/";
  }
  input_ = path(links + "etc/input");
  InputWatch watch;
  ASSERT_TRUE(watch.build(input_.c_str(), nullptr));
  g_autofree gchar *fdinfo = nullptr;
  g_autofree gchar *name =
      g_strdup_printf("/proc/self/fdinfo/%d", watch.fd());
  ASSERT_TRUE(g_file_get_contents(name, &fdinfo, nullptr, nullptr));
  int watches = 0;
  for (const gchar *at = fdinfo; (at = strstr(at, "inotify wd:")); at++)
    watches++;
  EXPECT_LE(watches, kMaxWalkSteps + 1);
  write("cm/v1/tavrels.conf", "[g]\nk=3\n");
  EXPECT_FALSE(watch.read_changes()) << "past the bound, nothing is read";
  EXPECT_EQ(0, rmdir(path("f0").c_str()));
  EXPECT_TRUE(watch.read_changes());
}

}  // namespace
