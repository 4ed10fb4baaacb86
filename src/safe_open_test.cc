#include "safe_open.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glib_log_capture.h"
#include "profile_sync.h"
#include "test_files.h"

namespace {

// A uid and gid of no one on this machine: the other account.
constexpr uid_t kAccount = 48213;
// The account "nobody", which a user namespace also shows for an owner that
// it does not map; here, in the machine's own, it is an account like any.
constexpr uid_t kNobody = 65534;

// The bytes that the name safe_open leaves for in opens, "a folder", or the
// error.
std::string read_through(const std::string &in) {
  gchar reopen[kReopenNameSize];
  GError *error = nullptr;
  const int fd = safe_open(in.c_str(), reopen, &error);
  if (fd < 0) {
    std::string message = error->message;
    g_error_free(error);
    return "error: " + message;
  }
  EXPECT_EQ(nullptr, error);
  std::string text =
      g_file_test(reopen, G_FILE_TEST_IS_DIR) ? "a folder" : read_file(reopen);
  close(fd);
  return text;
}

// Another account's folder, links and files beside root's, in the test's
// folder, which is root's: what root may read through them, and what not.
class SafeOpenTest : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    if (geteuid() != 0 || lchown(dir_.c_str(), 0, 0) != 0)
      GTEST_SKIP() << "needs root, to give files to another account";
    ASSERT_TRUE(
        g_file_set_contents(path("secret").c_str(), "root's\n", -1, nullptr));
    ASSERT_EQ(0, mkdir(path("account").c_str(), 0755));
    ASSERT_EQ(0, mkdir(path("sticky").c_str(), 01777));
    ASSERT_EQ(0, mkdir(path("group-writable").c_str(), 0775));
    // Their modes whatever the umask.
    ASSERT_EQ(0, chmod(path("sticky").c_str(), 01777));
    ASSERT_EQ(0, chmod(path("group-writable").c_str(), 0775));
    ASSERT_EQ(0, mkdir(path("nobody").c_str(), 0755));
    ASSERT_TRUE(g_file_set_contents(path("nobody/root-file").c_str(),
                                    "root's\n", -1, nullptr));
    ASSERT_EQ(0, lchown(path("nobody").c_str(), kNobody, kNobody));
    ASSERT_TRUE(
        g_file_set_contents(path("account/own").c_str(), "own\n", -1, nullptr));
    ASSERT_TRUE(g_file_set_contents(path("account/root-file").c_str(),
                                    "root's\n", -1, nullptr));
    ASSERT_EQ(0, mkfifo(path("account/fifo").c_str(), 0644));
    ASSERT_EQ(0, symlink(path("secret").c_str(),
                         path("account/absolute-link").c_str()));
    ASSERT_EQ(0, symlink("../secret", path("account/relative-link").c_str()));
    ASSERT_EQ(0, symlink("own", path("account/own-link").c_str()));
    ASSERT_EQ(0, symlink("../secret", path("sticky/link").c_str()));
    ASSERT_EQ(0, symlink("secret", path("root-link").c_str()));
    // Hard links to root's file, which an account may lay where it may
    // write, wherever fs.protected_hardlinks is 0; and one of root's own.
    for (const char *name :
         {"sticky/hard-link", "group-writable/hard-link", "root-hard-link"})
      ASSERT_EQ(0, link(path("secret").c_str(), path(name).c_str())) << name;
    ASSERT_TRUE(g_file_set_contents(path("sticky/root-file").c_str(),
                                    "root's\n", -1, nullptr));
    ASSERT_EQ(
        0, symlink(path("secret").c_str(), path("root-absolute-link").c_str()));
    ASSERT_EQ(0, symlink("account/own", path("root-link-to-own").c_str()));
    for (const char *name :
         {"account", "account/own", "account/fifo", "account/absolute-link",
          "account/relative-link", "account/own-link", "sticky/link"})
      ASSERT_EQ(0, lchown(path(name).c_str(), kAccount, kAccount)) << name;
  }

  std::string hard_link(const char *name, const char *folder,
                        const std::string &in) {
    return "Unsafe hard link “" + std::string(name) +
           "” (owned by 0, 4 links) in “" + folder +
           "”, which others may write, in “" + in + "”";
  }

  std::string unsafe(const char *from, uid_t from_uid, const char *to,
                     uid_t to_uid, const std::string &in) {
    return "Unsafe path transition from “" + std::string(from) +
           "” (owned by " + std::to_string(from_uid) + ") to “" + to +
           "” (owned by " + std::to_string(to_uid) + ") in “" + in + "”";
  }
};

