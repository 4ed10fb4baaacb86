#include "syslog_routing.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glib_log_capture.h"
#include "sandbox.h"

namespace {

// One datagram as the C library's syslog sends it:
// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT", or without "[PID]".
struct Entry {
  int priority = -1;
  std::string ident;
  long pid = -1;
  std::string text;
};

Entry parse(const std::string &datagram) {
  Entry entry;
  size_t close = datagram.find('>');
  const size_t timestamp = 16;  // "Dec 22 17:30:00 "
  if (datagram[0] != '<' || close == std::string::npos ||
      datagram.size() < close + 1 + timestamp) {
    ADD_FAILURE() << "not a syslog datagram: " << datagram;
    return entry;
  }
  entry.priority = std::stoi(datagram.substr(1, close - 1));
  std::string rest = datagram.substr(close + 1 + timestamp);
  size_t colon = rest.find(": ");
  std::string tag = rest.substr(0, colon);
  entry.text = rest.substr(colon + 2);
  size_t bracket = tag.rfind('[');
  if (bracket != std::string::npos && tag.back() == ']') {
    entry.pid = std::stol(tag.substr(bracket + 1));
    tag.resize(bracket);
  }
  entry.ident = tag;
  return entry;
}

class SyslogRoutingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once a process: entering again, as --gtest_repeat would, stacks a
    // third overlay on /etc, which the kernel refuses.
    if (log_fd_ >= 0)
      return;
    std::string why;
    host_root_ = sandbox_host_root();
    log_fd_ = sandbox_enter(&why);
    if (log_fd_ < 0)
      skip_reason_ = why;
  }

  void SetUp() override {
    // Only a kernel that refuses an ordinary user the namespaces excuses
    // the cases; for the machine's root that is a broken sandbox.
    if (log_fd_ < 0 && host_root_)
      FAIL() << "cannot enter the sandbox as the machine's root: "
             << skip_reason_;
    if (log_fd_ < 0)
      GTEST_SKIP() << "no private mount namespace: " << skip_reason_;
    sandbox_drain_syslog(log_fd_);
  }

  // The one entry that reached the system log since the last call.
  static Entry single_entry() {
    std::vector<std::string> datagrams = sandbox_drain_syslog(log_fd_);
    if (datagrams.size() != 1) {
      ADD_FAILURE() << datagrams.size() << " datagrams instead of one";
      return {};
    }
    return parse(datagrams[0]);
  }

  static bool host_root_;
  static int log_fd_;
  static std::string skip_reason_;
};

bool SyslogRoutingTest::host_root_ = false;
int SyslogRoutingTest::log_fd_ = -1;
std::string SyslogRoutingTest::skip_reason_;

TEST_F(SyslogRoutingTest, LevelWordSetsPriorityAtLocal4) {
  const struct {
    int level;
    int priority;
  } cases[] = {
      // Each level alone.
      {G_LOG_LEVEL_ERROR, LOG_ERR},
      {G_LOG_LEVEL_CRITICAL, LOG_ERR},
      {G_LOG_LEVEL_WARNING, LOG_WARNING},
      {G_LOG_LEVEL_MESSAGE, LOG_INFO},
      {G_LOG_LEVEL_INFO, LOG_INFO},
      {G_LOG_LEVEL_DEBUG, LOG_DEBUG},
      // Several bits: the most severe test that holds decides.
      {G_LOG_LEVEL_ERROR | G_LOG_LEVEL_DEBUG, LOG_ERR},
      {G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING, LOG_ERR},
      {G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE, LOG_WARNING},
      {G_LOG_LEVEL_WARNING | G_LOG_LEVEL_DEBUG, LOG_WARNING},
      {G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG, LOG_DEBUG},
      {G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_DEBUG, LOG_DEBUG},
      {G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO, LOG_INFO},
      // Flags change nothing.
      {G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL, LOG_ERR},
      {G_LOG_LEVEL_DEBUG | G_LOG_FLAG_RECURSION, LOG_DEBUG},
      {G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION,
       LOG_WARNING},
      {G_LOG_FLAG_FATAL, LOG_INFO},
      {G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION, LOG_INFO},
      {0, LOG_INFO},
      // User-defined levels count for nothing.
      {1 << G_LOG_LEVEL_USER_SHIFT, LOG_INFO},
      {(1 << G_LOG_LEVEL_USER_SHIFT) | G_LOG_LEVEL_CRITICAL, LOG_ERR},
      {(1 << 12) | G_LOG_LEVEL_DEBUG, LOG_DEBUG},
  };
  gchar *ident = log_routing_open("/usr/sbin/sync-tavrel-conf");

  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "level word 0x" << std::hex << c.level);
    syslog_log_handler("GLib", static_cast<GLogLevelFlags>(c.level),
                       "level test", nullptr);

    Entry entry = single_entry();
    EXPECT_EQ(LOG_LOCAL4 | c.priority, entry.priority);
    EXPECT_EQ("sync-tavrel-conf", entry.ident);
    EXPECT_EQ(getpid(), entry.pid);
    EXPECT_EQ("level test", entry.text);
  }

  log_routing_close(ident);
}

TEST_F(SyslogRoutingTest, GlogTextReachesLogLiterallyWhateverTheDomain) {
  const struct {
    const char *domain;
    const char *text;
  } cases[] = {
      {nullptr, "Failed to sync profile /tmp/x: cause"},
      {"GLib", "Failed to sync profile /tmp/x: cause"},
      {nullptr, "100%s done %n%n%d %% %1$s"},
  };
  gchar *ident = log_routing_open("sync-tavrel-conf");

  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    g_log(c.domain, G_LOG_LEVEL_WARNING, "%s", c.text);

    Entry entry = single_entry();
    EXPECT_EQ(LOG_LOCAL4 | LOG_WARNING, entry.priority);
    EXPECT_EQ(c.text, entry.text);
  }

  log_routing_close(ident);
}

