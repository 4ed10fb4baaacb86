#ifndef SYNC_TAVREL_CONF_SYSLOG_ROUTING_H_
#define SYNC_TAVREL_CONF_SYSLOG_ROUTING_H_

#include <glib.h>

// Opens the system log (LOG_PID, facility local4) under the last component of
// argv0 and installs syslog_log_handler as GLib's default log handler. Returns
// that identity, which the caller owns and hands to log_routing_close; returns
// NULL, after a warning through the handler GLib had before, when argv0 yields
// no identity, and then leaves the log unopened.
gchar *log_routing_open(const char *argv0);

// Closes the system log, then frees ident (NULL is allowed). The handler stays
// installed.
void log_routing_close(gchar *ident);

// GLogFunc: sends message, unchanged and as the argument of "%s", to the system
// log at LOG_ERR for error and critical levels, LOG_WARNING for warnings,
// LOG_DEBUG for debug and LOG_INFO for anything else. A message too long for a
// datagram below 8 KiB, rsyslog's default limit, is cut before a UTF-8
// character to fit, and ends in "…". Ignores the domain and user_data, and
// never ends the process.
void syslog_log_handler(const gchar *log_domain, GLogLevelFlags log_level,
                        const gchar *message, gpointer user_data);

#endif  // SYNC_TAVREL_CONF_SYSLOG_ROUTING_H_
