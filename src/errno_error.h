#ifndef SYNC_TAVREL_CONF_ERRNO_ERROR_H_
#define SYNC_TAVREL_CONF_ERRNO_ERROR_H_

#include <glib.h>

#include <cerrno>

// Sets error as "ACTION “NAME”: what errno says", for the service's helpers;
// returns FALSE.
inline gboolean set_action_error(GError **error, const char *action,
                                 const char *name) {
  const int saved = errno;
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
              "%s “%s”: %s", action, name, g_strerror(saved));
  return FALSE;
}

#endif  // SYNC_TAVREL_CONF_ERRNO_ERROR_H_