TEST_F(SafeOpenTest, ReadsOnlyWhatNoOtherAccountLeadsTo) {
  const struct {
    const char *in;
    std::string read;
  } cases[] = {
      // Root's links in root's folders, the usual managed layout.
      {"secret", "root's\n"},
      {"root-link", "root's\n"},
      {"root-absolute-link", "root's\n"},
      // The account's own file, also through the account's own link: it
      // could write those bytes itself anyway.
      {"account/own", "own\n"},
      {"account/own-link", "own\n"},
      {"root-link-to-own", "own\n"},
      // Nothing that the account leads root to.
      {"account/root-file", "error: " + unsafe("account", kAccount, "root-file",
                                               0, path("account/root-file"))},
      {"account/absolute-link",
       "error: " + unsafe("absolute-link", kAccount, "/", 0,
                          path("account/absolute-link"))},
      {"account/relative-link",
       "error: " +
           unsafe("account", kAccount, "..", 0, path("account/relative-link"))},
      {"sticky/link",
       "error: " + unsafe("link", kAccount, "sticky", 0, path("sticky/link"))},
      {"nobody/root-file", "error: " + unsafe("nobody", kNobody, "root-file", 0,
                                              path("nobody/root-file"))},
      // Root's file of one link, or a hard link in root's own folder, is
      // root's doing; a hard link where others may write may be theirs.
      {"sticky/root-file", "root's\n"},
      {"root-hard-link", "root's\n"},
      {"sticky/hard-link",
       "error: " + hard_link("hard-link", "sticky", path("sticky/hard-link"))},
      {"group-writable/hard-link",
       "error: " + hard_link("hard-link", "group-writable",
                             path("group-writable/hard-link"))},
      // Not a file: a folder to GLib's loader, which never opens the thing.
      {"account/fifo", "a folder"},
      {"account", "a folder"},
      {"account/", "a folder"},
      {"account/absent", "error: No such file or directory"},
      {"account/own/", "error: Not a directory"},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.read, read_through(path(c.in)));
  }
}

// In a user namespace that maps root alone, as PrivateUsers= gives a root
// service, the account shows as the overflow uid: still an account, whose
// link to root's file is refused, as someone outside can act as it.
TEST_F(SafeOpenTest, OwnerThatTheNamespaceDoesNotMapIsAnAccount) {
  int report[2];
  ASSERT_EQ(0, pipe(report));
  const pid_t child = fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    close(report[0]);
    const int map = unshare(CLONE_NEWUSER) == 0
                        ? open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC)
                        : -1;
    if (map < 0 || write(map, "0 0 1\n", 6) != 6)
      _exit(77);
    close(map);
    const std::string read = read_through(path("account/absolute-link"));
    _exit(write(report[1], read.data(), read.size()) ==
                  static_cast<ssize_t>(read.size())
              ? 0
              : 2);
  }
  close(report[1]);
  std::string read;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
    read.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no user namespace here";
  EXPECT_EQ("error: " + unsafe("absolute-link", kNobody, "/", 0,
                               path("account/absolute-link")),
            read);
}

// Through sync_profiles: a FIFO at the input fails at once with GLib's text,
// and an unsafe input writes nothing.
TEST_F(SafeOpenTest, SyncOfUnsafeOrOddInputFailsAndWritesNothing) {
  const struct {
    const char *in;
    std::string message;
  } cases[] = {
      {"account/fifo", "Not a regular file"},
      {"account/absolute-link", unsafe("absolute-link", kAccount, "/", 0,
                                       path("account/absolute-link"))},
  };
  const std::string out = path("out.conf");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    GError *error = nullptr;

    EXPECT_EQ(FALSE, sync_profiles(path(c.in).c_str(), out.c_str(), &error));

    ASSERT_NE(nullptr, error);
    EXPECT_EQ(c.message, error->message);
    g_clear_error(&error);
    EXPECT_FALSE(g_file_test(out.c_str(), G_FILE_TEST_EXISTS));
  }
}

// A write lease held on the input, as its owner may take one: the run fails
// at once, where an open would wait for the kernel to break the lease (45 s
// by default), and writes nothing. Needs no second account: any other open
// file breaks a lease.
class LeasedInputTest : public FolderTest {};

