// racer: what an account that controls the output's folder can do while root
// runs the tool, as fast as it can, until SIGTERM (or 120 seconds):
//
//   racer rewiden FILE    sets FILE back to mode 06777, again and again
//   racer watch DIR       opens, for reading and for writing, every file that
//                         appears in DIR, and counts the opens that succeed
//                         on a file that is not its own
//   racer exchange A B    swaps the names A and B (RENAME_EXCHANGE)
//
// It prints "ready" once it has begun, and on SIGTERM the number of times it
// succeeded ("N changed", "N opened", "N swapped"), then exits 0; 2 on bad
// usage or when it cannot begin.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stopped = 0;

void stop(int) { stopped = 1; }

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

long rewiden(const char *file) {
  ready();
  long changed = 0;
  while (!stopped)
    if (chmod(file, 06777) == 0)
      changed++;
  return changed;
}

// An open of a file that the account does not own: root's new content.
bool opens_other_file(int dir, const char *name, int flags) {
  const int fd = openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  const bool other = fstat(fd, &st) == 0 && st.st_uid != getuid();
  if (other)
    std::fprintf(stderr, "racer: opened %s (flags %#x)\n", name, flags);
  close(fd);
  return other;
}

long watch(const char *dir_path) {
  const int dir = open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (dir < 0 || in < 0 ||
      inotify_add_watch(in, dir_path, IN_CREATE | IN_MOVED_TO) < 0) {
    std::perror("racer: watch");
    return -1;
  }
  // The stop signals reach the watcher only inside ppoll: one that came
  // between the check of stopped and a blocking read would go unseen until
  // the alarm.
  sigset_t stops, waiting;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGALRM);
  sigprocmask(SIG_BLOCK, &stops, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGALRM);
  ready();
  long opened = 0;
  alignas(struct inotify_event) char buffer[4096];
  struct pollfd events = {in, POLLIN, 0};
  while (!stopped) {
    if (ppoll(&events, 1, nullptr, &waiting) < 0)
      continue;
    const ssize_t n = read(in, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto *event = reinterpret_cast<struct inotify_event *>(buffer + at);
      if (event->len > 0)
        for (int flags : {O_RDONLY, O_WRONLY, O_RDWR})
          opened += opens_other_file(dir, event->name, flags);
      at += static_cast<ssize_t>(sizeof *event + event->len);
    }
  }
  return opened;
}

long exchange(const char *a, const char *b) {
  ready();
  long swapped = 0;
  while (!stopped)
    if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0)
      swapped++;
  return swapped;
}

}  // namespace

int main(int argc, char *argv[]) {
  // Each loop checks stopped; the watcher waits in ppoll, which the signal ends.
  struct sigaction action = {};
  action.sa_handler = stop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGALRM, &action, nullptr);
  alarm(120);

  const std::string how = argc > 1 ? argv[1] : "";
  long count = -1;
  const char *what = "";
  if (how == "rewiden" && argc == 3) {
    count = rewiden(argv[2]);
    what = "changed";
  } else if (how == "watch" && argc == 3) {
    count = watch(argv[2]);
    what = "opened";
  } else if (how == "exchange" && argc == 4) {
    count = exchange(argv[2], argv[3]);
    what = "swapped";
  } else {
    std::fprintf(stderr,
                 "usage: racer rewiden FILE | watch DIR | exchange A B\n");
    return 2;
  }
  if (count < 0)
    return 2;
  std::printf("%ld %s\n", count, what);
  return 0;
}
