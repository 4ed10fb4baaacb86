// The unit tests' main: GoogleTest's own, but its XML report is made valid
// XML afterwards. GoogleTest copies a failure's bytes into the report as they
// are, and Meson's reader of that report (0.56 to 1.0) dies on a byte that
// is not UTF-8, losing every test's result, not only the one that failed.

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Each byte of text that is not part of a UTF-8 character that XML allows
// becomes \xNN, as GoogleTest itself prints such a byte of a string.
std::string escape_non_xml_bytes(const char *text, gsize length) {
  std::string escaped;
  const char *end = text + length;
  for (const char *p = text; p < end;) {
    const gunichar c =
        g_utf8_get_char_validated(p, static_cast<gssize>(end - p));
    const bool valid = c != static_cast<gunichar>(-1) &&
                       c != static_cast<gunichar>(-2) && c != 0xFFFE &&
                       c != 0xFFFF;
    const char *next = valid ? g_utf8_next_char(p) : p + 1;
    if (valid) {
      escaped.append(p, static_cast<size_t>(next - p));
    } else {
      char byte[5];
      g_snprintf(byte, sizeof byte, "\\x%02X", static_cast<unsigned char>(*p));
      escaped += byte;
    }
    p = next;
  }
  return escaped;
}

// Rewrites the report at path, if it needs it and exists.
bool make_report_valid(const std::string &path) {
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
    return true;
  const std::string escaped = escape_non_xml_bytes(contents, length);
  bool ok = true;
  if (escaped.size() != length || escaped.compare(0, length, contents) != 0) {
    GError *error = nullptr;
    ok = g_file_set_contents(path.c_str(), escaped.data(),
                             static_cast<gssize>(escaped.size()), &error);
    if (!ok) {
      std::fprintf(stderr, "cannot rewrite the report %s: %s\n", path.c_str(),
                   error->message);
      g_error_free(error);
    }
  }
  g_free(contents);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // GoogleTest writes a relative report path below the folder it started
  // in, wherever the tests have moved the process since.
  std::string report;
  const std::string output = testing::GTEST_FLAG(output);
  if (output.rfind("xml:", 0) == 0 && output.size() > 4 &&
      output.back() != '/') {
    gchar *absolute = g_canonicalize_filename(output.c_str() + 4, nullptr);
    report = absolute;
    g_free(absolute);
  }
  const int result = RUN_ALL_TESTS();
  if (!report.empty() && !make_report_valid(report))
    return 1;
  return result;
}