TEST_F(LeasedInputTest, FailsAtOnceAndWritesNothing) {
  const std::string in = path("in.conf"), out = path("out.conf");
  ASSERT_TRUE(g_file_set_contents(in.c_str(), "[g]\nk=v\n", -1, nullptr));
  // The lease's holder is told of the break by SIGIO, which would end it.
  const sighandler_t told = signal(SIGIO, SIG_IGN);
  const int leased = open(in.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, leased);
  if (fcntl(leased, F_SETLEASE, F_WRLCK) != 0) {
    close(leased);
    signal(SIGIO, told);
    GTEST_SKIP() << "no lease here: " << g_strerror(errno);
  }
  GError *error = nullptr;
  const gint64 start = g_get_monotonic_time();

  EXPECT_EQ(FALSE, sync_profiles(in.c_str(), out.c_str(), &error));

  EXPECT_LT(g_get_monotonic_time() - start, G_USEC_PER_SEC);
  ASSERT_NE(nullptr, error);
  EXPECT_STREQ(g_strerror(EWOULDBLOCK), error->message);
  g_clear_error(&error);
  EXPECT_FALSE(g_file_test(out.c_str(), G_FILE_TEST_EXISTS));
  fcntl(leased, F_SETLEASE, F_UNLCK);
  close(leased);
  signal(SIGIO, told);

  // Without the lease, the same input syncs.
  EXPECT_EQ(TRUE, sync_profiles(in.c_str(), out.c_str(), &error));
  EXPECT_EQ("[g]\nk=v\n", read_file(out));
}

// The walk itself, on the test's own files, which need no second account:
// the unprivileged build runs these too.
class SafeOpenWalkTest : public FolderTest {};

TEST_F(SafeOpenWalkTest, FollowsWhatTheKernelFollowsAndStopsWhereItStops) {
  ASSERT_EQ(0, mkdir(path("d").c_str(), 0755));
  ASSERT_TRUE(g_file_set_contents(path("d/f").c_str(), "f\n", -1, nullptr));
  ASSERT_EQ(0, mkfifo(path("d/fifo").c_str(), 0644));
  // A chain of links: l0 is the file, each next one leads to the one before.
  ASSERT_EQ(0, symlink("d/f", path("l1").c_str()));
  for (int i = 2; i <= 41; i++)
    ASSERT_EQ(0, symlink(("l" + std::to_string(i - 1)).c_str(),
                         path("l" + std::to_string(i)).c_str()));
  ASSERT_EQ(0, symlink("cycle-b", path("cycle-a").c_str()));
  ASSERT_EQ(0, symlink("cycle-a", path("cycle-b").c_str()));
  ASSERT_EQ(0, symlink("d", path("mid").c_str()));
  // Links whose destination and the rest ("/f") fill PATH_MAX with the NUL,
  // and one byte more: the folder d, relative, after many "./".
  std::string steps;
  while (steps.size() < PATH_MAX - 4)
    steps += "./";
  ASSERT_EQ(PATH_MAX - 3, static_cast<int>((steps + "d").size()));
  ASSERT_EQ(0, symlink((steps + "d").c_str(), path("fits").c_str()));
  ASSERT_EQ(0, symlink((steps + "/d").c_str(), path("too-long").c_str()));

  const struct {
    const char *in;
    std::string read;
  } cases[] = {
      {"d/f", "f\n"},
      {"l40", "f\n"},
      {"l41", std::string("error: ") + g_strerror(ELOOP)},
      {"cycle-a", std::string("error: ") + g_strerror(ELOOP)},
      {"mid/f", "f\n"},
      {"d//f", "f\n"},
      {"d/./f", "f\n"},
      {"mid/../d/f", "f\n"},
      {"fits/f", "f\n"},
      {"too-long/f", std::string("error: ") + g_strerror(ENAMETOOLONG)},
      // Not a file: a folder to GLib's loader, which never opens the thing.
      {"d/fifo", "a folder"},
      {"d", "a folder"},
      {"d/", "a folder"},
      {"d/absent", std::string("error: ") + g_strerror(ENOENT)},
      {"d/f/", std::string("error: ") + g_strerror(ENOTDIR)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.read, read_through(path(c.in)));
  }
}

// With descriptors 3 to 20 taken, the name in /proc has two digits.
TEST_F(SafeOpenWalkTest, NameOfADescriptorOfTwoDigitsOpensTheFile) {
  ASSERT_TRUE(g_file_set_contents(path("f").c_str(), "f\n", -1, nullptr));
  std::vector<int> taken;
  while (taken.empty() || (taken.back() >= 0 && taken.back() < 20))
    taken.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_LE(20, taken.back());

  EXPECT_EQ("f\n", read_through(path("f")));

  for (int fd : taken)
    close(fd);
}

}  // namespace
