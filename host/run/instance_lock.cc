/*
 * Takes a non-blocking flock on the PID file and keeps the descriptor open, so the lock lasts as
 * long as the object.
 */
#include "host/run/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/run/directories.h"

namespace host {

CInstanceLock::~CInstanceLock() {
  if (fd_ >= 0) close(fd_);  // closing the only descriptor ends the flock
}

bool CInstanceLock::Acquire(const std::string& run_dir, std::string* error) {
  if (!MakeDirectory(run_dir, 0750, error)) return false;
  path_ = run_dir + "/agent-host.pid";
  // Without O_CLOEXEC a program started by exec would inherit the descriptor and could keep the
  // lock after the host ends.
  const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    *error = "cannot open the instance lock " + path_ + ": " + std::strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since pread and close may overwrite errno.
    const int failure = errno;
    char text[32] = {};
    const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
    close(fd);
    // Only the digits: the file's text goes into a message.
    std::string pid;
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) pid += text[i];
    if (failure == EWOULDBLOCK) {
      *error = "another agent-host is running (PID " + (pid.empty() ? "unknown" : pid) + " holds " +
               path_ + ")";
    } else {
      *error = "cannot lock " + path_ + ": " + std::strerror(failure);
    }
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // Written only under the lock, so a losing process cannot erase the holder's PID. Truncation
  // comes first: "99\n" written over "12345\n" would leave "99\n45\n".
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    *error = "cannot write the PID into " + path_ + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

}  // namespace host
