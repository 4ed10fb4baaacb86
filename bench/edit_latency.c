// bench/edit_latency.c: edit-latency KIND VALUE INPUT OUTPUT makes one edit
// of INPUT to "[g]\nk=VALUE\n" and prints the milliseconds from the start
// of the edit until OUTPUT holds k=VALUE, looked at each time inotify tells
// of a file written or moved into OUTPUT's folder. KIND: "in-place" (the
// file truncated and written, as "printf >" does), "rename" (a new file
// moved over it), "sed" (sed -i), or "pair" (the time of the second of two
// edits in place 200 ms apart). Exits 1 if OUTPUT is not current within 10 s.
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void write_file(const char *path, const char *text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text) ||
      close(fd) != 0) {
    perror(path);
    exit(2);
  }
}

static int holds(const char *path, const char *line) {
  char buffer[4096];
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  const ssize_t length = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (length < 0)
    return 0;
  buffer[length] = '\0';
  for (const char *at = buffer; (at = strstr(at, line)) != NULL; at++)
    if (at == buffer || at[-1] == '\n')
      return 1;
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: edit-latency KIND VALUE INPUT OUTPUT\n");
    return 2;
  }
  const char *kind = argv[1], *value = argv[2], *input = argv[3],
             *output = argv[4];
  char text[256], line[256], renamed[4096], folder[4096], sed[300];
  snprintf(text, sizeof text, "[g]\nk=%s\n", value);
  snprintf(line, sizeof line, "k=%s\n", value);
  snprintf(renamed, sizeof renamed, "%s.new", input);
  snprintf(folder, sizeof folder, "%s", output);
  snprintf(sed, sizeof sed, "s/^k=.*/k=%s/", value);
  const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0 ||
      inotify_add_watch(inotify, dirname(folder), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    perror("inotify");
    return 2;
  }
  if (strcmp(kind, "pair") == 0) {
    char first[300];
    snprintf(first, sizeof first, "[g]\nk=%s-first\n", value);
    write_file(input, first);
    usleep(200 * 1000);
  }
  const double start = now_ms();
  if (strcmp(kind, "in-place") == 0 || strcmp(kind, "pair") == 0) {
    write_file(input, text);
  } else if (strcmp(kind, "rename") == 0) {
    write_file(renamed, text);
    if (rename(renamed, input) != 0) {
      perror(renamed);
      return 2;
    }
  } else if (strcmp(kind, "sed") == 0) {
    char *const args[] = {"sed", "-i", sed, (char *)input, NULL};
    pid_t pid;
    int status;
    if (posix_spawnp(&pid, "sed", NULL, NULL, args, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || status != 0) {
      fprintf(stderr, "sed -i failed\n");
      return 2;
    }
  } else {
    fprintf(stderr, "no such kind of edit: %s\n", kind);
    return 2;
  }
  while (!holds(output, line)) {
    const double left = start + 10000 - now_ms();
    struct pollfd ready = {inotify, POLLIN, 0};
    if (left <= 0 || poll(&ready, 1, (int)left + 1) < 0) {
      printf("lost\n");
      return 1;
    }
    char events[4096];
    while (read(inotify, events, sizeof events) > 0) {
    }
  }
  printf("%.3f\n", now_ms() - start);
  return 0;
}
