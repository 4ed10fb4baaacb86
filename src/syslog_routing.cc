#include "syslog_routing.h"

#include <syslog.h>

gchar *log_routing_open(const char *argv0) {
  gchar *ident = g_path_get_basename(argv0);

  // openlog keeps the pointer, so ident lives until log_routing_close.
  if (ident)
    openlog(ident, LOG_PID, LOG_LOCAL4);
  else
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to get path basename.");

  g_log_set_default_handler(syslog_log_handler, nullptr);
  return ident;
}

void log_routing_close(gchar *ident) {
  closelog();
  g_free(ident);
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

  syslog(priority, "%s", message);
}
