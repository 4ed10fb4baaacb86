/*
 * Runs sync_profiles on real files and checks its result, the GError, the bytes and mode written,
 * and the folder's listing, where a leftover temporary file would show. Expected bytes come from
 * stored .expected fixtures and from a fresh GLib round trip of the same input. The passes of a
 * loop share one test folder, dir_, so a pass has to reset whatever the next one's listing or
 * setup depends on. The umask and working directory belong to the whole process, so tests that
 * change them save the old value and put it back.
 */
#include "profile_sync.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glib_log_capture.h"
#include "test_files.h"

namespace {

// TEST_DATA_DIR has to be absolute: FailedWriteLeavesNothingBehind calls this after its chdir,
// when a relative folder would no longer lead to the fixtures.
std::string data_path(const std::string &name) {
  return std::string(TEST_DATA_DIR) + "/" + name;
}

// The mode is set by a separate chmod because the umask does not narrow chmod, so 0666 or 04755
// arrives exactly. A failed ASSERT here returns from this helper only; the calling test goes on.
void write_file(const std::string &path, const std::string &text,
                mode_t mode) {
  ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
  ASSERT_EQ(0, chmod(path.c_str(), mode));
}

// A file that fails to load gives an empty string, just as one that serialises to nothing would,
// so a comparison with this means something only beside a check that sync_profiles returned TRUE.
std::string glib_serialisation(const std::string &path) {
  GKeyFile *key_file = g_key_file_new();
  std::string text;
  if (g_key_file_load_from_file(key_file, path.c_str(), G_KEY_FILE_NONE,
                                nullptr)) {
    gchar *data = g_key_file_to_data(key_file, nullptr, nullptr);
    text = data;
    g_free(data);
  }
  g_key_file_free(key_file);
  return text;
}

// sync_profiles reports through its result and error alone.
class ProfileSyncTest : public FolderTest {};

TEST_F(ProfileSyncTest, NullPathIsReportedAsCriticalAndTouchesNothing) {
  const struct {
    const char *in;
    const char *out;
    const char *report;
  } cases[] = {
      {nullptr, "out.conf", "sync_profiles: assertion 'in_file != NULL' failed"},
      {"in.conf", nullptr, "sync_profiles: assertion 'out_file != NULL' failed"},
      {nullptr, nullptr, "sync_profiles: assertion 'in_file != NULL' failed"},
  };
  write_file(path("in.conf"), "[g]\nk=v\n", 0644);

  for (const auto &c : cases) {
    SCOPED_TRACE(c.report);
    // The empty string only fills the place of a null path; the call below tests c.in and c.out
    // again and passes nullptr itself.
    std::string in = c.in ? path(c.in) : "";
    std::string out = c.out ? path(c.out) : "";
    GError *error = nullptr;
    // Made anew in each pass, as the check below expects exactly one message. With both paths null
    // that is still one, since the in_file check returns before out_file is looked at.
    GlibLogCapture capture;

    gboolean result = sync_profiles(c.in ? in.c_str() : nullptr,
                                    c.out ? out.c_str() : nullptr, &error);

    EXPECT_EQ(FALSE, result);
    EXPECT_EQ(nullptr, error);
    EXPECT_EQ((std::vector<LoggedMessage>{
                  {"", G_LOG_LEVEL_CRITICAL, c.report}}),
              capture.messages());
    EXPECT_EQ(std::vector<std::string>{"in.conf"}, list_dir(dir_));
  }
}

// The absent file fails in safe_open, hence G_FILE_ERROR. The folder and the malformed file get
// past it and fail in GLib's loader, hence G_KEY_FILE_ERROR; for the folder, safe_open succeeds
// and leaves a folder's name for the loader to refuse.
TEST_F(ProfileSyncTest, FailedLoadLeavesTargetAsItWas) {
  ASSERT_EQ(0, mkdir(path("folder").c_str(), 0755));
  const struct {
    std::string in;
    GQuark domain;
    int code;
    std::string message;
  } cases[] = {
      {path("absent.conf"), G_FILE_ERROR, G_FILE_ERROR_NOENT,
       "No such file or directory"},
      {path("folder"), G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE,
       "Not a regular file"},
      {data_path("malformed.conf"), G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE,
       "Key file contains line “this line is not a key file line” which is "
       "not a key-value pair, group, or comment"},
  };

  for (const auto &c : cases) {
    for (bool target_exists : {false, true}) {
      SCOPED_TRACE(c.in + (target_exists ? ", target exists" : ""));
      std::string out = path("out.conf");
      if (target_exists)
        write_file(out, "old bytes\n", 0604);
      GError *error = nullptr;

      EXPECT_EQ(FALSE, sync_profiles(c.in.c_str(), out.c_str(), &error));

      ASSERT_NE(nullptr, error);
      EXPECT_EQ(c.domain, error->domain);
      EXPECT_EQ(c.code, error->code);
      EXPECT_EQ(c.message, error->message);
      g_clear_error(&error);
      if (target_exists) {
        EXPECT_EQ("old bytes\n", read_file(out));
        EXPECT_EQ(0604u, mode_of(out));
        EXPECT_EQ((std::vector<std::string>{"folder", "out.conf"}),
                  list_dir(dir_));
        // Without this, the next case's pass without a target would find out.conf in the listing.
        unlink(out.c_str());
      } else {
        EXPECT_EQ(std::vector<std::string>{"folder"}, list_dir(dir_));
      }
    }
  }
}

// Root ignores permission bits, so these are failures that hold for root too.
TEST_F(ProfileSyncTest, FailedWriteLeavesNothingBehind) {
  // A regular file used as a parent folder below: plain/out.conf then fails with ENOTDIR, where
  // absent/out.conf fails with ENOENT.
  write_file(path("plain"), "a file\n", 0644);
  ASSERT_EQ(0, mkdir(path("folder").c_str(), 0755));
  const std::vector<std::string> before = list_dir(dir_);
  const struct {
    std::string out;
    int code;
    std::string message;
  } cases[] = {
      {path("absent/out.conf"), G_FILE_ERROR_NOENT,
       "Failed to create file “" + path("absent/out.conf") +
           ".XXXXXX”: No such file or directory"},
      {path("plain/out.conf"), G_FILE_ERROR_NOTDIR,
       "Failed to create file “" + path("plain/out.conf") +
           ".XXXXXX”: Not a directory"},
      {path("folder"), G_FILE_ERROR_ISDIR,
       "Failed to rename file “" + path("folder") + ".XXXXXX” to “" +
           path("folder") + "”: g_rename() failed: Is a directory"},
      // A trailing slash names the folder itself, which no file replaces.
      {path("folder") + "/", G_FILE_ERROR_NOTDIR,
       "Failed to rename file “" + path("folder") + "/.XXXXXX” to “" +
           path("folder") + "/”: g_rename() failed: Not a directory"},
      // An empty path names no file; its temporary file would land in the
      // working directory, so that is the test's folder here.
      {"", G_FILE_ERROR_NOENT,
       "Failed to rename file “.XXXXXX” to “”: g_rename() failed: No such "
       "file or directory"},
  };
  gchar *cwd = g_get_current_dir();
  ASSERT_EQ(0, chdir(dir_.c_str()));

  for (const auto &c : cases) {
    SCOPED_TRACE("out_file \"" + c.out + "\"");
    GError *error = nullptr;

    EXPECT_EQ(FALSE, sync_profiles(data_path("basic.conf").c_str(),
                                   c.out.c_str(), &error));

    ASSERT_NE(nullptr, error);
    EXPECT_EQ(G_FILE_ERROR, error->domain);
    EXPECT_EQ(c.code, error->code);
    // Temporary names differ from run to run, so they are brought to the fixed .XXXXXX form that
    // the table uses.
    EXPECT_EQ(c.message, normalise_temp_names(error->message));
    g_clear_error(&error);
    EXPECT_EQ(before, list_dir(dir_));
    EXPECT_EQ("a file\n", read_file(path("plain")));
  }

  EXPECT_EQ(0, chdir(cwd));
  g_free(cwd);
}

TEST_F(ProfileSyncTest, WritesGlibSerialisationOfFixture) {
  for (const char *name : {"basic", "comments", "translations", "empty"}) {
    SCOPED_TRACE(name);
    const std::string in = data_path(std::string(name) + ".conf");
    // The same target serves all four fixtures: the first pass creates it, and the later ones
    // replace the previous fixture's output.
    const std::string out = path("out.conf");
    GError *error = nullptr;

    EXPECT_EQ(TRUE, sync_profiles(in.c_str(), out.c_str(), &error));

    EXPECT_EQ(nullptr, error);
    const std::string written = read_file(out);
    // The stored bytes pin the layout, while the round trip compares with the GLib in use. If a
    // GLib release changed its layout, this line would fail and the next would still hold.
    EXPECT_EQ(read_file(data_path(std::string(name) + ".expected")), written);
    EXPECT_EQ(glib_serialisation(in), written);
    // Holds under a umask that clears none of these bits, such as 022 or 027; 077 would give 0600.
    EXPECT_EQ(0640u, mode_of(out));
    EXPECT_EQ(std::vector<std::string>{"out.conf"}, list_dir(dir_));
  }
}

// Whatever mode the replaced file had, set-ID bits over 0640 included, the
// new file ends with 0640 narrowed by the umask.
TEST_F(ProfileSyncTest, ModeIs0640NarrowedOnlyByUmask) {
  const std::string out = path("out.conf");
  for (mode_t mask : {022, 027, 077}) {
    // -1 stands for no existing file; the other values are the old file's mode.
    for (int existing : {-1, 0600, 0644, 0666, 04755, 0000, 02640, 04640}) {
      SCOPED_TRACE(testing::Message() << std::oct << "umask " << mask
                                      << ", existing " << existing);
      unlink(out.c_str());
      if (existing >= 0)
        write_file(out, "old\n", static_cast<mode_t>(existing));
      mode_t saved = umask(mask);

      EXPECT_EQ(TRUE, sync_profiles(data_path("basic.conf").c_str(),
                                    out.c_str(), nullptr));

      // Restored before the ASSERT below, which would otherwise leave the test early with the
      // changed umask still in force.
      umask(saved);
      struct stat st;
      ASSERT_EQ(0, lstat(out.c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // Umasks 022 and 027 leave 0640, and 077 leaves 0600. The 07777 mask keeps the set-ID bits
      // in the comparison, so one carried over from 04755 would fail it.
      EXPECT_EQ(0640u & ~mask, st.st_mode & 07777);
      EXPECT_EQ(read_file(data_path("basic.expected")), read_file(out));
      EXPECT_EQ(std::vector<std::string>{"out.conf"}, list_dir(dir_));
    }
  }
}

// The target is replaced, never changed: another name of the old file, as
// a hard link planted at the target would be, keeps its bytes and mode.
TEST_F(ProfileSyncTest, ReplacedFileKeepsItsModeUnderAnotherName) {
  const std::string out = path("out.conf");
  const std::string other = path("other-name");
  write_file(out, "old\n", 04755);
  ASSERT_EQ(0, link(out.c_str(), other.c_str()));

  EXPECT_EQ(TRUE, sync_profiles(data_path("basic.conf").c_str(), out.c_str(),
                                nullptr));

  EXPECT_EQ("old\n", read_file(other));
  EXPECT_EQ(04755u, mode_of(other));
}

TEST_F(ProfileSyncTest, SamePathRewritesInputInGlibLayout) {
  const std::string conf = path("same.conf");
  // A copy is used because the run overwrites its own input. That works since the serialised data
  // is complete in memory before file_replace is called.
  write_file(conf, read_file(data_path("comments.conf")), 0644);

  EXPECT_EQ(TRUE, sync_profiles(conf.c_str(), conf.c_str(), nullptr));

  EXPECT_EQ(read_file(data_path("comments.expected")), read_file(conf));
  EXPECT_EQ(0640u, mode_of(conf));
}

TEST_F(ProfileSyncTest, SymlinkAtTargetIsReplacedNotFollowed) {
  const std::string victim = path("victim");
  const std::string out = path("out.conf");
  // Fixed so that 0640 can be expected below whatever umask the tests were started with.
  mode_t saved = umask(022);
  for (mode_t victim_mode : {0600, 0666, 04755}) {
    SCOPED_TRACE(testing::Message() << "destination mode " << std::oct
                                    << victim_mode);
    // The pass before left a regular file here, and symlink fails with EEXIST if the name is
    // taken. In the first pass there is nothing to remove, so the result is ignored.
    unlink(out.c_str());
    write_file(victim, "keep me\n", victim_mode);
    ASSERT_EQ(0, symlink(victim.c_str(), out.c_str()));

    EXPECT_EQ(TRUE, sync_profiles(data_path("basic.conf").c_str(),
                                  out.c_str(), nullptr));

    struct stat st;
    // lstat looks at the name itself; stat would follow a surviving link to victim and report a
    // regular file there too.
    ASSERT_EQ(0, lstat(out.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(read_file(data_path("basic.expected")), read_file(out));
    EXPECT_EQ("keep me\n", read_file(victim));
    EXPECT_EQ(victim_mode, mode_of(victim));
  }
  umask(saved);
}

}  // namespace
