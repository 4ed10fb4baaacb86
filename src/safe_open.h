#ifndef SYNC_TAVREL_CONF_SAFE_OPEN_H_
#define SYNC_TAVREL_CONF_SAFE_OPEN_H_

#include <glib.h>

// Room for the name that safe_open leaves, "/proc/self/fd/N".
inline constexpr int kReopenNameSize = 32;

// Resolves path for reading by root one component at a time, as systemd's
// path resolution does with CHASE_SAFE: a component, or a link's destination,
// may only lead from something that root owns, or to something of the same
// owner, so that no account can lead root through a folder or a link of its
// own to a file that it could not read itself; an owner that the user
// namespace cannot tell from others leads nowhere, and root's file or link in
// a folder that others may write is refused, as is root's folder there
// unless that folder is sticky; on a FUSE mount, everything is
// the mounting account's. Returns a descriptor of the file, for the caller to
// close, open for reading where it is a regular file (which fails at once
// where another's lease would make an open wait), and leaves in reopen_name a
// name by which that very file opens again, for GLib's own loader; for
// anything but a regular file (a FIFO, device, socket or folder), that of a
// folder instead, so that the loader fails at once with its "Not a regular
// file", and never opens the thing itself. Needs /proc. On failure returns -1
// and sets error, with GLib's texts for a missing file or no permission, or
// naming the unsafe step. Logs nothing.
int safe_open(const gchar *path, gchar reopen_name[kReopenNameSize],
              GError **error);

#endif  // SYNC_TAVREL_CONF_SAFE_OPEN_H_
