// Opening files whose paths other local users might prepare: never through
// a symbolic link in the last component, never blocking on a FIFO (or a
// device) put where a file is expected, and never anything but a regular
// file. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// Opens `path` with `flags` (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, ...)
// plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC, creating it with `mode` (less
// the umask) when O_CREAT is given. The descriptor is returned in blocking
// mode, or -1 when the open fails (errno as open set it; ELOOP for a link)
// or the file is not a regular file (errno EINVAL). The caller closes it.
int OpenRegularFile(const std::string& path, int flags, mode_t mode = 0);

// Reads the whole regular file `path` (opened as above) into `*content`, at
// most `max_bytes`. False when it cannot be opened, is not a regular file,
// reading fails, it is larger than `max_bytes`, or memory runs out.
bool ReadRegularFile(const std::string& path, std::string* content, size_t max_bytes);

// Restricts the modes of the files this process creates from now on to
// owner read-write and group read (umask 027): the agent's database, logs and
// stores hold what users sent (request bodies, addresses), which other
// local users must not read.
void RestrictNewFileModes();

}  // namespace platform
