#ifndef SYNC_TAVREL_CONF_TESTS_TEST_FILES_H_
#define SYNC_TAVREL_CONF_TESTS_TEST_FILES_H_

// Test support: a folder of a test's own, and reading back what it holds.

#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "glib_log_capture.h"

inline std::string read_file(const std::string &path) {
  gchar *contents = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  std::string text(contents, length);
  g_free(contents);
  return text;
}

inline mode_t mode_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names in dir, sorted.
inline std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  if (GDir *d = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(d))
      names.push_back(name);
    g_dir_close(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The six random characters of a temporary name vary from run to run.
inline std::string normalise_temp_names(const std::string &text) {
  g_autoptr(GRegex) temp_suffix =
      g_regex_new("\\.[A-Za-z0-9]{6}”", static_cast<GRegexCompileFlags>(0),
                  static_cast<GRegexMatchFlags>(0), nullptr);
  g_autofree gchar *replaced =
      g_regex_replace_literal(temp_suffix, text.c_str(), -1, 0, ".XXXXXX”",
                              static_cast<GRegexMatchFlags>(0), nullptr);
  return replaced;
}

// A fresh folder for each test, removed afterwards; the test fails if
// anything at all is logged through GLib while it runs, but for what a test
// captures itself.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar *dir = g_dir_make_tmp("sync-test-XXXXXX", nullptr);
    ASSERT_NE(nullptr, dir);
    dir_ = dir;
    g_free(dir);
  }

  void TearDown() override {
    EXPECT_EQ(std::vector<LoggedMessage>{}, logged_.messages());
    nftw(
        dir_.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) {
          return remove(path);
        },
        16, FTW_DEPTH | FTW_PHYS);
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  std::string dir_;
  GlibLogCapture logged_;
};

#endif  // SYNC_TAVREL_CONF_TESTS_TEST_FILES_H_
