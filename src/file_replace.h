#ifndef SYNC_TAVREL_CONF_FILE_REPLACE_H_
#define SYNC_TAVREL_CONF_FILE_REPLACE_H_

#include <glib.h>

// Replaces the file at out_file with the length bytes at data, so that a
// reader sees the old file or the new one and an account that controls its
// folder can lead no step elsewhere: a new file OUT_FILE.XXXXXX is created in
// that folder exclusively, never through a link, with mode 0640 narrowed by
// the umask, written, flushed, renamed over path, and the folder flushed, each
// step through the folder's descriptor. Whatever stands at out_file is never
// opened, examined or changed. Returns TRUE on success. On failure returns
// FALSE and sets error, with g_file_set_contents' own texts for the same
// step; out_file is then as it was and no new file is left, unless only the
// folder's flush failed, after the rename. Logs nothing. Reads the umask by
// setting it, so only for a process of one thread.
gboolean file_replace(const gchar *out_file, const gchar *data, gsize length,
                      GError **error);

#endif  // SYNC_TAVREL_CONF_FILE_REPLACE_H_
