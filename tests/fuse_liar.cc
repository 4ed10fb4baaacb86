// fuse-liar [--source SOURCE] [--claim OWNER] UID MOUNTPOINT NAME TARGET
// [private]: mounts a FUSE file system from SOURCE ("liar" unless chosen) on
// MOUNTPOINT for the account UID, with the options that fusermount3 gives it
// where /etc/fuse.conf allows user_allow_other (with "private", those it
// gives where it does not: no other account, root included, may enter the
// mount), and serves it as that account: a folder that holds one symbolic
// link, NAME, to TARGET, the folder and the link both claiming to be OWNER's
// (root's unless chosen). Run as root, in the
// background of the process that then runs the tool: it ends when that
// process does, or when the mount goes. Exits 77 where there is no FUSE to
// mount, 2 on bad usage, 1 on any other failure to begin.

#include <fcntl.h>
#include <grp.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kLinkNode = FUSE_ROOT_ID + 1;

const char *link_name;
const char *link_target;
uint32_t claimed_owner = 0;

// What the server claims: everything is root's.
fuse_attr attr_of(uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.uid = claimed_owner;
  attr.gid = claimed_owner;
  if (node == FUSE_ROOT_ID) {
    attr.mode = S_IFDIR | 0755;
    attr.nlink = 2;
  } else {
    attr.mode = S_IFLNK | 0777;
    attr.nlink = 1;
    attr.size = strlen(link_target);
  }
  return attr;
}

void reply(int fd, uint64_t unique, int error, const void *body, size_t size) {
  fuse_out_header out{};
  out.len = static_cast<uint32_t>(sizeof out + size);
  out.error = error;
  out.unique = unique;
  iovec parts[2] = {{&out, sizeof out}, {const_cast<void *>(body), size}};
  // ENOENT: the kernel gave the request up meanwhile.
  if (writev(fd, parts, size > 0 ? 2 : 1) < 0 && errno != ENOENT) {
    perror("fuse-liar: reply");
    exit(1);
  }
}

void serve(int fd) {
  static char buffer[FUSE_MIN_READ_BUFFER + 65536];
  while (true) {
    const ssize_t length = read(fd, buffer, sizeof buffer);
    if (length < 0 && (errno == EINTR || errno == ENOENT))
      continue;
    if (length < 0 && errno == ENODEV)  // Unmounted.
      return;
    if (length < static_cast<ssize_t>(sizeof(fuse_in_header))) {
      perror("fuse-liar: read");
      exit(1);
    }
    const auto *in = reinterpret_cast<const fuse_in_header *>(buffer);
    const char *body = buffer + sizeof *in;
    const bool known = in->nodeid == FUSE_ROOT_ID || in->nodeid == kLinkNode;
    switch (in->opcode) {
      case FUSE_INIT: {
        const auto *init = reinterpret_cast<const fuse_init_in *>(body);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init->max_readahead;
        out.max_write = 4096;
        reply(fd, in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP:
        if (in->nodeid == FUSE_ROOT_ID && strcmp(body, link_name) == 0) {
          fuse_entry_out out{};
          out.nodeid = kLinkNode;
          out.generation = 1;
          out.attr = attr_of(kLinkNode);
          reply(fd, in->unique, 0, &out, sizeof out);
        } else {
          reply(fd, in->unique, -ENOENT, nullptr, 0);
        }
        break;
      case FUSE_GETATTR:
        if (known) {
          fuse_attr_out out{};
          out.attr = attr_of(in->nodeid);
          reply(fd, in->unique, 0, &out, sizeof out);
        } else {
          reply(fd, in->unique, -ENOENT, nullptr, 0);
        }
        break;
      case FUSE_READLINK:
        if (in->nodeid == kLinkNode)
          reply(fd, in->unique, 0, link_target, strlen(link_target));
        else
          reply(fd, in->unique, -EINVAL, nullptr, 0);
        break;
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.namelen = 255;
        reply(fd, in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:  // These take no reply.
        break;
      default:
        reply(fd, in->unique, -ENOSYS, nullptr, 0);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *source = "liar";
  while (argc > 2 && (strcmp(argv[1], "--source") == 0 ||
                      strcmp(argv[1], "--claim") == 0)) {
    if (strcmp(argv[1], "--source") == 0)
      source = argv[2];
    else
      claimed_owner = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));
    argc -= 2;
    argv += 2;
  }
  const bool shared = argc == 5;
  if (!shared && (argc != 6 || strcmp(argv[5], "private") != 0)) {
    fprintf(stderr,
            "usage: fuse-liar [--source SOURCE] [--claim OWNER] UID "
            "MOUNTPOINT NAME TARGET [private]\n");
    return 2;
  }
  const uid_t uid = static_cast<uid_t>(strtoul(argv[1], nullptr, 10));
  link_name = argv[3];
  link_target = argv[4];
  // Where this machine, or the container that the tests run in, gives no
  // FUSE device or no right to mount one, there is nothing to test.
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror("fuse-liar: /dev/fuse");
    return 77;
  }
  if (!S_ISCHR(st.st_mode)) {
    fprintf(stderr, "fuse-liar: /dev/fuse is not a device\n");
    return 77;
  }
  char options[128];
  snprintf(options, sizeof options,
           "fd=%d,rootmode=40000,user_id=%u,group_id=%u%s", fd, uid, uid,
           shared ? ",allow_other" : "");
  if (mount(source, argv[2], "fuse.liar", MS_NOSUID | MS_NODEV, options) != 0) {
    perror("fuse-liar: mount");
    return errno == ENODEV || errno == EPERM ? 77 : 1;
  }
  // The server is the account's own, as fusermount3 leaves it; in a user
  // namespace of an ordinary user, which may not drop its groups, it is
  // already.
  const pid_t parent = getppid();
  if (getuid() != uid &&
      (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
       setresuid(uid, uid, uid) != 0)) {
    perror("fuse-liar: become the account");
    return 1;
  }
  // Set after the change of uid, which clears it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent)
    return 0;
  serve(fd);
  return 0;
}
