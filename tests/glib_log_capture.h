#ifndef SYNC_TAVREL_CONF_TESTS_GLIB_LOG_CAPTURE_H_
#define SYNC_TAVREL_CONF_TESTS_GLIB_LOG_CAPTURE_H_

// Test support: records what GLib logs while it is in scope.

#include <glib.h>

#include <ostream>
#include <string>
#include <vector>

struct LoggedMessage {
  std::string domain;  // "" for no domain
  GLogLevelFlags level;
  std::string text;

  bool operator==(const LoggedMessage &other) const {
    return domain == other.domain && level == other.level &&
           text == other.text;
  }
};

// Lets test failures show a message as text.
inline void PrintTo(const LoggedMessage &m, std::ostream *os) {
  *os << "{\"" << m.domain << "\", level 0x" << std::hex << m.level
      << std::dec << ", \"" << m.text << "\"}";
}

// Installs itself as GLib's default log handler and puts the previous one
// back when it goes out of scope.
class GlibLogCapture {
 public:
  GlibLogCapture() { previous_ = g_log_set_default_handler(record, this); }
  ~GlibLogCapture() { g_log_set_default_handler(previous_, nullptr); }
  GlibLogCapture(const GlibLogCapture &) = delete;
  GlibLogCapture &operator=(const GlibLogCapture &) = delete;

  const std::vector<LoggedMessage> &messages() const { return messages_; }
  // The default handler that was installed when the capture began.
  GLogFunc previous() const { return previous_; }

 private:
  static void record(const gchar *domain, GLogLevelFlags level,
                     const gchar *text, gpointer self) {
    static_cast<GlibLogCapture *>(self)->messages_.push_back(
        {domain ? domain : "",
         static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), text});
  }

  GLogFunc previous_;
  std::vector<LoggedMessage> messages_;
};

#endif  // SYNC_TAVREL_CONF_TESTS_GLIB_LOG_CAPTURE_H_
