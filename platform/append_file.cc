/*
 * Appends a block by repeated writes, since one write may take only part of it; O_APPEND puts each
 * piece at the file's current end.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/safe_file.h"

namespace platform {

bool AppendToFileCreating(const std::string& path, const char* data, size_t length, unsigned mode) {
  const int fd = OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, static_cast<mode_t>(mode));
  if (fd < 0) return false;
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // If 60 of 100 bytes went out, 40 remain, starting at byte 60.
    data += written;
    length -= static_cast<size_t>(written);
  }
  ::close(fd);
  return true;
}

}  // namespace platform
