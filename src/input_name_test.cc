#include "input_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

constexpr char kName[] = "/etc/tavrel-service/tavrels.conf";

// What stands at the input's folder and name, and whether a run has
// something to sync there. A link counts as there wherever it leads: that
// the sandbox shows nothing behind it is a failure, not an empty input.
struct Layout {
  const char *what;
  bool (*lay)();
  bool named;
};

const Layout kLayouts[] = {
    {"no folder", [] { return true; }, false},
    {"the folder without the name",
     [] { return mkdir(kInputFolder, 0755) == 0; }, false},
    {"a file of the name",
     [] {
       return mkdir(kInputFolder, 0755) == 0 &&
              close(creat(kName, 0644)) == 0;
     },
     true},
    {"a link of the name that leads nowhere",
     [] {
       return mkdir(kInputFolder, 0755) == 0 &&
              symlink("/nowhere", kName) == 0;
     },
     true},
    {"a link at the folder's name that leads nowhere",
     [] { return symlink("/nowhere", kInputFolder) == 0; }, true},
    {"a link at the folder's name to a folder without the name",
     [] { return symlink("/tmp", kInputFolder) == 0; }, true},
    {"a file at the folder's name",
     [] { return close(creat(kInputFolder, 0644)) == 0; }, true},
};

// Takes away whatever a layout laid.
bool clear() {
  unlink(kName);
  return (rmdir(kInputFolder) == 0 || unlink(kInputFolder) == 0 ||
          errno == ENOENT);
}

TEST(InputNameTest, TellsWhetherTheNameIsThere) {
  int report[2];
  ASSERT_EQ(0, pipe(report));
  const pid_t child = fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    std::string why;
    if (sandbox_enter(&why) < 0)
      _exit(77);
    // A character a layout: '1' or '0' for what was told, 'x' where it
    // could not be laid.
    std::string told;
    for (const Layout &layout : kLayouts)
      told += !clear() || !layout.lay() ? 'x' : input_named() ? '1' : '0';
    _exit(write(report[1], told.data(), told.size()) ==
                  static_cast<ssize_t>(told.size())
              ? 0
              : 2);
  }
  close(report[1]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  char told[sizeof kLayouts / sizeof kLayouts[0]] = {};
  const ssize_t got = read(report[0], told, sizeof told);
  close(report[0]);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77 && !sandbox_host_root())
    GTEST_SKIP() << "no private mount namespace";
  ASSERT_EQ(0, WEXITSTATUS(status));
  ASSERT_EQ(static_cast<ssize_t>(sizeof told), got);
  for (size_t i = 0; i < sizeof told; i++) {
    SCOPED_TRACE(kLayouts[i].what);
    ASSERT_NE('x', told[i]) << "could not be laid";
    EXPECT_EQ(kLayouts[i].named ? '1' : '0', told[i]);
  }
}

}  // namespace
