#ifndef SYNC_TAVREL_CONF_PATH_WALK_H_
#define SYNC_TAVREL_CONF_PATH_WALK_H_

#include <limits.h>
#include <sys/types.h>

#include <glib.h>

#include "fd.h"

// A place on the way, reached as name: a folder, a link or the input, held
// as an O_PATH descriptor.
struct WalkStep {
  Fd fd{-1};
  uid_t uid;
  mode_t mode;
  unsigned int links;
  dev_t dev;
  ino_t ino;
  // Whether it is on a FUSE mount, whose server may claim any owner.
  bool fuse;
  char name[NAME_MAX + 1];
};

// Told of what a walk depends on, as it goes: each name that it looks up in
// a folder, and what the path names, before the walk checks it. Whatever
// changes the walk changes one of these.
class WalkObserver {
 public:
  virtual void look_up(const WalkStep &dir, const char *name) = 0;
  virtual void reach(const WalkStep &end) = 0;

 protected:
  ~WalkObserver() = default;
};

// Resolves path for reading by root one component at a time, as systemd's
// path resolution does with CHASE_SAFE: a component, or a link's destination,
// may only lead from something that root owns, or to something of the same
// owner, and a file of root's with other names is refused in a folder that
// others may write; on a FUSE mount, everything is the mounting account's.
// Follows at most 40 links. Tells observer, where not null, of each look-up.
// On success fills folder with the folder that the path names, or with the
// one that holds what it names, then in file. On failure returns false and
// sets error with GLib's texts for a failed call, or naming the unsafe step.
// Logs nothing.
bool path_walk(const gchar *path, WalkObserver *observer, WalkStep *folder,
               WalkStep *file, GError **error);

// Sets error as g_key_file_load_from_file does when a call fails; returns -1.
int set_errno_error(GError **error, int saved_errno);

#endif  // SYNC_TAVREL_CONF_PATH_WALK_H_
