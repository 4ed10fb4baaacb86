/*
 * Looks up the folder, then the name through its descriptor, following no final link; only ENOENT
 * or ENOTDIR means absent.
 */
#include "input_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fd.h"

namespace {

constexpr bool starts_with_folder(const char *path, const char *folder) {
  while (*folder != '\0')
    if (*path++ != *folder++)
      return false;
  // The slash matters: sizeof kInputFolder counts the NUL, so kInputName skips one character past
  // the folder.
  return *path == '/';
}
static_assert(starts_with_folder(PROFILES_CONF_PATH, kInputFolder),
              "the input lies in its folder");

// The input's name in its folder.
constexpr const char *kInputName = PROFILES_CONF_PATH + sizeof kInputFolder;

bool absent(int saved_errno) {
  return saved_errno == ENOENT || saved_errno == ENOTDIR;
}

}  // namespace

bool input_named() {
  const Fd folder(open(kInputFolder, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0)
    return !absent(errno);
  struct stat st;
  // O_PATH with O_NOFOLLOW opens a link itself, so a link at the folder's name counts as present
  // here.
  if (fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode))
    return true;
  return fstatat(folder.get(), kInputName, &st, AT_SYMLINK_NOFOLLOW) == 0 ||
         !absent(errno);
}