TEST_F(SyslogRoutingTest, IdentityIsLastComponentOfArgv0) {
  const struct {
    const char *argv0;
    const char *ident;
  } cases[] = {
      {"/usr/sbin/sync-tavrel-conf", "sync-tavrel-conf"},
      {"./relative/other-name", "other-name"},
      // Where the C library's short name would be empty, GLib's basename
      // is the last component that has a name, or ".".
      {"/opt/x/name/", "name"},
      {"", "."},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.argv0);
    gchar *ident = log_routing_open(c.argv0);
    EXPECT_STREQ(c.ident, ident);
    g_log(nullptr, G_LOG_LEVEL_CRITICAL, "identity test");

    Entry entry = single_entry();
    EXPECT_EQ(LOG_LOCAL4 | LOG_ERR, entry.priority);
    EXPECT_EQ(c.ident, entry.ident);
    EXPECT_EQ(getpid(), entry.pid);
    log_routing_close(ident);
  }
}

// After closing, the log no longer uses the identity, which is freed: a later
// message still goes through the handler, under the C library's default
// identity, the program's own name.
TEST_F(SyslogRoutingTest, CloseDropsIdentityAndKeepsHandler) {
  gchar *ident = log_routing_open("/usr/sbin/sync-tavrel-conf");
  log_routing_close(ident);

  g_log(nullptr, G_LOG_LEVEL_WARNING, "after closing");

  Entry entry = single_entry();
  EXPECT_EQ(program_invocation_short_name, entry.ident);
  EXPECT_EQ(LOG_WARNING, entry.priority & LOG_PRIMASK);
  EXPECT_EQ("after closing", entry.text);
}

TEST_F(SyslogRoutingTest, NullArgv0WarnsThroughPreviousHandlerAndSkipsOpenlog) {
  // Start from the C library's defaults: user facility, no process id.
  openlog(nullptr, 0, LOG_USER);
  closelog();
  GlibLogCapture capture;

  gchar *ident = log_routing_open(nullptr);

  EXPECT_EQ(nullptr, ident);
  EXPECT_EQ((std::vector<LoggedMessage>{
                {"GLib", G_LOG_LEVEL_CRITICAL,
                 "g_path_get_basename: assertion 'file_name != NULL' failed"},
                {"", G_LOG_LEVEL_WARNING, "Failed to get path basename."}}),
            capture.messages());

  // The handler is installed all the same, but the log was never opened.
  g_log(nullptr, G_LOG_LEVEL_WARNING, "after a null argv[0]");
  Entry entry = single_entry();
  EXPECT_EQ(LOG_USER | LOG_WARNING, entry.priority);
  EXPECT_EQ(program_invocation_short_name, entry.ident);
  EXPECT_EQ(-1, entry.pid);
  EXPECT_EQ("after a null argv[0]", entry.text);

  log_routing_close(ident);
  EXPECT_EQ(syslog_log_handler,
            g_log_set_default_handler(capture.previous(), nullptr));
  EXPECT_EQ(2u, capture.messages().size());
}

// A message too long for one datagram, as a parse error that quotes a long
// input line makes, still reaches the log: cut before a character so that
// the datagram stays below rsyslog's 8 KiB, and marked with "…". One that
// fits is sent whole.
TEST_F(SyslogRoutingTest, LongMessageIsCutBeforeACharacterAndMarked) {
  const struct {
    const char *fill;
    size_t repeat;
    size_t ident_bytes;  // up to a file name's 255
    bool cut;
  } cases[] = {
      {"a", 300000, 16, true},   {"é", 150000, 16, true},
      {"€", 100000, 16, true},   {"𝄞", 75000, 16, true},
      {"a", 300000, 255, true},  {"ab€", 1000, 16, false},
      {"ab€", 1000, 255, false},
  };

  // Each shift puts the cut at another byte of a character.
  for (const auto &c : cases) {
    for (size_t shift = 0; shift < 4; shift++) {
      std::string message =
          "Failed to sync profile /x: Key file contains line “" +
          std::string(shift, 'x');
      for (size_t i = 0; i < c.repeat; i++)
        message += c.fill;
      SCOPED_TRACE(testing::Message()
                   << message.size() << " bytes of " << c.fill
                   << ", identity of " << c.ident_bytes << ", shift " << shift);
      const std::string argv0 = "/usr/sbin/" + std::string(c.ident_bytes, 'n');
      gchar *ident = log_routing_open(argv0.c_str());

      g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", message.c_str());

      std::vector<std::string> datagrams = sandbox_drain_syslog(log_fd_);
      ASSERT_EQ(1u, datagrams.size());
      EXPECT_GT(8192u, datagrams[0].size());
      Entry entry = parse(datagrams[0]);
      EXPECT_EQ(ident, entry.ident);
      if (!c.cut) {
        EXPECT_EQ(message, entry.text);
      } else {
        const std::string mark = "…";
        ASSERT_LT(mark.size(), entry.text.size());
        const std::string kept =
            entry.text.substr(0, entry.text.size() - mark.size());
        EXPECT_EQ(mark, entry.text.substr(kept.size()));
        EXPECT_EQ(message.substr(0, kept.size()), kept);
        EXPECT_TRUE(g_utf8_validate(kept.data(), kept.size(), nullptr));
        // Cut to fit, not much shorter.
        EXPECT_LT(8192u - 100 - 255, datagrams[0].size());
      }
      log_routing_close(ident);
    }
  }
}

}  // namespace
