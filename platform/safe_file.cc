/*
 * Opens files so that the check for a regular file is made on the descriptor itself, not on the
 * path, and reads whole files through that same open.
 */
#include "platform/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace platform {

int OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close, which may change errno itself.
    errno = EINVAL;
    return -1;
  }
  // Regular files never block; the flag only guarded the open itself.
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

bool ReadRegularFile(const std::string& path, std::string* content, size_t max_bytes) {
  content->clear();
  const int fd = OpenRegularFile(path, O_RDONLY);
  if (fd < 0) return false;
  bool ok = true;
  try {
    char chunk[1 << 16];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ok = false;
        break;
      }
      if (got == 0) break;
      // Tested before appending, so the content never grows past the limit; a file of exactly
      // max_bytes still passes.
      if (content->size() + static_cast<size_t>(got) > max_bytes) {
        ok = false;
        break;
      }
      content->append(chunk, static_cast<size_t>(got));
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  ::close(fd);
  // A failure midway leaves an empty string, never part of the file.
  if (!ok) content->clear();
  return ok;
}

// For example, a file created with 0666 gets 0640.
void RestrictNewFileModes() { ::umask(027); }

}  // namespace platform
