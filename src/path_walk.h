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
  dev_t dev;
  ino_t ino;
  // Whether it is on a FUSE mount, whose server may claim any owner.
  bool fuse;
  // Whether uid may stand for more than one account: the overflow uid where
  // this user namespace leaves some owner unmapped, or a FUSE mount's owner
  // that cannot be found.
  bool owner_unknown;
  char name[NAME_MAX + 1];
};

// The most names that a walk looks up, in links' destinations and ".."
// included ("." and empty names cost none): a hundred times what a layout of
// configuration management takes. It bounds what a walk costs, and the
// folders and watches that follow one, whatever an account lays.
inline constexpr int kMaxWalkSteps = 4096;

// Told of what a walk depends on, as it goes: each name that it looks up in
// a folder, and what the path names, before the walk checks it, with
// context. Whatever changes the walk changes one of these. Plain function
// pointers, as virtual functions would bring in the C++ runtime.
struct WalkObserver {
  void (*look_up)(void *context, const WalkStep &dir, const char *name);
  void (*reach)(void *context, const WalkStep &end);
  void *context;
};

// Resolves path for reading by root one component at a time, as systemd's
// path resolution does with CHASE_SAFE: a component, or a link's destination,
// may only lead from something that root owns, or to something of the same
// owner, where an owner that cannot be told from others leads nowhere; and
// root's file or link is refused in a folder that others may write, and so
// is root's folder there unless that folder is sticky. On a FUSE mount,
// everything is the mounting account's.
// Follows at most 40 links, as the kernel does, and looks up at most
// kMaxWalkSteps names, past which it refuses the path. Tells observer, where
// not null, of each look-up.
// On success fills folder with the folder that the path names, or with the
// one that holds what it names, then in file. On failure returns false and
// sets error with GLib's texts for a failed call, or naming the unsafe step.
// Logs nothing.
bool path_walk(const gchar *path, WalkObserver *observer, WalkStep *folder,
               WalkStep *file, GError **error);

// The owner of the FUSE mount that a descriptor is on, as the kernel shows
// it: the user_id in the options of the line of mountinfo whose mount id is
// the mnt_id in the descriptor's fdinfo; or -1 where there is none.
uid_t fuse_mount_owner(const gchar *fdinfo, const gchar *mountinfo);

// Sets error as g_key_file_load_from_file does when a call fails; returns -1.
int set_errno_error(GError **error, int saved_errno);

#endif  // SYNC_TAVREL_CONF_PATH_WALK_H_
