// One agent-host per machine: an exclusive flock on <run dir>/agent-host.pid,
// held for the life of the object, the file holding the holder's PID.
//
// The module's queues have fixed names, so two hosts would split the records
// between them; the lock makes the second one stop before it loads the
// module. A flock belongs to the open file description: it ends when the
// process dies (no stale lock after a crash) and does not interact with the
// fcntl locks the module takes on its queue lock files.
//
// Thread safety: the host's main thread only.
#pragma once

#include <string>

namespace host {

class CInstanceLock {
 public:
  CInstanceLock() = default;
  ~CInstanceLock();  // releases the lock and closes the file (the file stays)
  CInstanceLock(const CInstanceLock&) = delete;
  CInstanceLock& operator=(const CInstanceLock&) = delete;

  // Creates `run_dir` (mode 0750) when missing, opens or creates the lock
  // file in it (0640, never through a symbolic link) and takes the lock
  // without waiting, then writes this process's PID into it. False with a
  // readable `*error`: when another process holds the lock, it names that
  // process's PID.
  bool Acquire(const std::string& run_dir, std::string* error);

  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace host
