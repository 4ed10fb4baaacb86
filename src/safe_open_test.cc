#include "safe_open.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glib_log_capture.h"
#include "path_walk.h"
#include "profile_sync.h"
#include "test_files.h"

namespace {

// A uid and gid of no one on this machine: the other account; and a second.
constexpr uid_t kAccount = 48213;
constexpr uid_t kSecondAccount = 48214;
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

// What safe_open reads of each of ins, relative to cwd, in a child in a user
// namespace of its own whose uid_map is map, which this process writes as
// the namespace's owner. False where the kernel gives no user namespace.
bool reads_in_namespace(const std::string &map, const std::string &cwd,
                        const std::vector<std::string> &ins,
                        std::vector<std::string> *reads) {
  int ready[2], go[2], report[2];
  if (pipe(ready) != 0 || pipe(go) != 0 || pipe(report) != 0)
    return false;
  const pid_t child = fork();
  if (child == 0) {
    const char entered = unshare(CLONE_NEWUSER) == 0 ? 'y' : 'n';
    char mapped = 'n';
    if (write(ready[1], &entered, 1) != 1 || entered != 'y' ||
        read(go[0], &mapped, 1) != 1 || mapped != 'y' ||
        chdir(cwd.c_str()) != 0)
      _exit(77);
    std::string all;
    for (const std::string &in : ins)
      all += read_through(in) + '\0';
    _exit(write(report[1], all.data(), all.size()) ==
                  static_cast<ssize_t>(all.size())
              ? 0
              : 2);
  }
  close(ready[1]);
  close(go[0]);
  close(report[1]);
  char entered = 'n';
  if (child > 0 && read(ready[0], &entered, 1) == 1 && entered == 'y') {
    const std::string name = "/proc/" + std::to_string(child) + "/uid_map";
    const int fd = open(name.c_str(), O_WRONLY | O_CLOEXEC);
    const char mapped = fd >= 0 && write(fd, map.data(), map.size()) ==
                                       static_cast<ssize_t>(map.size())
                            ? 'y'
                            : 'n';
    if (fd >= 0)
      close(fd);
    EXPECT_EQ(1, write(go[1], &mapped, 1));
  }
  close(go[1]);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
    all.append(buffer, static_cast<size_t>(n));
  close(ready[0]);
  close(report[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 77)
    return false;
  EXPECT_EQ(0, WEXITSTATUS(status));
  reads->clear();
  for (size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos;
       at = end + 1)
    reads->push_back(all.substr(at, end - at));
  return true;
}

// The refusals of the walk, as its messages word them. An owner is a uid, or
// one that a user namespace cannot tell from others.
const std::string kUnmapped = "65534 or an unmapped owner";

std::string unsafe(const char *from, const std::string &from_owner,
                   const char *to, const std::string &to_owner,
                   const std::string &in) {
  return "Unsafe path transition from “" + std::string(from) + "” (owned by " +
         from_owner + ") to “" + to + "” (owned by " + to_owner + ") in “" +
         in + "”";
}

std::string unsafe(const char *from, uid_t from_uid, const char *to,
                   uid_t to_uid, const std::string &in) {
  return unsafe(from, std::to_string(from_uid), to, std::to_string(to_uid), in);
}

std::string unsafe_file(const std::string &name, const std::string &folder,
                        const std::string &in) {
  return "Unsafe file “" + name + "” (owned by 0) in “" + folder +
         "”, which others may write, in “" + in + "”";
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
    ASSERT_TRUE(g_file_set_contents(path("group-writable/root-file").c_str(),
                                    "root's\n", -1, nullptr));
    // A file of root's with one name more, and a hard link to a link.
    ASSERT_TRUE(g_file_set_contents(path("two-names").c_str(), "root's\n", -1,
                                    nullptr));
    ASSERT_EQ(
        0, link(path("two-names").c_str(), path("sticky/two-names").c_str()));
    ASSERT_EQ(0, link(path("root-link").c_str(),
                      path("sticky/hard-link-to-link").c_str()));
    ASSERT_EQ(0, symlink("../secret", path("sticky/root-link").c_str()));
    // Root's folders where others may write, and root's link to a folder.
    for (const char *name : {"sticky/root-folder", "group-writable/root-folder",
                             "root-folder"}) {
      ASSERT_EQ(0, mkdir(path(name).c_str(), 0755)) << name;
      ASSERT_TRUE(g_file_set_contents(path(std::string(name) + "/file").c_str(),
                                      "root's\n", -1, nullptr));
    }
    ASSERT_EQ(0,
              symlink("../root-folder", path("sticky/folder-link").c_str()));
    // The account's own file in a sticky folder, and with two names in a
    // folder of its own that anyone may write.
    ASSERT_TRUE(g_file_set_contents(path("sticky/account-file").c_str(),
                                    "own\n", -1, nullptr));
    ASSERT_EQ(0, mkdir(path("account-open").c_str(), 0777));
    ASSERT_EQ(0, chmod(path("account-open").c_str(), 0777));
    ASSERT_TRUE(g_file_set_contents(path("account-open/own").c_str(), "own\n",
                                    -1, nullptr));
    ASSERT_EQ(0, link(path("account-open/own").c_str(),
                      path("account-open/own-too").c_str()));
    // A second account's file, and the first one's hard link to it.
    ASSERT_EQ(0, mkdir(path("second").c_str(), 0755));
    ASSERT_TRUE(g_file_set_contents(path("second/file").c_str(), "second's\n",
                                    -1, nullptr));
    ASSERT_EQ(0, chmod(path("second/file").c_str(), 0644));
    ASSERT_EQ(0, link(path("second/file").c_str(),
                      path("account/second-hard-link").c_str()));
    ASSERT_TRUE(g_file_set_contents(path("nobody/own").c_str(), "nobody's\n",
                                    -1, nullptr));
    for (const char *name : {"second", "second/file"})
      ASSERT_EQ(0, lchown(path(name).c_str(), kSecondAccount, kSecondAccount))
          << name;
    ASSERT_EQ(0, lchown(path("nobody/own").c_str(), kNobody, kNobody));
    ASSERT_EQ(
        0, symlink(path("secret").c_str(), path("root-absolute-link").c_str()));
    ASSERT_EQ(0, symlink("account/own", path("root-link-to-own").c_str()));
    for (const char *name :
         {"account", "account/own", "account/fifo", "account/absolute-link",
          "account/relative-link", "account/own-link", "sticky/link",
          "sticky/account-file", "account-open", "account-open/own"})
      ASSERT_EQ(0, lchown(path(name).c_str(), kAccount, kAccount)) << name;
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
      // The account's own file, also through the account's own link, in a
      // sticky folder, or with two names in its own folder that anyone may
      // write: it could write those bytes itself anyway.
      {"account/own", "own\n"},
      {"account/own-link", "own\n"},
      {"root-link-to-own", "own\n"},
      {"sticky/account-file", "own\n"},
      {"account-open/own-too", "own\n"},
      // Nobody is an account like any in the machine's own namespace.
      {"nobody/own", "nobody's\n"},
      // Nothing that the account leads root to, nor a second account.
      {"account/root-file", "error: " + unsafe("account", kAccount, "root-file",
                                               0, path("account/root-file"))},
      {"account/absolute-link",
       "error: " + unsafe("absolute-link", kAccount, "/", 0,
                          path("account/absolute-link"))},
      {"account/relative-link",
       "error: " +
           unsafe("account", kAccount, "..", 0, path("account/relative-link"))},
      {"account/second-hard-link",
       "error: " + unsafe("account", kAccount, "second-hard-link",
                          kSecondAccount, path("account/second-hard-link"))},
      {"sticky/link",
       "error: " + unsafe("link", kAccount, "sticky", 0, path("sticky/link"))},
      {"nobody/root-file", "error: " + unsafe("nobody", kNobody, "root-file", 0,
                                              path("nobody/root-file"))},
      // A hard link in root's own folder is root's doing; root's file or link
      // where others may write, of any number of names, may be theirs: moved
      // in, or a hard link whose other names root has since replaced.
      {"root-hard-link", "root's\n"},
      {"sticky/root-file", "error: " + unsafe_file("root-file", "sticky",
                                                   path("sticky/root-file"))},
      {"sticky/two-names", "error: " + unsafe_file("two-names", "sticky",
                                                   path("sticky/two-names"))},
      {"sticky/hard-link", "error: " + unsafe_file("hard-link", "sticky",
                                                   path("sticky/hard-link"))},
      {"sticky/hard-link-to-link",
       "error: " + unsafe_file("hard-link-to-link", "sticky",
                               path("sticky/hard-link-to-link"))},
      {"sticky/root-link", "error: " + unsafe_file("root-link", "sticky",
                                                   path("sticky/root-link"))},
      {"group-writable/hard-link",
       "error: " + unsafe_file("hard-link", "group-writable",
                               path("group-writable/hard-link"))},
      {"group-writable/root-file",
       "error: " + unsafe_file("root-file", "group-writable",
                               path("group-writable/root-file"))},
      // So may root's folder, but where sticky, which only root may rename;
      // and root's link on the way, as at its end. ".." is none of theirs.
      {"sticky/root-folder/file", "root's\n"},
      {"group-writable/root-folder/file",
       "error: " + unsafe_file("root-folder", "group-writable",
                               path("group-writable/root-folder/file"))},
      {"group-writable/root-folder",
       "error: " + unsafe_file("root-folder", "group-writable",
                               path("group-writable/root-folder"))},
      {"sticky/folder-link/file",
       "error: " + unsafe_file("folder-link", "sticky",
                               path("sticky/folder-link/file"))},
      {"group-writable/../secret", "root's\n"},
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
// service, every other account shows as the overflow uid, and so does one
// whose uid the namespace maps where it maps some not: such an owner cannot
// be told from another, and leads nowhere, as someone outside can act as
// any of them. Root's own steps are followed as outside.
TEST_F(SafeOpenTest, OwnersThatTheNamespaceCannotTellApartLeadNowhere) {
  const struct {
    const char *map;
    const char *in;
    std::string read;
  } cases[] = {
      {"0 0 1", "secret", "root's\n"},
      {"0 0 1", "root-link", "root's\n"},
      {"0 0 1", "account/absolute-link",
       "error: " + unsafe("account", kUnmapped, "absolute-link", kUnmapped,
                          path("account/absolute-link"))},
      // Two accounts outside, one owner inside.
      {"0 0 1", "account/second-hard-link",
       "error: " + unsafe("account", kUnmapped, "second-hard-link", kUnmapped,
                          path("account/second-hard-link"))},
      {"0 0 1", "account/own",
       "error: " +
           unsafe("account", kUnmapped, "own", kUnmapped, path("account/own"))},
      {"0 0 1", "nobody/root-file",
       "error: " + unsafe("nobody", kUnmapped, "root-file", "0",
                          path("nobody/root-file"))},
      // Nobody mapped, and every account that is not shown as it too.
      {"0 0 1\n65534 65534 1\n", "nobody/own",
       "error: " +
           unsafe("nobody", kUnmapped, "own", kUnmapped, path("nobody/own"))},
      {"0 0 1\n65534 65534 1\n", "secret", "root's\n"},
      // Every uid mapped: nobody is nobody.
      {"0 0 4294967295\n", "nobody/own", "nobody's\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.map) + " " + c.in);
    std::vector<std::string> reads;
    if (!reads_in_namespace(c.map, "/", {path(c.in)}, &reads))
      GTEST_SKIP() << "no user namespace here";
    EXPECT_EQ(std::vector<std::string>{c.read}, reads);
  }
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

// A walk looks up kMaxWalkSteps names at most, and refuses the path at the
// next one, naming it: ".." and the names in links' destinations count, "."
// does not. Here, from the test's folder, each "p" takes 1,601 steps, a link
// "rN" the rest, and "q", a link to ".", one.
TEST_F(SafeOpenWalkTest, RefusesAPathOfTooManySteps) {
  ASSERT_EQ(0, mkdir(path("d").c_str(), 0755));
  ASSERT_TRUE(g_file_set_contents(path("d/f").c_str(), "f\n", -1, nullptr));
  std::string pad;
  for (int i = 0; i < 800; i++)
    pad += "d/../";
  ASSERT_EQ(0, symlink(pad.c_str(), path("p").c_str()));
  ASSERT_EQ(0, symlink(".", path("q").c_str()));
  int base = 0;
  g_auto(GStrv) names = g_strsplit(dir_.c_str(), "/", -1);
  for (gchar **name = names; *name != nullptr; name++)
    base += **name != '\0' && strcmp(*name, ".") != 0;
  // The path of exactly steps steps, ending in "d/f".
  const auto of_steps = [&](int steps) {
    const int rest = steps - base - 2 * 1601 - 1 - 2;
    std::string target = rest % 2 != 0 ? "q/" : "./";
    for (int i = 0; i < rest / 2; i++)
      target += "d/../";
    const std::string r = "r" + std::to_string(steps);
    EXPECT_EQ(0, symlink(target.c_str(), path(r).c_str()));
    return path("p/p/./" + r + "/d/f");
  };
  for (const int steps : {kMaxWalkSteps - 1, kMaxWalkSteps}) {
    SCOPED_TRACE(steps);
    EXPECT_EQ("f\n", read_through(of_steps(steps)));
  }
  for (const int steps : {kMaxWalkSteps + 1, kMaxWalkSteps + 2}) {
    SCOPED_TRACE(steps);
    const std::string in = of_steps(steps);
    EXPECT_EQ("error: Unsafe path: more than " +
                  std::to_string(kMaxWalkSteps) +
                  (steps == kMaxWalkSteps + 1 ? " steps, at “f” in “d”, in “"
                                              : " steps, at “d” in “..”, in “") +
                  in + "”",
              read_through(in));
  }
}

// A path of PATH_MAX bytes has no room for its NUL; one byte less fits.
TEST_F(SafeOpenWalkTest, PathOfPathMaxBytesIsTooLong) {
  EXPECT_EQ("a folder", read_through(std::string(PATH_MAX - 1, '/')));
  EXPECT_EQ(std::string("error: ") + g_strerror(ENAMETOOLONG),
            read_through(std::string(PATH_MAX, '/')));
}

// In a user namespace that maps this process's uid to root, as the
// unprivileged build gets one, its own files are root's, and everyone
// else's, the machine's root's included, are the overflow uid's: root's file
// or link is refused where others may write, and an owner that cannot be
// told from others leads nowhere.
TEST_F(SafeOpenWalkTest, RootsFileWhereOthersMayWriteAndUnmappedOwners) {
  const uid_t self = geteuid() == 0 ? kAccount : geteuid();
  const std::string long_name(NAME_MAX, 'n');
  const std::string mine = path("mine");
  ASSERT_EQ(0, mkdir(mine.c_str(), 0755));
  const struct {
    std::string folder;
    mode_t mode;
  } folders[] = {{"shut", 0755},
                 {"open", 0777},
                 {"group", 0775},
                 {"sticky", 01777},
                 {long_name, 0777}};
  std::vector<std::string> owned = {mine};
  for (const auto &f : folders) {
    const std::string folder = mine + "/" + f.folder;
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, chmod(folder.c_str(), f.mode));
    ASSERT_TRUE(
        g_file_set_contents((folder + "/file").c_str(), "file\n", -1, nullptr));
    owned.push_back(folder);
    owned.push_back(folder + "/file");
  }
  ASSERT_EQ(0, symlink("../shut/file", (mine + "/open/link").c_str()));
  owned.push_back(mine + "/open/link");
  for (const std::string &name : owned) {
    if (geteuid() == 0) {
      ASSERT_EQ(0, lchown(name.c_str(), self, self)) << name;
    }
  }
  struct stat root;
  ASSERT_EQ(0, lstat("/", &root));

  const struct {
    std::string in;
    std::string read;
  } cases[] = {
      {"shut/file", "file\n"},
      {"open/file", "error: " + unsafe_file("file", "open", "open/file")},
      {"open/link", "error: " + unsafe_file("link", "open", "open/link")},
      {"group/file", "error: " + unsafe_file("file", "group", "group/file")},
      {"sticky/file", "error: " + unsafe_file("file", "sticky", "sticky/file")},
      {long_name + "/file",
       "error: " + unsafe_file("file", long_name, long_name + "/file")},
      // The machine's root, and what it holds, shown as the overflow uid.
      {"/..", root.st_uid == self
                  ? "a folder"
                  : "error: " + unsafe("/", kUnmapped, "..", kUnmapped, "/..")},
  };
  std::vector<std::string> ins, expected, reads;
  for (const auto &c : cases) {
    ins.push_back(c.in);
    expected.push_back(c.read);
  }
  const std::string map = "0 " + std::to_string(self) + " 1\n";
  if (!reads_in_namespace(map, mine, ins, &reads))
    GTEST_SKIP() << "no user namespace here";
  EXPECT_EQ(expected, reads);
}

// The owner of a FUSE mount is the user_id in the kernel's own options, the
// last field of the mount's line; none there, or no such line, is no one's.
TEST(FuseMountOwnerTest, IsTheUserIdInTheKernelsOptionsOfTheMountsLine) {
  const char *fdinfo = "pos:\t0\nflags:\t012000000\nmnt_id:\t42\n";
  const uid_t none = static_cast<uid_t>(-1);
  const struct {
    const char *fdinfo;
    const char *line;
    uid_t owner;
  } cases[] = {
      {fdinfo,
       "42 30 0:50 / /m rw,nosuid - fuse.liar liar "
       "rw,user_id=1000,group_id=1000",
       1000},
      {fdinfo,
       "42 30 0:50 / /m rw,nosuid - fuse.liar liar,user_id=0 "
       "rw,user_id=1000,group_id=1000",
       1000},
      {fdinfo,
       "42 30 0:50 / /m,user_id=0 rw,nosuid - fuse.liar liar "
       "rw,user_id=1000,group_id=1000",
       1000},
      {fdinfo,
       "42 30 0:50 / /m rw,nosuid - fuse.liar liar,user_id=0 rw,group_id=1000",
       none},
      {fdinfo, "420 30 0:50 / /m rw,nosuid - fuse.liar liar rw,user_id=1000",
       none},
      {"pos:\t0\n",
       "42 30 0:50 / /m rw,nosuid - fuse.liar liar rw,user_id=1000", none},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const std::string mountinfo =
        std::string("1 0 8:1 / / rw - ext4 /dev/sda1 rw,user_id=7\n") + c.line +
        "\n";
    EXPECT_EQ(c.owner, fuse_mount_owner(c.fdinfo, mountinfo.c_str()));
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
