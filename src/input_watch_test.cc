/*
 * Builds a small tree of folders and links, watches one path through it, makes a single change and
 * checks whether the watch reports it. The fixture lays out the tree and sees() runs the build,
 * change and read in that order. One test takes its changes from a table, both those that must be
 * reported and those that must not; the others point input_ at a path with a missing step or at a
 * link cycle.
 */
#include "input_watch.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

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

 protected:
  void SetUp() override {
    FolderTest::SetUp();
    ASSERT_EQ(0, mkdir(path("cm").c_str(), 0755));
    ASSERT_EQ(0, mkdir(path("cm/v1").c_str(), 0755));
    write("cm/v1/tavrels.conf", "[g]\nk=1\n");
    write("cm/v1/other.conf", "");
    write("cm/v2.conf", "[g]\nk=2\n");
    // Link targets are relative to the link's own folder, so etc/input leads through cm/v1/input
    // to cm/v1/tavrels.conf.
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
     [](InputWatchTest *t) {
       t->write("cm/v1/new", "[g]\nk=3\n");
       EXPECT_EQ(0, rename(t->path("cm/v1/new").c_str(),
                           t->path("cm/v1/tavrels.conf").c_str()));
     },
     true},
    {"the link retargeted",
     [](InputWatchTest *t) {
       // Read from cm/v1, this target is cm/v2.conf. The rename puts the new link in place under
       // the watched name, input.
       EXPECT_EQ(0, symlink("../v2.conf", t->path("cm/v1/next").c_str()));
       EXPECT_EQ(0, rename(t->path("cm/v1/next").c_str(),
                           t->path("cm/v1/input").c_str()));
     },
     true},
    {"the folder's link swapped",
     [](InputWatchTest *t) {
       EXPECT_EQ(0, symlink("cm", t->path("next").c_str()));
       EXPECT_EQ(0, rename(t->path("next").c_str(), t->path("etc").c_str()));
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
    {"another file in the folder written",
     [](InputWatchTest *t) { t->write("cm/v1/other.conf", "x"); }, false},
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

}  // namespace
