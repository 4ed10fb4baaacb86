#include "profile_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// g_return_val_if_fail names the function by G_STRFUNC, which in C++ is the
// whole signature; this reports the plain name, as callers of a C API expect.
#define return_val_if_fail(expr, val)                           \
  G_STMT_START {                                                \
    if (G_UNLIKELY(!(expr))) {                                  \
      g_return_if_fail_warning(nullptr, __func__, #expr);       \
      return (val);                                             \
    }                                                           \
  }                                                             \
  G_STMT_END

namespace {

constexpr mode_t kOutputMode = 0640;

// An open descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

mode_t current_umask() {
  // The only way to read the mask is to set it; the tool has one thread.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Opens the regular file that lstat found at path as *st, checking that it is
// still the same file, so that no link's destination, device or FIFO is
// opened. Returns -1 for anything else, or when it cannot be opened.
int open_regular_file(const gchar *path, struct stat *st) {
  if (!S_ISREG(st->st_mode))
    return -1;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat fd_st;
  if (fd >= 0 && (fstat(fd, &fd_st) != 0 || fd_st.st_dev != st->st_dev ||
                  fd_st.st_ino != st->st_ino)) {
    close(fd);
    return -1;
  }
  if (fd >= 0)
    *st = fd_st;
  return fd;
}

// Sets the regular file now at out_file to mode, unless it already has it,
// and flushes that change.
gboolean set_output_mode(const gchar *out_file, mode_t mode, GError **error) {
  struct stat st;
  int saved_errno;
  if (lstat(out_file, &st) != 0) {
    saved_errno = errno;
  } else if (!S_ISREG(st.st_mode)) {
    saved_errno = EINVAL;
  } else if ((st.st_mode & 07777) == mode) {
    return TRUE;
  } else if (chmod(out_file, mode) != 0) {
    // By path: the owner may change the mode of a file that it cannot open,
    // such as one that was given a copied mode of 0000.
    saved_errno = errno;
  } else {
    Fd fd(open(out_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() >= 0 && fsync(fd.get()) == 0)
      return TRUE;
    saved_errno = errno;
  }
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno),
              "Failed to set the mode of file “%s”: %s", out_file,
              g_strerror(saved_errno));
  return FALSE;
}

}  // namespace

gboolean sync_profiles(const gchar *in_file, const gchar *out_file,
                       GError **error) {
  return_val_if_fail(in_file != NULL, FALSE);
  return_val_if_fail(out_file != NULL, FALSE);

  // Declared before the key file, so the key file is released first.
  g_autofree gchar *data = nullptr;
  g_autoptr(GKeyFile) key_file = g_key_file_new();

  if (!g_key_file_load_from_file(key_file, in_file, G_KEY_FILE_NONE, error))
    return FALSE;

  data = g_key_file_to_data(key_file, nullptr, nullptr);

  // Some GLib releases give the temporary file the mode of the file it
  // replaces, before the content is written. Narrowing an existing target
  // first keeps the new content from ever being more open than the mode it
  // ends with; a target that is already narrow enough costs no extra call.
  struct stat old_st = {};
  const bool existed = lstat(out_file, &old_st) == 0;
  Fd old_fd(existed ? open_regular_file(out_file, &old_st) : -1);
  const mode_t want = kOutputMode & ~current_umask();
  const mode_t old_mode = old_st.st_mode & 07777;
  const mode_t narrowed = old_mode & want;
  const bool changed_old = old_fd.get() >= 0 && narrowed != old_mode &&
                           fchmod(old_fd.get(), narrowed) == 0;

  // CONSISTENT: temporary file and rename, so readers never see a torn file;
  // DURABLE: flushed to disk before returning, even when out_file is new.
  const auto flags = static_cast<GFileSetContentsFlags>(
      G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE);
  const gboolean written =
      g_file_set_contents_full(out_file, data, -1, flags, kOutputMode, error);

  // A replaced file that has other names keeps its mode there.
  if (changed_old && (!written || old_st.st_nlink > 1))
    fchmod(old_fd.get(), old_mode);
  if (!written)
    return FALSE;

  // A new file, or one that replaced a target of mode want, has mode want
  // whichever GLib wrote it. Otherwise a copied mode may need widening, or
  // a symbolic link's destination mode narrowing.
  const mode_t replaced_mode = changed_old ? narrowed : old_mode;
  if (!existed || (old_fd.get() >= 0 && replaced_mode == want))
    return TRUE;
  return set_output_mode(out_file, want, error);
}
