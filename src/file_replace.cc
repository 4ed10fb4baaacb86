#include "file_replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "fd.h"

namespace {

constexpr mode_t kOutputMode = 0640;

// The letters that replace the XXXXXX of a temporary name: GLib's own, upper
// case and digits only, so that no two names differ only in case where the
// file system ignores it.
constexpr char kNameLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kNameAttempts = 100;

mode_t current_umask() {
  // The only way to read the mask is to set it, which is why callers must have
  // one thread.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Sets error as GLib words a failed file operation: "ACTION “PATH”: DETAIL"
// and the cause of saved_errno, with the code that errno maps to.
void set_file_error(GError **error, const char *action, const gchar *path,
                    const char *detail, int saved_errno) {
  g_autofree gchar *display_name = g_filename_display_name(path);
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno),
              "%s “%s”: %s%s", action, display_name, detail,
              g_strerror(saved_errno));
}

// Sets error as GLib words a failed rename of from onto to.
void set_rename_error(GError **error, const gchar *from, const gchar *to,
                      int saved_errno) {
  g_autofree gchar *from_name = g_filename_display_name(from);
  g_autofree gchar *to_name = g_filename_display_name(to);
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno),
              "Failed to rename file “%s” to “%s”: g_rename() failed: %s",
              from_name, to_name, g_strerror(saved_errno));
}

// Replaces the six letters before end, XXXXXX at first, with random ones.
void randomise_name(gchar *end) {
  gchar *letters = end - 6;
  guint8 bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof bytes)) {
    // Exclusive creation keeps a guessed name harmless; the entropy only
    // keeps another account from taking every name in advance. Early in
    // boot, the stack's random placement stands in, stirred with the last
    // name so that each attempt tries another.
    guint64 seed = reinterpret_cast<guintptr>(&bytes);
    for (size_t i = 0; i < sizeof bytes; i++)
      seed = seed * 0x9E3779B97F4A7C15u + static_cast<guchar>(letters[i]);
    for (size_t i = 0; i < sizeof bytes; i++)
      bytes[i] = static_cast<guint8>(seed >> (8 * i + 8));
  }
  for (size_t i = 0; i < sizeof bytes; i++)
    letters[i] = kNameLetters[bytes[i] % (sizeof kNameLetters - 1)];
}

// Writes all of data; returns 0, or the errno of the write that failed, or
// -1 when a write wrote nothing, as a file system may answer, which no retry
// would change.
int write_all(int fd, const gchar *data, gsize length) {
  while (length > 0) {
    const ssize_t n =
        write(fd, data, MIN(length, static_cast<gsize>(G_MAXSSIZE)));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return -1;
    data += n;
    length -= static_cast<gsize>(n);
  }
  return 0;
}

int fsync_retrying(int fd) {
  int result;
  do
    result = fsync(fd);
  while (result != 0 && errno == EINTR);
  return result;
}

// The names that a replacement of out_file uses: the temporary file's path
// beside it, OUT.XXXXXX as GLib names it, and through the folder's
// descriptor the temporary file's name and the target's.
class TempPath {
 public:
  // Returns false, with errno ENAMETOOLONG, when the path does not fit.
  bool set(const gchar *out_file) {
    const size_t length = strlen(out_file);
    if (length + sizeof kSuffix > sizeof path_) {
      errno = ENAMETOOLONG;
      return false;
    }
    memcpy(path_, out_file, length);
    memcpy(path_ + length, kSuffix, sizeof kSuffix);
    end_ = path_ + length + sizeof kSuffix - 1;
    const char *slash = strrchr(out_file, '/');
    name_at_ = slash == nullptr ? 0 : static_cast<size_t>(slash - out_file) + 1;
    target_name_ = out_file + name_at_;
    // The folder precedes the last slash: "." without one, "/" for a slash
    // or two at the start.
    if (name_at_ <= 1) {
      strcpy(folder_, name_at_ == 0 ? "." : "/");
    } else {
      memcpy(folder_, out_file, name_at_ - 1);
      folder_[name_at_ - 1] = '\0';
    }
    return true;
  }

