/*
 * Finds queues in the constant kQueues table and maps a lock-directory kind to its path.
 */
#include "transport/queue_catalogue.h"

#include "frame/config_values.h"

namespace transport {

const QueueDescription* FindQueue(const std::string& text) {
  for (const QueueDescription& queue : kQueues) {
    // Matching is case-sensitive; the returned pointer stays valid because kQueues has static
    // storage.
    if (text == queue.alias || text == queue.name) return &queue;
  }
  return nullptr;
}

std::string LockDirectory(LockDirectoryKind kind) {
  return kind == LockDirectoryKind::kWindowsTemp ? WindowsTempDirectory() : RunLogDirectory();
}

}  // namespace transport
