// sync-tavrel-conf OUTPUT: rewrites the profile configuration, parsed and
// serialised by GLib, to OUTPUT. Reports only to the system log; exits 0.

#include <glib.h>
#include <signal.h>

#include "profile_sync.h"
#include "syslog_routing.h"

int main(int argc, char *argv[]) {
  gchar *ident = log_routing_open(argv[0]);
  // Past a file-size limit, a write then fails with EFBIG, which the run
  // logs, removing its temporary file, instead of ending it unlogged.
  signal(SIGXFSZ, SIG_IGN);

  if (argc < 2 || argv[1] == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_WARNING,
          "Failed to sync profile: No output file path specified");
  } else {
    g_autoptr(GError) error = nullptr;
    if (!sync_profiles(PROFILES_CONF_PATH, argv[1], &error))
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to sync profile %s: %s",
            argv[1], error->message);
  }

  log_routing_close(ident);
  // Callers rely on 0 whatever happened; the system log tells the outcome.
  return 0;
}
