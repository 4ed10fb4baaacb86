#ifndef SYNC_TAVREL_CONF_SYSCALLS_H_
#define SYNC_TAVREL_CONF_SYSCALLS_H_

// The system calls that the tool makes itself, as the C library's wrappers
// make them, but through its one import syscall(2): each function that the
// binary imports costs a symbol lookup at every start (BIND_NOW resolves them
// all, some 700 instructions each), which for the write path's nine was 1.5%
// of a run.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sys {

inline int openat(int dir, const char *name, int flags, mode_t mode = 0) {
  // The C library's openat64 asks for large files, as 32-bit systems need.
  return static_cast<int>(
      syscall(SYS_openat, dir, name, flags | O_LARGEFILE, mode));
}
inline int renameat(int from_dir, const char *from, int to_dir,
                    const char *to) {
#ifdef SYS_renameat
  return static_cast<int>(syscall(SYS_renameat, from_dir, from, to_dir, to));
#else
  // arm64 and riscv64 have only the newer call.
  return static_cast<int>(
      syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
#endif
}
inline int unlinkat(int dir, const char *name, int flags) {
  return static_cast<int>(syscall(SYS_unlinkat, dir, name, flags));
}
inline int fchmod(int fd, mode_t mode) {
  return static_cast<int>(syscall(SYS_fchmod, fd, mode));
}
inline ssize_t write(int fd, const void *data, size_t length) {
  return syscall(SYS_write, fd, data, length);
}
inline int fsync(int fd) { return static_cast<int>(syscall(SYS_fsync, fd)); }
inline int close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }
inline ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
  return syscall(SYS_getrandom, buffer, length, flags);
}
inline mode_t umask(mode_t mask) {
  return static_cast<mode_t>(syscall(SYS_umask, mask));
}
inline ssize_t read(int fd, void *buffer, size_t length) {
  return syscall(SYS_read, fd, buffer, length);
}
inline ssize_t readlinkat(int dir, const char *name, char *buffer,
                          size_t size) {
  return syscall(SYS_readlinkat, dir, name, buffer, size);
}
inline int statx(int dir, const char *name, int flags, unsigned int mask,
                 struct statx *st) {
  return static_cast<int>(syscall(SYS_statx, dir, name, flags, mask, st));
}

// An open descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      sys::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;

  int get() const { return fd_; }
  // Closes the descriptor held, and holds fd instead.
  void reset(int fd) {
    if (fd_ >= 0)
      sys::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace sys

#endif  // SYNC_TAVREL_CONF_SYSCALLS_H_
