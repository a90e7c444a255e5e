// A file opened for reading at given offsets (pread), without mapping it:
// what is read is copied into the caller's buffer, so a large file read here
// adds nothing to the process's resident set but that buffer (the kernel's
// page cache is not counted there).
//
// Thread safety: ReadAt may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class ReadAtFile {
 public:
  // Opens `path` read-only (close-on-exec). Null on failure; `error` (when
  // given) receives errno.
  static std::unique_ptr<ReadAtFile> Open(const std::string& path, int* error);
  ~ReadAtFile();
  ReadAtFile(const ReadAtFile&) = delete;
  ReadAtFile& operator=(const ReadAtFile&) = delete;

  // Reads up to `length` bytes at `offset` into `buffer`; `*got` receives the
  // count (less than `length` only at the end of the file). False on an error
  // (`*error` receives errno); an interrupted read is retried.
  bool ReadAt(uint64_t offset, size_t length, char* buffer, size_t* got, int* error) const;

 private:
  explicit ReadAtFile(int fd) : fd_(fd) {}
  const int fd_;
};

}  // namespace platform
