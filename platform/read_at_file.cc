/*
 * Owns one read-only descriptor from Open to destruction and reads at explicit offsets, so
 * concurrent callers share no file position.
 */
#include "platform/read_at_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::unique_ptr<ReadAtFile> ReadAtFile::Open(const std::string& path, int* error) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return nullptr;
  }
  return std::unique_ptr<ReadAtFile>(new ReadAtFile(fd));
}

ReadAtFile::~ReadAtFile() { ::close(fd_); }

bool ReadAtFile::ReadAt(uint64_t offset, size_t length, char* buffer, size_t* got,
                        int* error) const {
  size_t done = 0;
  while (done < length) {
    // pread may return fewer bytes than asked, so each pass resumes after those already stored:
    // with 100 wanted and 60 returned, the next asks for 40 at offset + 60.
    const ssize_t n = ::pread(fd_, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error != nullptr) *error = errno;
      *got = done;
      return false;
    }
    if (n == 0) break;  // end of the file
    done += static_cast<size_t>(n);
  }
  *got = done;
  return true;
}

}  // namespace platform
