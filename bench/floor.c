/* The floor for sync-tavrel-conf: the same I/O with no parsing. Reads IN
 * whole, writes it to a new file beside OUT, fsyncs and closes it, renames it
 * over OUT and fsyncs the folder. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void die(const char *what) {
  perror(what);
  exit(1);
}

int main(int argc, char *argv[]) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor IN OUT\n");
    return 2;
  }
  int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0)
    die("open input");
  char *data = malloc(st.st_size + 1);
  ssize_t got = 0, n;
  while ((n = read(in, data + got, st.st_size - got)) > 0)
    got += n;
  close(in);

  char temp[4096];
  snprintf(temp, sizeof temp, "%s.XXXXXX", argv[2]);
  int out = mkostemp(temp, O_CLOEXEC);
  if (out < 0 || fchmod(out, 0640) != 0)
    die("create temporary file");
  for (ssize_t done = 0; done < got; done += n)
    if ((n = write(out, data + done, got - done)) < 0)
      die("write");
  if (fsync(out) != 0 || close(out) != 0 || rename(temp, argv[2]) != 0)
    die("fsync, close or rename");

  char *copy = strdup(argv[2]);
  int dir = open(dirname(copy), O_RDONLY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0)
    die("fsync folder");
  close(dir);
  free(copy);
  free(data);
  return 0;
}
