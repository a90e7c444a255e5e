/*
 * Polls the item counts of named queues through small read-only mappings of their shared memory
 * headers. Counts opens a block the first time it can and keeps the mapping in the slot with the
 * same index as its name, so later calls go straight to the header.
 */
#include "host/run/queue_watch.h"

#include <cstring>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

namespace host {

namespace bip = boost::interprocess;

namespace {

constexpr size_t kHeaderSize = 32;
constexpr size_t kCountOffset = 12;
constexpr char kMagic[] = "msgque";

}  // namespace

struct CQueueWatch::Mapping {
  bip::mapped_region region;  // the 32 header bytes, read-only
};

CQueueWatch::CQueueWatch(std::vector<std::string> names) : names_(std::move(names)) {
  mappings_.resize(names_.size());
}

CQueueWatch::~CQueueWatch() = default;

std::vector<uint32_t> CQueueWatch::Counts() {
  // Counts start at 0, so each `continue` below reports an empty queue.
  std::vector<uint32_t> counts(names_.size(), 0);
  for (size_t i = 0; i < names_.size(); ++i) {
    if (!mappings_[i]) {
      try {
        bip::shared_memory_object shm(bip::open_only, names_[i].c_str(), bip::read_only);
        bip::offset_t size = 0;
        // The slot stays null here, so a block that has no full header yet is tried again on the
        // next call.
        if (!shm.get_size(size) || size < static_cast<bip::offset_t>(kHeaderSize)) continue;
        auto mapping = std::make_unique<Mapping>();
        // The mapping outlives `shm`, which closes at the end of this block.
        mapping->region = bip::mapped_region(shm, bip::read_only, 0, kHeaderSize);
        mappings_[i] = std::move(mapping);
      } catch (const bip::interprocess_exception&) {
        continue;  // not created yet, or not readable by us
      }
    }
    const auto* header = static_cast<const unsigned char*>(mappings_[i]->region.get_address());
    // Checked on every call, as a block can be mapped before its header is written.
    if (std::memcmp(header, kMagic, 6) != 0) continue;
    const auto* count = reinterpret_cast<const uint32_t*>(header + kCountOffset);
    counts[i] = __atomic_load_n(count, __ATOMIC_ACQUIRE);
  }
  return counts;
}

}  // namespace host
