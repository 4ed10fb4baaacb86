// libFuzzer target: arbitrary bytes as the profile configuration, through
// sync_profiles into an existing output. A failed sync must leave the output
// untouched and set an error; a successful one must write a file that GLib
// loads again. With FUZZ_CHECK_STABLE set, a second sync of the output must
// also reproduce it byte for byte, which finds inputs that GLib does not
// re-serialise stably.

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "profile_sync.h"

namespace {

const char kSentinel[] = "untouched output\n";

struct Paths {
  std::string in, out, again;
};

const Paths &paths() {
  static const Paths p = [] {
    // Under TMPDIR, which the runner points at a tmpfs: the write is durable.
    gchar *dir = g_dir_make_tmp("fuzz-sync-XXXXXX", nullptr);
    if (dir == nullptr)
      abort();
    Paths result{std::string(dir) + "/in.conf", std::string(dir) + "/out.conf",
                 std::string(dir) + "/again.conf"};
    g_free(dir);
    return result;
  }();
  return p;
}

std::string contents_of(const std::string &path) {
  gchar *text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &text, &length, nullptr))
    abort();
  std::string result(text, length);
  g_free(text);
  return result;
}

void check(bool condition, const char *what) {
  if (!condition) {
    fprintf(stderr, "fuzz_sync_profiles: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Paths &p = paths();
  check(g_file_set_contents(p.in.c_str(), reinterpret_cast<const char *>(data),
                            static_cast<gssize>(size), nullptr),
        "cannot write the input");
  check(g_file_set_contents(p.out.c_str(), kSentinel, -1, nullptr),
        "cannot write the output");

  GError *error = nullptr;
  gboolean result = sync_profiles(p.in.c_str(), p.out.c_str(), &error);

  if (!result) {
    check(result == FALSE, "result is neither 1 nor 0");
    check(error != nullptr, "a failed sync set no error");
    check(contents_of(p.out) == kSentinel, "a failed sync changed the output");
    g_error_free(error);
    return 0;
  }
  check(result == TRUE, "result is neither 1 nor 0");
  check(error == nullptr, "a successful sync set an error");

  GKeyFile *reloaded = g_key_file_new();
  bool loads = g_key_file_load_from_file(reloaded, p.out.c_str(),
                                         G_KEY_FILE_NONE, nullptr);
  g_key_file_free(reloaded);
  check(loads, "the output does not load again");

  if (g_getenv("FUZZ_CHECK_STABLE")) {
    check(sync_profiles(p.out.c_str(), p.again.c_str(), nullptr) == TRUE,
          "the output does not sync again");
    check(contents_of(p.again) == contents_of(p.out),
          "the output changes when synced again");
  }
  return 0;
}
