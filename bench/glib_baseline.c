/* The plain GLib program that sync-tavrel-conf is measured against: the same
 * load and serialisation of IN, and GLib's own g_file_set_contents_full
 * (consistent and durable, mode 0640) to OUT. Reports a failure on stderr. */
#include <glib.h>
#include <stdio.h>

int main(int argc, char *argv[]) {
  if (argc != 3) {
    fprintf(stderr, "usage: glib_baseline IN OUT\n");
    return 2;
  }
  GKeyFile *key_file = g_key_file_new();
  GError *error = NULL;
  gchar *data = NULL;
  gsize length = 0;
  gboolean ok =
      g_key_file_load_from_file(key_file, argv[1], G_KEY_FILE_NONE, &error);
  if (ok) {
    data = g_key_file_to_data(key_file, &length, NULL);
    ok = g_file_set_contents_full(
        argv[2], data, (gssize)length,
        G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE, 0640,
        &error);
  }
  if (!ok) {
    fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
  }
  g_free(data);
  g_key_file_free(key_file);
  return ok ? 0 : 1;
}
