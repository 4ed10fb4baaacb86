#include "profile_sync.h"

#include "fd.h"
#include "file_replace.h"
#include "safe_open.h"

// g_return_val_if_fail names the function by G_STRFUNC, which in C++ is the
// whole signature; this reports the plain name, as callers of a C API expect,
// in g_return_if_fail_warning's words, through g_log, which the tool imports
// already.
#define return_val_if_fail(expr, val)                                   \
  G_STMT_START {                                                        \
    if (G_UNLIKELY(!(expr))) {                                          \
      g_log(nullptr, G_LOG_LEVEL_CRITICAL, "%s: assertion '%s' failed", \
            __func__, #expr);                                           \
      return (val);                                                     \
    }                                                                   \
  }                                                                     \
  G_STMT_END

gboolean sync_profiles(const gchar *in_file, const gchar *out_file,
                       GError **error) {
  return_val_if_fail(in_file != NULL, FALSE);
  return_val_if_fail(out_file != NULL, FALSE);

  // Declared after the key file, so that data is released first. The other
  // way round, data's chunk would merge with the top of the heap last, past
  // glibc's fastbin threshold, and malloc_consolidate would walk the key
  // file's many small chunks just freed: 3% of a run's instructions.
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autofree gchar *data = nullptr;

  gchar input[kReopenNameSize];
  const Fd input_fd(safe_open(in_file, input, error));
  if (input_fd.get() < 0 ||
      !g_key_file_load_from_file(key_file, input, G_KEY_FILE_NONE, error))
    return FALSE;

  gsize length = 0;
  data = g_key_file_to_data(key_file, &length, nullptr);
  return file_replace(out_file, data, length, error);
}
