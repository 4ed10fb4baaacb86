// run OUTPUT: one run of sync-tavrel-conf OUTPUT for sync-tavrel-conf.service,
// whose exit status tells systemd what the tool's cannot: 1 if the run logged
// a warning or worse, or did not end normally, and 0 otherwise, also when
// there is no configuration to sync; a run that succeeded tells the watcher
// so, which starts a failed one again. The unit's sandbox leads the tool's
// /dev/log to this process's own socket; each message is passed on to the
// journal, from this process, which is still running when the journal looks
// up the sender's unit, so that every message is the unit's.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "fd.h"
#include "input_name.h"
#include "profile_sync.h"
#include "service.h"

extern char **environ;

namespace {

// Where /dev/log leads in the unit's sandbox, on a private /run: never
// removed or replaced, so that outside the sandbox the bind fails, as the
// journal's own socket is there.
constexpr char kLogSocket[] = "/run/systemd/journal/dev-log";
// The journal's socket, bound there by the unit.
constexpr char kJournalSocket[] = "/run/journal/dev-log";

int unix_socket(const char *path, bool listen) {
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  auto *at = reinterpret_cast<struct sockaddr *>(&address);
  if ((listen ? bind(fd, at, sizeof address)
              : connect(fd, at, sizeof address)) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// What the tool's messages said.
struct Said {
  // One was a warning or worse.
  bool warned = false;
  // A warning's cause was a name that the tool's walk did not find.
  bool not_found = false;
};

// Whether a warning of length bytes ends with the text of error, as the
// tool's "Failed to ...: cause" does.
bool ends_with_error(const char *message, ssize_t length, int error) {
  const char *text = strerror(error);
  const size_t size = strlen(text);
  return static_cast<size_t>(length) >= size &&
         memcmp(message + length - size, text, size) == 0;
}

// The tool's messages waiting at log, passed on to journal, or to standard
// error if the journal cannot take them, and what they said into said.
void relay(int log, int journal, Said *said) {
  static char message[65536];
  for (;;) {
    const ssize_t length = recv(log, message, sizeof message, MSG_DONTWAIT);
    if (length < 0 && errno == EINTR)
      continue;
    if (length < 0)
      return;
    // "<PRI>..." from syslog(3): the severity is PRI's low three bits.
    char *end = nullptr;
    if (length > 1 && message[0] == '<') {
      const unsigned long priority = strtoul(message + 1, &end, 10);
      if (end != message + 1 && *end == '>' &&
          LOG_PRI(priority) <= LOG_WARNING) {
        said->warned = true;
        ssize_t text = length;
        while (text > 0 && message[text - 1] == '\n')
          text--;
        said->not_found |= ends_with_error(message, text, ENOENT) ||
                           ends_with_error(message, text, ENOTDIR);
      }
    }
    if (journal < 0 || send(journal, message, length, MSG_NOSIGNAL) != length)
      fprintf(stderr, "%.*s\n", static_cast<int>(length), message);
  }
}

// After a failed run: where the input's name is there but leads nowhere in
// this sandbox, says so, as a run by hand may well succeed. The words come
// from what the tool's own walk found, never from following the name again
// with this service's rights, which would tell an account that laid a link
// what lies in root's folders.
void explain_failure(bool named_here, bool not_found) {
  if (!named_here) {
    fprintf(stderr,
            "<4>%s is there, but this service's sandbox does not show it: "
            "systemd could not bind %s into it, as where an account's FUSE "
            "mount is over it\n",
            PROFILES_CONF_PATH, kInputFolder);
    return;
  }
  if (!not_found)
    return;
  fprintf(stderr,
          "<4>%s is there, but leads to nothing that this service's sandbox "
          "shows: of /etc it sees only %s, and a link into the rest of /etc "
          "needs a BindReadOnlyPaths= of its own (see sync-tavrel-conf(8))\n",
          PROFILES_CONF_PATH, kInputFolder);
}

// Runs the tool with output, relaying its messages; returns the exit status
// for systemd.
int run(const char *output) {
  // Taken away first: a change after this marks again, for another run.
  const bool marked = unlink(kChangedMark) == 0;
  if (!marked && errno != ENOENT && errno != ENOTDIR)
    fprintf(stderr, "<4>Failed to remove “%s”: %s\n", kChangedMark,
            strerror(errno));
  // No configuration, or none any more, is nothing to sync, and no failure.
  // A name that leads nowhere this sandbox shows is there all the same, and
  // its run fails, not skips. Where the watcher, which marked this run, saw
  // the name, a sandbox without it is a fault: systemd leaves out a folder
  // that it may not look at.
  const bool named_here = input_named();
  // The flag lies in root's own 0700 folder, which no account may change.
  struct stat st;
  if (!named_here && !(marked && lstat(kNamedFlag, &st) == 0))
    return 0;

  const Fd log(unix_socket(kLogSocket, true));
  if (log.get() < 0) {
    fprintf(stderr,
            "<3>Failed to listen at “%s”: %s; this helper runs only in "
            "sync-tavrel-conf.service\n",
            kLogSocket, strerror(errno));
    return 1;
  }
  const Fd journal(unix_socket(kJournalSocket, false));

  sigset_t child, none;
  sigemptyset(&child);
  sigemptyset(&none);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, nullptr);
  const Fd exited(signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK));
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  char name[] = "sync-tavrel-conf";
  char *argv[] = {name, const_cast<char *>(output), nullptr};
  pid_t pid;
  const int spawned =
      posix_spawn(&pid, TOOL_PATH, nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0 || exited.get() < 0) {
    fprintf(stderr, "<3>Failed to run %s: %s\n", TOOL_PATH,
            strerror(spawned != 0 ? spawned : errno));
    return 1;
  }

  Said said;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    struct pollfd ready[] = {{log.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
    // Without poll, the tool's end is waited for, and its messages read then.
    if (poll(ready, 2, -1) < 0 && errno != EINTR) {
      waitpid(pid, &status, 0);
      break;
    }
    relay(log.get(), journal.get(), &said);
    struct signalfd_siginfo info;
    while (read(exited.get(), &info, sizeof info) > 0) {
    }
  }
  // Everything that the tool sent before it ended is queued by now.
  relay(log.get(), journal.get(), &said);
  unlink(kLogSocket);

  if (WIFSIGNALED(status)) {
    fprintf(stderr, "<3>%s was killed by signal %d (%s)\n", TOOL_PATH,
            WTERMSIG(status), strsignal(WTERMSIG(status)));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "<3>%s exited with status %d\n", TOOL_PATH,
            WEXITSTATUS(status));
  } else if (!said.warned) {
    return 0;
  }
  explain_failure(named_here, said.not_found);
  return 1;
}

// Tells the watcher that this start succeeded: a file made anew, so that its
// creation is seen, in root's own 0700 folder, which no account may change.
void tell_succeeded() {
  if (unlink(kSucceededMark) != 0 && errno != ENOENT)
    return;
  const Fd told(open(kSucceededMark,
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600));
  if (told.get() < 0 && errno != ENOENT)
    fprintf(stderr, "<4>Failed to create file “%s”: %s\n", kSucceededMark,
            strerror(errno));
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT\n", argv[0] ? argv[0] : "run");
    return 2;
  }
  const int status = run(argv[1]);
  if (status == 0)
    tell_succeeded();
  return status;
}
