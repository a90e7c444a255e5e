#include "transport/message_queue_smart.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include <emmintrin.h>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>

#include "frame/config_values.h"
#include "frame/result_code.h"
#include "platform/lock_file.h"
#include "platform/object_check.h"

namespace bip = boost::interprocess;
using namespace queue_layout;

namespace queue_layout {

uint32_t LoadWord(const unsigned char* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void StoreWord(unsigned char* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

void StoreCountAndReadPos(unsigned char* header, uint32_t count, uint32_t read_pos) {
  static_assert(kReadPosOffset - kCountOffset == 8, "count and read_pos within 16 bytes");
  unsigned char* at = header + kCountOffset;
  unsigned char bytes[16];
  std::memcpy(bytes, at, sizeof bytes);
  std::memcpy(bytes, &count, sizeof count);
  std::memcpy(bytes + (kReadPosOffset - kCountOffset), &read_pos, sizeof read_pos);
  // One instruction: a signal (SIGKILL included) takes effect between
  // instructions, never inside one.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
}

int BlockDescriptor(const bip::shared_memory_object& object) {
  return object.get_mapping_handle().handle;
}

bool OpenLockFile(const std::string& path, std::unique_ptr<platform::LockFile>* lock,
                  std::string* why) {
  auto file = std::make_unique<platform::LockFile>();
  if (!file->Open(path, why)) {
    *why = "lock file " + path + ": " + *why;
    return false;
  }
  *lock = std::move(file);
  return true;
}

void OpenBlock(const std::string& name, uint64_t block_size, bool at_most_block_size,
               std::unique_ptr<bip::shared_memory_object>* shared_memory,
               std::unique_ptr<bip::mapped_region>* region) {
  // Owner and group only (not everyone; see the header).
  bip::permissions permissions(0660);
  std::unique_ptr<bip::shared_memory_object> object;
  for (int attempt = 0;; ++attempt) {
    try {
      object = std::make_unique<bip::shared_memory_object>(bip::open_or_create, name.c_str(),
                                                           bip::read_write, permissions);
    } catch (const bip::interprocess_exception& e) {
      // A symbolic link under the queue's name is never followed (ELOOP):
      // replaced like any other object that is not the agent's own.
      if (attempt == 0 && e.get_native_error() == ELOOP &&
          bip::shared_memory_object::remove(name.c_str()))
        continue;
      throw;
    }
    std::string why;
    if (platform::IsOwnObject(BlockDescriptor(*object), &why)) break;
    // Made by someone else (anyone may create names in /dev/shm): a new
    // block, when this process may remove that one.
    object.reset();
    if (attempt > 0 || !bip::shared_memory_object::remove(name.c_str()))
      throw bip::interprocess_exception(
          ("existing block not the agent's own (" + why + ") and not removable").c_str());
  }
  unsigned long long size = 0;
  if (!platform::FileSize(BlockDescriptor(*object), &size))
    throw bip::interprocess_exception("cannot examine the block");
  if (size == 0) {
    if (block_size < kHeaderSize)
      throw bip::interprocess_exception("block size below the header size");
    object->truncate(static_cast<bip::offset_t>(block_size));
  } else if (size < kHeaderSize) {
    throw bip::interprocess_exception("existing block smaller than its header");
  } else if (at_most_block_size && size > block_size) {
    throw bip::interprocess_exception("existing block larger than the queue's block size");
  }
  auto mapping = std::make_unique<bip::mapped_region>(*object, bip::read_write);
  const uint64_t mapped = mapping->get_size();
  if (mapped < kHeaderSize) throw bip::interprocess_exception("mapping smaller than the header");
  // Shortened between the size check and the mapping: the header would be
  // beyond the end.
  if (!platform::FileStillHolds(BlockDescriptor(*object), mapped))
    throw bip::interprocess_exception("block shortened while it was opened");
  unsigned char* header = static_cast<unsigned char*>(mapping->get_address());
  if (std::memcmp(header + kMagicOffset, kMagic, kMagicLength) != 0) {
    std::memset(header, 0, kHeaderSize);
    std::memcpy(header + kMagicOffset, kMagic, sizeof kMagic);
    // The capacity of the block as mapped: the block size asked for, unless
    // another process created the object with another size.
    StoreWord(header + kCapacityOffset, static_cast<uint32_t>((mapped - kHeaderSize) / 4));
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::memcpy(header + kCreatedOffset, &now, sizeof now);
  }
  *shared_memory = std::move(object);
  *region = std::move(mapping);
}

}  // namespace queue_layout

message_queue_smart::message_queue_smart(platform::NamedEventOpener event_opener)
    : event_opener_(std::move(event_opener)) {
  if (!event_opener_) event_opener_ = platform::OpenNamedEvent;
}

message_queue_smart::~message_queue_smart() { close(); }

uint32_t message_queue_smart::ReadWord(size_t offset) const { return LoadWord(header_ + offset); }

void message_queue_smart::WriteWord(size_t offset, uint32_t value) {
  StoreWord(header_ + offset, value);
}

bool message_queue_smart::open(const std::string& name, uint64_t block_size,
                               const std::string& lock_directory) {
  // Again after a failure or a block closed for damage: start from nothing.
  CloseBlock();
  lock_.reset();
  {
    platform::MutexLock guard(&event_mutex_);
    event_.reset();
  }
  // The lock file and its lock; failures here are silent.
  const std::string directory = lock_directory.empty() ? RunLogDirectory() : lock_directory;
  const std::string path = directory + "/" + name;
  if (name.empty()) {
    failure_ = "no queue name";
    return false;
  }
  if (!OpenLockFile(path, &lock_, &failure_)) return false;
  // From here on the queue has its name and lock path (lock_path(), name()),
  // whether or not the block below opens.
  lock_path_ = path;
  name_ = name;
  closed_ = false;
  // Under the lock: open or create (mode 0660), size, map, initialise.
  LockHolder holder(lock_.get());
  if (!holder.held()) {
    failure_ = "the lock on " + path + " was not free within " +
               std::to_string(platform::kQueueLockWait.count()) + " ms";
    return false;
  }
  try {
    OpenBlock(name, block_size, true, &shared_memory_, &region_);
    mapped_size_ = region_->get_size();
    block_fd_ = BlockDescriptor(*shared_memory_);
    header_ = static_cast<unsigned char*>(region_->get_address());
    data_ = header_ + kHeaderSize;
  } catch (const std::exception& e) {
    std::printf("construct message_queue_smart error[%s]\n", e.what());
    std::fflush(stdout);
    failure_ = std::string("shared memory ") + name + ": " + e.what();
    CloseBlock();
    return false;  // the holder releases the lock; no event is opened
  }
  holder.Release();
  failure_.clear();
  open_.store(true);
  // Last: a queue without its event still works, and `wait` then polls.
  auto event = event_opener_(name);
  platform::MutexLock guard(&event_mutex_);
  event_ = std::move(event);
  return true;
}

void message_queue_smart::CloseBlock() {
  open_.store(false);
  header_ = nullptr;
  data_ = nullptr;
  mapped_size_ = 0;
  block_fd_ = -1;
  region_.reset();
  shared_memory_.reset();  // closes the handle; the object stays in /dev/shm
}

bool message_queue_smart::BlockIntact(queue_layout::LockHolder* holder, const char* function,
                                      int line) {
  if (platform::FileStillHolds(block_fd_, mapped_size_)) return true;
  const uint64_t mapped = mapped_size_;
  CloseBlock();
  holder->Release();
  ReportToRunLog(kRunLogError, this, function, __FILE__, line,
                 "message_queue_smart[%s] block shortened below its mapping of %llu bytes by "
                 "another process; the queue closed it and opens it again",
                 name_.c_str(), static_cast<unsigned long long>(mapped));
  return false;
}

bool message_queue_smart::HeaderInRange(uint32_t count, uint32_t read_pos, const char** why) const {
  const uint64_t data_words = (mapped_size_ - kHeaderSize) / 4;
  if (read_pos > data_words) {
    *why = "read_pos beyond the data area";
    return false;
  }
  // Every record takes at least one word.
  if (count > data_words - read_pos) {
    *why = "count larger than the records that fit after read_pos";
    return false;
  }
  return true;
}

void message_queue_smart::DropRemainder() {
  WriteWord(kCountOffset, 0);
  WriteWord(kReadPosOffset, 0);
}

void message_queue_smart::ReportDamage(const char* function, int line, const char* why,
                                       uint32_t count, uint32_t read_pos, uint64_t length) {
  // A writer that keeps damaging the header would otherwise fill the run log
  // with one line per record.
  unsigned left_out = 0;
  if (!damage_reports_.Allow(&left_out)) return;
  char suppressed[80] = "";
  if (left_out > 0)
    std::snprintf(suppressed, sizeof suppressed, " (%u more recoveries since the last report)",
                  left_out);
  ReportToRunLog(kRunLogError, this, function, __FILE__, line,
                 "message_queue_smart[%s] damaged header (%s: count %u, read_pos %u, length %llu); "
                 "the waiting records were dropped and the queue restarted at offset 0%s",
                 name_.c_str(), why, count, read_pos, static_cast<unsigned long long>(length),
                 suppressed);
}

uint32_t message_queue_smart::count() {
  if (closed_ || header_ == nullptr) return 0;
  LockHolder holder(lock_.get());
  if (!holder.held() || !BlockIntact(&holder, __FUNCTION__, __LINE__)) return 0;
  const uint32_t count = ReadWord(kCountOffset);
  const uint32_t read_pos = ReadWord(kReadPosOffset);
  const char* why = nullptr;
  if (HeaderInRange(count, read_pos, &why)) return count;
  DropRemainder();
  holder.Release();
  ReportDamage(__FUNCTION__, __LINE__, why, count, read_pos, 0);
  return 0;
}

void QueueBatch::Clear() {
  for (size_t i = 0; i < size_; ++i) {
    if (texts_[i].capacity() > kKeptBytes) std::string().swap(texts_[i]);
  }
  size_ = 0;
}

std::string* QueueBatch::Add() {
  if (size_ == texts_.size()) texts_.emplace_back();
  return &texts_[size_++];
}

bool message_queue_smart::take(std::string* payload) {
  if (closed_ || header_ == nullptr) return false;
  LockHolder holder(lock_.get());
  if (!holder.held() || !BlockIntact(&holder, __FUNCTION__, __LINE__)) return false;
  uint32_t waiting = 0;
  return TakeLocked(&holder, 1, nullptr, payload, &waiting, __FUNCTION__) == 1;
}

uint32_t message_queue_smart::take_batch(uint32_t limit, QueueBatch* batch, uint32_t* waiting) {
  batch->Clear();
  *waiting = 0;
  if (closed_ || header_ == nullptr || limit == 0) return 0;
  LockHolder holder(lock_.get());
  if (!holder.held() || !BlockIntact(&holder, __FUNCTION__, __LINE__)) return 0;
  return TakeLocked(&holder, limit, batch, nullptr, waiting, __FUNCTION__);
}

uint32_t message_queue_smart::TakeLocked(LockHolder* holder, uint32_t limit, QueueBatch* batch,
                                         std::string* payload, uint32_t* waiting,
                                         const char* function) {
  const uint32_t count = ReadWord(kCountOffset);
  if (count == 0) return 0;
  const uint32_t read_pos = ReadWord(kReadPosOffset);
  const char* why = nullptr;
  if (!HeaderInRange(count, read_pos, &why)) {
    DropRemainder();
    holder->Release();
    ReportDamage(function, __LINE__, why, count, read_pos, 0);
    return 0;
  }
  *waiting = count;
  const uint64_t data_bytes = (mapped_size_ - kHeaderSize) / 4 * 4;  // whole words
  // Records are walked from read_pos; the header is stored once at the end.
  uint64_t position = read_pos;  // words; stays within the data area
  uint32_t taken = 0;
  uint32_t passed = 0;  // records taken or dropped
  uint64_t bytes = 0;
  uint64_t length = 0;
  bool dropped = false;
  while (passed < count && taken < limit) {
    // Checked again before each record, as a take of it alone would: what
    // is left must still fit after the record's position.
    if (passed > 0 && !HeaderInRange(count - passed, static_cast<uint32_t>(position), &why)) {
      length = 0;
      break;
    }
    const uint64_t offset = position * 4;
    if (offset + 4 > data_bytes) {
      why = "length word beyond the data area";
      break;
    }
    length = LoadWord(data_ + offset);
    if (offset + 4 + length > data_bytes) {
      why = "record beyond the data area";
      break;
    }
    // The first record always; later ones within the batch's bytes.
    if (taken > 0 && bytes + length > kBatchBytes) break;
    std::string* text = nullptr;
    try {
      text = batch != nullptr ? batch->Add() : payload;
      text->assign(reinterpret_cast<const char*>(data_ + offset + 4), length);
    } catch (const std::bad_alloc&) {
      // Left in place, the record would be tried on every pass for ever.
      if (batch != nullptr && text != nullptr) batch->DropLast();
      dropped = true;
    }
    position += RecordWords(length);
    ++passed;
    if (dropped) break;
    ++taken;
    bytes += length;
  }
  if (why != nullptr) {
    // The records before the damage are delivered; it and the rest are
    // dropped (nothing after it can be found), so that records written
    // afterwards are delivered.
    DropRemainder();
    holder->Release();
    ReportDamage(function, __LINE__, why, count - passed, static_cast<uint32_t>(position), length);
    return taken;
  }
  // Fits in 32 bits: every record passed ends inside the data area.
  StoreCountAndReadPos(header_, count - passed, static_cast<uint32_t>(position));
  holder->Release();
  if (dropped) {
    unsigned left_out = 0;
    if (copy_reports_.Allow(&left_out)) {
      ReportToRunLog(kRunLogError, this, function, __FILE__, __LINE__,
                     "message_queue_smart[%s] a record of %llu bytes could not be copied "
                     "(out of memory) and was dropped (%u more since the last report)",
                     name_.c_str(), static_cast<unsigned long long>(length), left_out);
    }
  }
  return taken;
}

bool message_queue_smart::wait() {
  // Waited on outside the lock, which wake needs. Open and close, which
  // reset the event, run on the reading thread (this one) or while it does
  // not run: the event stays while waited on.
  platform::INamedEvent* event;
  {
    platform::MutexLock guard(&event_mutex_);
    event = event_.get();
  }
  if (event != nullptr) {
    event->Wait();
    return true;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  return false;
}

void message_queue_smart::wake() {
  platform::MutexLock guard(&event_mutex_);
  if (event_ != nullptr) event_->Signal();
}

void message_queue_smart::close() {
  closed_ = true;
  CloseBlock();
  wake();
  lock_.reset();  // the lock file stays (see the header)
  platform::MutexLock guard(&event_mutex_);
  event_.reset();
}
