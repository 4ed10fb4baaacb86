#ifndef SYNC_TAVREL_CONF_PROFILE_SYNC_H_
#define SYNC_TAVREL_CONF_PROFILE_SYNC_H_

#include <glib.h>

// The profile configuration that the tool re-serialises; fixed at build time.
inline constexpr char PROFILES_CONF_PATH[] = "/etc/tavrel-service/tavrels.conf";

// Loads the key file in_file (no flags, so comments and other languages'
// translations are dropped), reached as safe_open reaches it (safe_open.h),
// and replaces out_file with GLib's serialisation of it, as file_replace does
// (file_replace.h). Returns TRUE on success. On failure returns FALSE and sets
// error: safe_open's, GLib's for the load, or file_replace's; out_file is then
// as it was, unless only the final flush of the folder failed, after the
// rename. A NULL path is instead reported as a critical message and leaves
// error untouched. Logs nothing else.
gboolean sync_profiles(const gchar *in_file, const gchar *out_file,
                       GError **error);

#endif  // SYNC_TAVREL_CONF_PROFILE_SYNC_H_
