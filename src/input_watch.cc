#include "input_watch.h"

#include "inotify_events.h"

#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "path_walk.h"

namespace {

// A folder on the way: its entries come, go, move or change attributes, or it
// does itself. IN_MASK_ADD, as a folder may be passed more than once.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_MASK_ADD;
// What the path names: written, or its attributes, name or existence change.
constexpr uint32_t kContentEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD;

// Room for "WD/NAME", whatever a component's length.
constexpr size_t kKeySize = 16 + PATH_MAX;

// An inode watched for events, within one build.
struct InodeKey {
  dev_t dev;
  ino_t ino;
  guint32 events;
};

guint hash_inode(gconstpointer key) {
  const auto *inode = static_cast<const InodeKey *>(key);
  const guint64 ino = inode->ino;
  return static_cast<guint>(ino ^ (ino >> 32) ^ (inode->dev * 31) ^
                            inode->events);
}

gboolean equal_inodes(gconstpointer a, gconstpointer b) {
  const auto *x = static_cast<const InodeKey *>(a);
  const auto *y = static_cast<const InodeKey *>(b);
  return x->dev == y->dev && x->ino == y->ino && x->events == y->events;
}

// Watches each step that a walk tells of, each inode once for each kind of
// watch however often the walk passes it, into the watch's own tables: each
// watch descriptor with the build that last used it, and the entries that
// matter.
class WatchBuilder {
 public:
  WatchBuilder(int inotify, GHashTable *wds, GHashTable *names,
               guint generation)
      : inotify_(inotify),
        inodes_(g_hash_table_new_full(hash_inode, equal_inodes, g_free,
                                      nullptr)),
        wds_(wds),
        names_(names),
        generation_(generation) {}
  ~WatchBuilder() { g_hash_table_unref(inodes_); }
  WatchBuilder(const WatchBuilder &) = delete;
  WatchBuilder &operator=(const WatchBuilder &) = delete;

  // The walk's observer, which tells this builder of each step.
  WalkObserver observer() {
    return {[](void *self, const WalkStep &dir, const char *name) {
              static_cast<WatchBuilder *>(self)->watch(dir, kFolderEvents,
                                                       name);
            },
            [](void *self, const WalkStep &end) {
              static_cast<WatchBuilder *>(self)->watch(end, kContentEvents,
                                                       "");
            },
            this};
  }

 private:
  void watch(const WalkStep &step, guint32 events, const char *name) {
    const InodeKey key = {step.dev, step.ino, events};
    gpointer value;
    int wd;
    if (g_hash_table_lookup_extended(inodes_, &key, nullptr, &value)) {
      wd = GPOINTER_TO_INT(value);
    } else {
      char proc_name[32];
      snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", step.fd.get());
      wd = inotify_add_watch(inotify_, proc_name, events);
      InodeKey *kept = g_new(InodeKey, 1);
      *kept = key;
      g_hash_table_insert(inodes_, kept, GINT_TO_POINTER(wd));
    }
    // A step that root may not read cannot be watched, nor read by the tool.
    if (wd < 0)
      return;
    g_hash_table_insert(wds_, GINT_TO_POINTER(wd),
                        GUINT_TO_POINTER(generation_));
    char entry[kKeySize];
    snprintf(entry, sizeof entry, "%d/%s", wd, name);
    if (!g_hash_table_contains(names_, entry))
      g_hash_table_add(names_, g_strdup(entry));
  }

  const int inotify_;
  GHashTable *inodes_;
  GHashTable *const wds_;
  GHashTable *const names_;
  const guint generation_;
};

}  // namespace

InputWatch::InputWatch()
    : wds_(g_hash_table_new(g_direct_hash, g_direct_equal)),
      names_(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr)) {
}

InputWatch::~InputWatch() {
  g_hash_table_unref(wds_);
  g_hash_table_unref(names_);
}

gboolean InputWatch::build(const gchar *path, GError **error) {
  if (inotify_.get() < 0)
    inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_.get() < 0) {
    const int saved = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
                "Failed to watch “%s”: inotify_init1() failed: %s", path,
                g_strerror(saved));
    return FALSE;
  }
  // Built in place, never beside the last build's tables: no event is read
  // until the build ends, and a watch that both use keeps its descriptor.
  g_hash_table_remove_all(names_);
  generation_++;
  {
    // Where a run would stop, so does the watch: past there, nothing is read.
    WatchBuilder builder(inotify_.get(), wds_, names_, generation_);
    WalkStep folder, file;
    WalkObserver observer = builder.observer();
    path_walk(path, &observer, &folder, &file, nullptr);
  }
  GHashTableIter iter;
  gpointer wd, generation;
  g_hash_table_iter_init(&iter, wds_);
  while (g_hash_table_iter_next(&iter, &wd, &generation)) {
    if (GPOINTER_TO_UINT(generation) == generation_)
      continue;
    inotify_rm_watch(inotify_.get(), GPOINTER_TO_INT(wd));
    g_hash_table_iter_remove(&iter);
  }
  return TRUE;
}

gboolean InputWatch::changes(const struct inotify_event &event) const {
  // Events were lost: anything may have changed.
  if (event.mask & IN_Q_OVERFLOW)
    return TRUE;
  if (!g_hash_table_contains(wds_, GINT_TO_POINTER(event.wd)))
    return FALSE;
  // The watched thing itself: written, moved, removed, unmounted.
  if (event.len == 0)
    return TRUE;
  char entry[kKeySize];
  snprintf(entry, sizeof entry, "%d/", event.wd);
  if (g_hash_table_contains(names_, entry))
    return TRUE;
  snprintf(entry, sizeof entry, "%d/%s", event.wd, event.name);
  return g_hash_table_contains(names_, entry);
}

gboolean InputWatch::read_changes(gboolean *ended) {
  gboolean changed = FALSE, ends = FALSE;
  read_inotify_events(inotify_.get(), [&](const struct inotify_event &event) {
    const gboolean may_end = (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0;
    // Past a change, only an end is still news.
    if (ends || (changed && !may_end) || !changes(event))
      return;
    changed = TRUE;
    ends = may_end;
  });
  if (ended != nullptr)
    *ended = ends;
  return changed;
}
