#include "syslog_routing.h"

#include <limits.h>
#include <syslog.h>

namespace {

// rsyslog drops a datagram of more than 8 KiB whole, by default, and the C
// library's syslog one that the socket cannot take, so a longer message is
// cut to keep the datagram below 8 KiB. Beside the identity, the C library's
// header takes at most 35 bytes: "<191>", a time stamp of 16 and "[PID]: ".
constexpr size_t kDatagramLimit = 8192;
constexpr size_t kHeaderBytes = 40;
constexpr char kCutMark[] = "…";
size_t ident_length = NAME_MAX;

// How many bytes of message fit in room, or all of them.
size_t length_within(const gchar *message, size_t room) {
  size_t length = 0;
  while (length <= room && message[length] != '\0')
    length++;
  return length;
}

}  // namespace

gchar *log_routing_open(const char *argv0) {
  gchar *ident = g_path_get_basename(argv0);

  // openlog keeps the pointer, so ident lives until log_routing_close.
  if (ident) {
    openlog(ident, LOG_PID, LOG_LOCAL4);
    ident_length = length_within(ident, kDatagramLimit);
  } else {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to get path basename.");
  }

  g_log_set_default_handler(syslog_log_handler, nullptr);
  return ident;
}

void log_routing_close(gchar *ident) {
  closelog();
  g_free(ident);
  ident_length = NAME_MAX;
}

void syslog_log_handler(const gchar * /* log_domain */,
                        GLogLevelFlags log_level, const gchar *message,
                        gpointer /* user_data */) {
  int priority;
  if (log_level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    priority = LOG_ERR;
  else if (log_level & G_LOG_LEVEL_WARNING)
    priority = LOG_WARNING;
  else if (log_level & G_LOG_LEVEL_DEBUG)
    priority = LOG_DEBUG;
  else
    priority = LOG_INFO;

  const size_t room =
      kDatagramLimit - kHeaderBytes - MIN(ident_length, kDatagramLimit / 2);
  if (length_within(message, room) <= room) {
    syslog(priority, "%s", message);
    return;
  }
  // Cut before a character, not inside one: at most three bytes of a UTF-8
  // character follow its first.
  size_t cut = room - (sizeof kCutMark - 1);
  for (int i = 0; i < 3 && (message[cut] & 0xC0) == 0x80; i++)
    cut--;
  syslog(priority, "%.*s%s", static_cast<int>(cut), message, kCutMark);
}
