// Appending to a file that is created with a given mode, so that a file which
// must not be world-readable never is, not even between its creation and a
// later chmod. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Opens `path` for appending, creating it with `mode` (less the umask) when
// missing, writes [data, data + length) as one block and closes it. True when
// the file was opened (a short write is retried until done or an error stops
// it). An existing file keeps its mode. A symbolic link, FIFO or anything
// else that is not a regular file at `path` is not opened (false).
bool AppendToFileCreating(const std::string& path, const char* data, size_t length, unsigned mode);

}  // namespace platform
