#ifndef SYNC_TAVREL_CONF_INOTIFY_EVENTS_H_
#define SYNC_TAVREL_CONF_INOTIFY_EVENTS_H_

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

// Hands each inotify event pending on the non-blocking descriptor fd to
// visit, without waiting for more.
template <typename Visit>
void read_inotify_events(int fd, Visit visit) {
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t length = read(fd, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR)
      continue;
    if (length <= 0)
      return;
    for (const char *at = buffer; at < buffer + length;) {
      const auto *event = reinterpret_cast<const struct inotify_event *>(at);
      at += sizeof *event + event->len;
      visit(*event);
    }
  }
}

#endif  // SYNC_TAVREL_CONF_INOTIFY_EVENTS_H_
