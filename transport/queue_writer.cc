#include "transport/queue_writer.h"

#include <atomic>
#include <cstring>

#include "platform/lock_file.h"
#include "platform/object_check.h"
#include "transport/message_queue_smart.h"

namespace bip = boost::interprocess;
using namespace queue_layout;

namespace transport {

const char* AppendResultText(AppendResult result) {
  switch (result) {
    case AppendResult::kOk:
      return "written";
    case AppendResult::kFull:
      return "the queue is full";
    case AppendResult::kTooLarge:
      return "the record is larger than the queue's data area";
    case AppendResult::kDamaged:
      return "the queue header is damaged (left for the reader to recover)";
    case AppendResult::kLockFailed:
      return "the queue's lock could not be taken";
    case AppendResult::kNotOpen:
      return "the queue is not open";
  }
  return "unknown";
}

CQueueWriter::CQueueWriter() = default;
CQueueWriter::~CQueueWriter() { Close(); }

bool CQueueWriter::Open(const std::string& name, uint64_t block_size,
                        const std::string& lock_directory, std::string* error) {
  Close();
  const std::string path = lock_directory + "/" + name;
  if (name.empty()) {
    *error = "no queue name";
    return false;
  }
  if (!OpenLockFile(path, &lock_, error)) {
    *error = "cannot use the " + *error;
    return false;
  }
  LockHolder holder(lock_.get());
  if (!holder.held()) {
    *error = "cannot take the lock on " + path;
    return false;
  }
  try {
    OpenBlock(name, block_size, false, &shared_memory_, &region_);
  } catch (const std::exception& e) {
    *error = "cannot open the shared memory " + name + ": " + e.what();
    region_.reset();
    shared_memory_.reset();
    return false;
  }
  header_ = static_cast<unsigned char*>(region_->get_address());
  mapped_size_ = region_->get_size();
  block_fd_ = BlockDescriptor(*shared_memory_);
  holder.Release();
  event_ = platform::OpenNamedEvent(name);
  return true;
}

uint64_t CQueueWriter::DataBytes() const {
  return header_ == nullptr ? 0 : (mapped_size_ - kHeaderSize) / 4 * 4;
}

namespace {

// Walks the `count` records from `read_pos` (rule 4). False when a record
// leaves the data area of `words` words.
bool FindWaiting(const unsigned char* header, uint64_t words, WaitingRecords* waiting) {
  const unsigned char* data = header + kHeaderSize;
  waiting->count = LoadWord(header + kCountOffset);
  if (waiting->count == 0) {
    waiting->begin = waiting->end = 0;
    return true;
  }
  waiting->begin = LoadWord(header + kReadPosOffset);
  uint64_t at = waiting->begin;
  for (uint32_t i = 0; i < waiting->count; ++i) {
    if (at >= words) return false;
    at += RecordWords(LoadWord(data + at * 4));
    if (at > words) return false;
  }
  waiting->end = at;
  return true;
}

}  // namespace

uint64_t CQueueWriter::FreeBytes() {
  if (header_ == nullptr) return 0;
  LockHolder holder(lock_.get());
  if (!holder.held() || !platform::FileStillHolds(block_fd_, mapped_size_)) return 0;
  const uint64_t words = (mapped_size_ - kHeaderSize) / 4;
  WaitingRecords waiting;
  if (!FindWaiting(header_, words, &waiting)) return 0;
  return (words - (waiting.end - waiting.begin)) * 4;
}

bool CQueueWriter::FindEnd(uint64_t words, WaitingRecords* waiting) const {
  const unsigned char* data = header_ + kHeaderSize;
  const uint32_t count = LoadWord(header_ + kCountOffset);
  const uint32_t read_pos = LoadWord(header_ + kReadPosOffset);
  if (count != 0 && last_.known && read_pos >= last_.read_pos && read_pos <= last_.record_start &&
      count <= last_.count) {
    // The records taken since the last append: from the kept to the current
    // read_pos. Each step advances at least one word, and stays below the
    // kept record's start, which lies inside the data area.
    uint64_t at = last_.read_pos;
    uint32_t taken = 0;
    while (at < read_pos) {
      at += RecordWords(LoadWord(data + at * 4));
      ++taken;
    }
    if (at == read_pos && last_.count - taken == count &&
        LoadWord(data + last_.record_start * 4) == last_.length) {
      *waiting = {count, read_pos, last_.end};
      return true;
    }
  }
  return FindWaiting(header_, words, waiting);
}

AppendResult CQueueWriter::Append(const std::string& record) {
  if (header_ == nullptr) return AppendResult::kNotOpen;
  const uint64_t words = (mapped_size_ - kHeaderSize) / 4;  // rule 1
  const uint64_t need = RecordWords(record.size());         // rule 2
  if (need > words || record.size() > UINT32_MAX) return AppendResult::kTooLarge;

  LockHolder holder(lock_.get());
  if (!holder.held()) return AppendResult::kLockFailed;
  // A block shortened by another process would raise SIGBUS below.
  if (!platform::FileStillHolds(block_fd_, mapped_size_)) {
    last_.known = false;
    return AppendResult::kDamaged;
  }
  unsigned char* data = header_ + kHeaderSize;
  WaitingRecords waiting;
  if (!FindEnd(words, &waiting)) {
    last_.known = false;
    return AppendResult::kDamaged;
  }
  if (waiting.count == UINT32_MAX) return AppendResult::kFull;
  if (waiting.count == 0) StoreWord(header_ + kReadPosOffset, 0);  // rule 3
  if (waiting.end + need > words) {                                // rule 5
    const uint64_t span = waiting.end - waiting.begin;
    if (span + need > words) return AppendResult::kFull;  // rule 6
    // Overlapping source and destination: a copy cut short by a crash would
    // destroy records the header still points at. Wait for the reader.
    if (span > waiting.begin) return AppendResult::kFull;
    std::memcpy(data, data + waiting.begin * 4, span * 4);
    // The stores below must not be moved before the copy: a writer killed
    // between the two leaves the header on the originals.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    StoreWord(header_ + kReadPosOffset, 0);
    waiting.end = span;
    waiting.begin = 0;
  }
  unsigned char* at = data + waiting.end * 4;  // rule 7
  StoreWord(at, static_cast<uint32_t>(record.size()));
  std::memcpy(at + 4, record.data(), record.size());
  std::memset(at + 4 + record.size(), 0, need * 4 - 4 - record.size());
  // The record is whole before the count says it is there.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  StoreWord(header_ + kCountOffset, waiting.count + 1);
  last_ = {true,        static_cast<uint32_t>(waiting.begin), waiting.count + 1, waiting.end + need,
           waiting.end, static_cast<uint32_t>(record.size())};
  return AppendResult::kOk;
}

void CQueueWriter::Signal() {
  if (event_ != nullptr) event_->Signal();
}

void CQueueWriter::Close() {
  last_.known = false;
  header_ = nullptr;
  mapped_size_ = 0;
  block_fd_ = -1;
  region_.reset();
  shared_memory_.reset();
  lock_.reset();
  event_.reset();
}

}  // namespace transport
