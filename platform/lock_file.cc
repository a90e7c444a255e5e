#include "platform/lock_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/object_check.h"

namespace platform {
namespace {

int SetLock(int fd, short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however long
  return ::fcntl(fd, F_SETLK, &lock);
}

}  // namespace

LockFile::~LockFile() { Close(); }

void LockFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LockFile::Open(const std::string& path, std::string* why) {
  constexpr mode_t kLockFileMode = 0660;
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Close();
  bool created = true;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kLockFileMode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) {
    // O_NOFOLLOW makes a symbolic link fail here (ELOOP).
    *why = errno == ELOOP ? "is a symbolic link" : std::strerror(errno);
    return false;
  }
  // open applies the umask; the group needs read and write.
  if (created) ::fchmod(fd, kLockFileMode);
  if (!IsOwnObject(fd, why)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool LockFile::Lock(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A writer holds the lock for microseconds: yield a few times, then sleep
  // in growing steps up to a millisecond.
  std::chrono::microseconds pause(20);
  for (int attempt = 0;; ++attempt) {
    if (SetLock(fd_, F_WRLCK) == 0) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (attempt < 8) {
      sched_yield();
      continue;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(1)) pause *= 2;
  }
}

void LockFile::Unlock() {
  if (fd_ >= 0) SetLock(fd_, F_UNLCK);
}

}  // namespace platform
