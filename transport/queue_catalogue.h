// The module's three queues: names, block sizes and lock directories. These
// names are an interprocess contract with the writers (web-server filter
// modules, login monitor, queue-writer).
#pragma once

#include <cstdint>
#include <string>

namespace transport {

constexpr const char kWebQueueName[] = "WebLogMessageQueue_V2";
constexpr const char kLoginQueueName[] = "LoginLogQueue";
constexpr const char kCollectionQueueName[] = "CollectionSharedMemory";

constexpr uint64_t kWebQueueBlockSize = 0xA00000;         // 10,485,760 bytes
constexpr uint64_t kLoginQueueBlockSize = 0x100000;       // 1,048,576 bytes
constexpr uint64_t kCollectionQueueBlockSize = 0xA00000;  // 10,485,760 bytes

// Where a queue's lock file lives.
enum class LockDirectoryKind {
  kRunLog,       // RunLogDirectory(): install path + "/runlog" (web, collection)
  kWindowsTemp,  // WindowsTempDirectory(): Windows directory + "/Temp" (login)
};

struct QueueDescription {
  const char* alias;  // "web", "login", "collection"
  const char* name;
  uint64_t block_size;
  LockDirectoryKind lock_directory;
};

constexpr QueueDescription kQueues[] = {
    {"web", kWebQueueName, kWebQueueBlockSize, LockDirectoryKind::kRunLog},
    {"login", kLoginQueueName, kLoginQueueBlockSize, LockDirectoryKind::kWindowsTemp},
    {"collection", kCollectionQueueName, kCollectionQueueBlockSize, LockDirectoryKind::kRunLog},
};

// The queue whose alias or name is `text`; null when there is none.
const QueueDescription* FindQueue(const std::string& text);

// The directory of `kind` (reads the configuration each call).
std::string LockDirectory(LockDirectoryKind kind);

}  // namespace transport
