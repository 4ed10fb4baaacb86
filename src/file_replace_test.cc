#include "file_replace.h"

#include <ftw.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glib_log_capture.h"
#include "sandbox.h"
#include "test_files.h"

namespace {

// Every regular file below dir, as paths relative to it, sorted.
std::vector<std::string> files_below(const std::string &dir) {
  static std::vector<std::string> *found;
  static size_t prefix;
  std::vector<std::string> files;
  found = &files;
  prefix = dir.size() + 1;
  nftw(
      dir.c_str(),
      [](const char *path, const struct stat *st, int, struct FTW *) {
        if (S_ISREG(st->st_mode))
          found->push_back(path + prefix);
        return 0;
      },
      16, FTW_PHYS);
  std::sort(files.begin(), files.end());
  return files;
}

// file_replace reports through its result and error alone.
class FileReplaceTest : public FolderTest {};

// The bytes given, and only those: a NUL among them, or none at all.
TEST_F(FileReplaceTest, WritesExactlyTheBytesGiven) {
  const std::string cases[] = {std::string("a\0b\n", 4), "", "[g]\nk=v\n"};
  const std::string out = path("out");
  for (const std::string &data : cases) {
    SCOPED_TRACE(testing::Message() << data.size() << " bytes");
    GError *error = nullptr;

    EXPECT_EQ(TRUE,
              file_replace(out.c_str(), data.data(), data.size(), &error));

    EXPECT_EQ(nullptr, error);
    EXPECT_EQ(data, read_file(out));
    EXPECT_EQ(std::vector<std::string>{"out"}, list_dir(dir_));
  }
}

// The umask is read by setting it, and set back: a caller sees its own.
TEST_F(FileReplaceTest, UmaskIsAsItWas) {
  const mode_t before = umask(027);
  GError *error = nullptr;

  EXPECT_EQ(TRUE, file_replace(path("out").c_str(), "x", 1, &error));

  EXPECT_EQ(027u, umask(before));
  EXPECT_EQ(0640u, mode_of(path("out")));
}

// A relative output whose rename fails, onto a folder that holds a file:
// the temporary file goes too, also from a folder below the working one. And
// a path that is not UTF-8 gives a valid UTF-8 message, as GLib's display
// names do.
TEST_F(FileReplaceTest, FailedRenameOfRelativePathLeavesNothing) {
  ASSERT_EQ(0, mkdir(path("sub").c_str(), 0755));
  for (const char *busy : {"busy", "sub/busy"}) {
    ASSERT_EQ(0, mkdir(path(busy).c_str(), 0755));
    ASSERT_TRUE(
        g_file_set_contents((path(busy) + "/f").c_str(), "", 0, nullptr));
  }
  char *cwd = getcwd(nullptr, 0);
  ASSERT_EQ(0, chdir(dir_.c_str()));

  for (const char *busy : {"busy", "sub/busy"}) {
    SCOPED_TRACE(busy);
    GError *error = nullptr;
    EXPECT_EQ(FALSE, file_replace(busy, "x", 1, &error));
    ASSERT_NE(nullptr, error);
    EXPECT_NE(nullptr, strstr(error->message, g_strerror(EISDIR)))
        << error->message;
    g_clear_error(&error);
  }

  ASSERT_EQ(0, chdir(cwd));
  free(cwd);
  EXPECT_EQ((std::vector<std::string>{"busy", "sub"}), list_dir(dir_));
  EXPECT_EQ(std::vector<std::string>{"busy"}, list_dir(path("sub")));
  GError *error = nullptr;

  const std::string odd = path("missing\xff/out");
  EXPECT_EQ(FALSE, file_replace(odd.c_str(), "x", 1, &error));
  ASSERT_NE(nullptr, error);
  EXPECT_TRUE(g_utf8_validate(error->message, -1, nullptr)) << error->message;
  g_clear_error(&error);
}

// The temporary file's path, OUT.XXXXXX, must fit in PATH_MAX with its NUL,
// as GLib's own does: a path of PATH_MAX - 8 bytes is the longest that works.
TEST_F(FileReplaceTest, LongestPathIsOneWhoseTemporaryPathFits) {
  std::string folder = dir_;
  while (folder.size() < PATH_MAX - 200) {
    folder += "/" + std::string(100, 'd');
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755)) << folder;
  }
  const size_t longest = PATH_MAX - 8;
  const std::string name(longest - folder.size() - 1, 'n');
  const std::string fits = folder + "/" + name;
  const std::string too_long = fits + "n";
  ASSERT_EQ(longest, fits.size());
  const char data[] = "[g]\nk=v\n";
  GError *error = nullptr;

  EXPECT_EQ(FALSE,
            file_replace(too_long.c_str(), data, sizeof data - 1, &error));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(G_FILE_ERROR, error->domain);
  EXPECT_EQ(G_FILE_ERROR_NAMETOOLONG, error->code);
  EXPECT_EQ(
      "Failed to create file “" + too_long + ".XXXXXX”: File name too long",
      error->message);
  g_clear_error(&error);
  EXPECT_EQ(std::vector<std::string>{}, list_dir(folder));

  EXPECT_EQ(TRUE, file_replace(fits.c_str(), data, sizeof data - 1, &error));
  EXPECT_EQ(nullptr, error);
  EXPECT_EQ(std::vector<std::string>{name}, list_dir(folder));
  EXPECT_EQ(data, read_file(fits));
}

