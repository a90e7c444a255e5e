// Checks of files that another process may have made first: the agent's
// shared memory blocks, semaphores and lock files live in directories where
// other local users can create names (/dev/shm is world-writable), so a file
// found under one of those names is used only when it is the agent's own.
// Stateless; any thread.
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

// True when `st` describes a file the agent may use as its own: a regular
// file, owned by this process's effective user or by root, or carrying a
// group this process is in (only a member can give a file that group), and
// granting nothing beyond read and write to owner and group (mode 0660 at
// most). Otherwise false with `*why` set to a short description.
bool IsOwnObject(const struct stat& st, std::string* why);

// The same for the file open on `fd` (fstat, so that the file checked is the
// one used). False with `*why` when fstat fails too.
bool IsOwnObject(int fd, std::string* why);

// The size of the file open on `fd`; false when fstat fails.
bool FileSize(int fd, unsigned long long* size);

// True when the file open on `fd` is still at least `size` bytes long: a
// mapping of a file that another process shortened raises SIGBUS where it
// reaches past the new end, so a mapping is checked before it is read.
bool FileStillHolds(int fd, unsigned long long size);

}  // namespace platform