  // Opens the folder that holds out_file.
  int open_folder() const {
    return openat(AT_FDCWD, folder_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  // Sets error as set_file_error does, naming the folder.
  void set_folder_error(GError **error, const char *action, const char *detail,
                        int saved_errno) const {
    set_file_error(error, action, folder_, detail, saved_errno);
  }

  // A new name for the temporary file; returns its name in the folder.
  const gchar *new_name() {
    randomise_name(end_);
    return path_ + name_at_;
  }
  const gchar *path() const { return path_; }
  const gchar *target_name() const { return target_name_; }
  // The length of out_file.
  size_t length() const { return end_ - path_ - (sizeof kSuffix - 1); }
  // The temporary file's name in the folder, as it stands.
  const gchar *name() const { return path_ + name_at_; }
  // Whether out_file's last component names a folder rather than a file in
  // it: nothing after the last slash, ".", or "..".
  bool names_folder() const {
    const gchar *t = target_name_;
    return t[0] == '\0' || strcmp(t, ".") == 0 || strcmp(t, "..") == 0;
  }

 private:
  static constexpr char kSuffix[] = ".XXXXXX";

  gchar path_[PATH_MAX];
  gchar folder_[PATH_MAX];
  gchar *end_ = path_;
  size_t name_at_ = 0;
  const gchar *target_name_ = nullptr;
};

// Why a new file in the folder dir could not be renamed onto out_file, a path
// of end bytes that names a folder, as rename(2) would fail: found without
// making the file, since the folder is wherever a link at out_file leads. The
// kernel refuses a folder on another mount first, then a last component of
// "." or "..", or the root, then a trailing slash after a file's name.
int folder_rename_errno(int dir, const gchar *out_file, size_t end) {
  // "." cannot be renamed, which the kernel says only after the mount check
  // and the lookup of out_file's parent.
  if (renameat(dir, ".", AT_FDCWD, out_file) != 0 && errno != EBUSY)
    return errno;
  while (end > 0 && out_file[end - 1] == '/')
    end--;
  size_t begin = end;
  while (begin > 0 && out_file[begin - 1] != '/')
    begin--;
  const size_t length = end - begin;
  const bool dots = length > 0 && length <= 2 && out_file[begin] == '.' &&
                    out_file[end - 1] == '.';
  return length == 0 || dots ? EBUSY : ENOTDIR;
}

}  // namespace

gboolean file_replace(const gchar *out_file, const gchar *data, gsize length,
                      GError **error) {
  TempPath temp;
  if (!temp.set(out_file)) {
    const int saved_errno = errno;
    g_autofree gchar *display_name = g_filename_display_name(out_file);
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno),
                "Failed to create file “%s.XXXXXX”: %s", display_name,
                g_strerror(saved_errno));
    return FALSE;
  }
  Fd dir(temp.open_folder());
  if (dir.get() < 0) {
    // Reported as the file that could not be made there, as GLib does.
    set_file_error(error, "Failed to create file", temp.path(), "", errno);
    return FALSE;
  }

  if (temp.names_folder()) {
    // No file replaces a folder. A file made there first, as GLib makes it,
    // would land wherever a link at out_file leads, so the failure is told
    // as GLib tells it, without one: a read-only folder as a failed create,
    // found by renaming a name onto itself, which changes nothing.
    if (renameat(dir.get(), temp.name(), dir.get(), temp.name()) != 0 &&
        errno == EROFS) {
      set_file_error(error, "Failed to create file", temp.path(), "", EROFS);
      return FALSE;
    }
    set_rename_error(error, temp.path(), out_file,
                     folder_rename_errno(dir.get(), out_file, temp.length()));
    return FALSE;
  }

  const mode_t mode = kOutputMode & ~current_umask();
  const gchar *temp_name = nullptr;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < kNameAttempts; attempt++) {
    temp_name = temp.new_name();
    // O_EXCL and O_NOFOLLOW: never a file that exists, nor a link's
    // destination.
    fd = openat(dir.get(), temp_name,
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST)
      break;
  }
  Fd file(fd);
  if (file.get() < 0) {
    set_file_error(error, "Failed to create file", temp.path(), "", errno);
    return FALSE;
  }

  const gboolean written = [&]() -> gboolean {
    // A default ACL of the folder, not the umask, decides the created mode.
    if (fchmod(file.get(), mode) != 0) {
      set_file_error(error, "Failed to set permissions of", temp.path(), "",
                     errno);
      return FALSE;
    }
    const int write_errno = write_all(file.get(), data, length);
    if (write_errno == -1) {
      g_autofree gchar *display_name = g_filename_display_name(temp.path());
      g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_IO,
                  "Failed to write file “%s”: write() wrote nothing",
                  display_name);
      return FALSE;
    }
    if (write_errno != 0) {
      set_file_error(error, "Failed to write file", temp.path(),
                     "write() failed: ", write_errno);
      return FALSE;
    }
    if (fsync_retrying(file.get()) != 0) {
      set_file_error(error, "Failed to write file", temp.path(),
                     "fsync() failed: ", errno);
      return FALSE;
    }
    // Linux closes the descriptor even when close fails, EINTR included.
    if (close(file.release()) != 0 && errno != EINTR) {
      const int saved_errno = errno;
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno),
                  "%s", g_strerror(saved_errno));
      return FALSE;
    }
    if (renameat(dir.get(), temp_name, dir.get(), temp.target_name()) != 0) {
      set_rename_error(error, temp.path(), out_file, errno);
      return FALSE;
    }
    return TRUE;
  }();
  if (!written) {
    unlinkat(dir.get(), temp_name, 0);
    return FALSE;
  }

  // The new content is in place now, but only this makes the rename last.
  if (fsync_retrying(dir.get()) != 0) {
    temp.set_folder_error(error, "Failed to flush folder",
                          "fsync() failed: ", errno);
    return FALSE;
  }
  return TRUE;
}