// The folder that a path names, root-relative ones included: each case runs
// in a child chrooted to the test's folder, whose working directory is "c",
// so that a wrong folder shows as the file in another place. The root itself
// names a folder, which no file replaces.
TEST_F(FileReplaceTest, NewFileLandsInTheFolderThatThePathNames) {
  const struct {
    const char *out;
    const char *lands;  // null: the run fails with cause
    const char *cause;
  } cases[] = {
      {"/x", "x", ""},
      {"//x", "x", ""},
      {"///x", "x", ""},
      {"/a//b", "a/b", ""},
      {"a//b", "c/a/b", ""},
      {"a/b", "c/a/b", ""},
      {"b", "c/b", ""},
      {"./b", "c/b", ""},
      {"../x", "x", ""},
      // Names that begin with dots are files, and folders of two letters
      // folders like any.
      {".conf", "c/.conf", ""},
      {"a/..conf", "c/a/..conf", ""},
      {"/.x/b", ".x/b", ""},
      {".x/..b", "c/.x/..b", ""},
      {"/", nullptr,
       "Failed to rename file “/.XXXXXX” to “/”: g_rename() "
       "failed: Device or resource busy"},
      {"//", nullptr,
       "Failed to rename file “//.XXXXXX” to “//”: g_rename() "
       "failed: Device or resource busy"},
  };
  for (const char *folder : {"a", "c", "c/a", ".x", "c/.x"})
    ASSERT_EQ(0, mkdir(path(folder).c_str(), 0755));

  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    int report[2];
    ASSERT_EQ(0, pipe(report));
    const pid_t child = fork();
    ASSERT_LE(0, child);
    if (child == 0) {
      std::string why;
      if (chroot(dir_.c_str()) != 0 &&
          (sandbox_enter(&why) < 0 || chroot(dir_.c_str()) != 0))
        _exit(77);
      if (chdir("/c") != 0)
        _exit(2);
      GError *error = nullptr;
      if (file_replace(c.out, "new\n", 4, &error))
        _exit(0);
      const ssize_t size = static_cast<ssize_t>(strlen(error->message));
      _exit(write(report[1], error->message, size) == size ? 1 : 2);
    }
    close(report[1]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    char message[512];
    const ssize_t got = read(report[0], message, sizeof message);
    close(report[0]);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
      GTEST_SKIP() << "this process may not chroot, nor enter a namespace";
    if (!c.lands) {
      EXPECT_EQ(1, WEXITSTATUS(status));
      EXPECT_EQ(c.cause,
                normalise_temp_names(std::string(message, got > 0 ? got : 0)));
      EXPECT_EQ(std::vector<std::string>{}, files_below(dir_));
      continue;
    }
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(std::vector<std::string>{c.lands}, files_below(dir_));
    EXPECT_EQ("new\n", read_file(path(c.lands)));
    unlink(path(c.lands).c_str());
  }
}

// A path that names a folder fails as the rename of a new file onto it would,
// and creates nothing anywhere, not even for a moment: a new file would land
// wherever a link at the path leads.
TEST_F(FileReplaceTest, PathThatNamesAFolderCreatesNothing) {
  const struct {
    const char *out;
    const char *cause;
  } cases[] = {
      {"link/", "Not a directory"},
      {"link//", "Not a directory"},
      {"folder/", "Not a directory"},
      // A name that begins with a dot is no "." or "..".
      {"folder/.x/", "Not a directory"},
      {"link/.", "Device or resource busy"},
      {"link/..", "Device or resource busy"},
      {"folder/./", "Device or resource busy"},
  };
  ASSERT_EQ(0, mkdir(path("folder").c_str(), 0755));
  ASSERT_EQ(0, mkdir(path("folder/.x").c_str(), 0755));
  ASSERT_EQ(0, mkdir(path("elsewhere").c_str(), 0755));
  ASSERT_EQ(0, symlink("elsewhere", path("link").c_str()));
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_LE(0, watch);
  for (const char *folder : {"", "folder", "elsewhere"})
    ASSERT_LE(0, inotify_add_watch(watch, path(folder).c_str(), IN_CREATE));

  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    const std::string out = path(c.out);
    GError *error = nullptr;

    EXPECT_EQ(FALSE, file_replace(out.c_str(), "new\n", 4, &error));

    ASSERT_NE(nullptr, error);
    EXPECT_EQ("Failed to rename file “" + out + ".XXXXXX” to “" + out +
                  "”: g_rename() failed: " + c.cause,
              normalise_temp_names(error->message));
    g_clear_error(&error);
    char events[4096];
    EXPECT_EQ(-1, read(watch, events, sizeof events)) << "a file was created";
    EXPECT_EQ(std::vector<std::string>{}, files_below(dir_));
  }
  close(watch);
}

}  // namespace
