// Lock files of the shared-memory queues.
//
// A queue's lock file is created empty with mode 0660 and is opened without
// following a symbolic link, so that nobody who can write the lock directory
// can point the lock (and the creation of the file) somewhere else. The lock
// itself is Boost.Interprocess file_lock, an fcntl lock owned by the process.
#pragma once

#include <string>

namespace platform {

// Makes sure `path` is a regular file: creates it empty with mode 0660 when
// it is missing. False when it cannot be created, is a symbolic link or is not
// a regular file. The descriptor used is closed before returning, so no lock
// of the process is affected (no lock is held on the file at that point).
bool EnsureLockFile(const std::string& path);

}  // namespace platform
