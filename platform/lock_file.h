// Lock files of the shared-memory queues.
//
// A queue's lock file is created empty with mode 0660, opened once without
// following a symbolic link and without blocking (a FIFO put in its place
// cannot hang the open), checked (a regular file that is the agent's own,
// see object_check.h), and then locked through that same descriptor: an
// exclusive fcntl lock on the whole file, the lock Boost.Interprocess
// file_lock takes, so that writers using either exclude each other. An fcntl
// lock belongs to the process and is released when it dies.
//
// Thread safety: one object per thread. Closing the descriptor drops every
// fcntl lock the process holds on the file, so a process keeps one LockFile
// per lock file.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// How long a queue's lock is waited for before the operation gives up: a
// writer holds it for microseconds, so a longer hold means a stopped or hung
// writer, which must not hold the reader's start, stop or thread for ever.
constexpr std::chrono::milliseconds kQueueLockWait{2000};

class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens `path`, creating it when missing. False with a readable `*why`
  // when it cannot be created or opened (missing directory, no permission),
  // is a symbolic link, is not a regular file or is not the agent's own.
  bool Open(const std::string& path, std::string* why);

  // Takes the exclusive lock, waiting at most `timeout` (interruptions by
  // signals are waited through). False when it is not free in time or the
  // file is not open.
  bool Lock(std::chrono::milliseconds timeout);
  void Unlock();

  bool is_open() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace platform
