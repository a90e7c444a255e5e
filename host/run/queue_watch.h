// Reads the `count` field of the module's three queue headers, for the host's
// idle detection (--exit-when-idle).
//
// The header is read without the queue's lock file, on purpose: the host and
// the module are one process, and an fcntl lock belongs to the process, so
// opening and closing the lock file here would drop the lock that a receiver
// thread holds at that moment. The count is one aligned 32-bit word, read
// atomically; a value that is a moment old is all idle detection needs.
//
// Thread safety: one object per thread (the host's main thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

class CQueueWatch {
 public:
  // Shared memory names of the queues to watch.
  explicit CQueueWatch(std::vector<std::string> names);
  ~CQueueWatch();
  CQueueWatch(const CQueueWatch&) = delete;
  CQueueWatch& operator=(const CQueueWatch&) = delete;

  // The count of each queue, in the order of the names; 0 for a queue whose
  // block does not exist (yet) or does not carry the "msgque" magic. Opens
  // blocks that appeared since the last call. Never throws.
  std::vector<uint32_t> Counts();

  const std::vector<std::string>& names() const { return names_; }

 private:
  struct Mapping;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<Mapping>> mappings_;
};

}  // namespace host
