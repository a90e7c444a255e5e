#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool EnsureLockFile(const std::string& path) {
  constexpr mode_t kLockFileMode = 0660;
  bool created = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
  if (fd < 0) {
    created = false;
    // O_NOFOLLOW makes a symbolic link fail here (ELOOP).
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return false;
  struct stat st;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // open applies the umask; the group needs read and write.
  if (regular && created) ::fchmod(fd, kLockFileMode);
  ::close(fd);
  return regular;
}

}  // namespace platform
