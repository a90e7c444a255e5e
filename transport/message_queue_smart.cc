#include "transport/message_queue_smart.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>

#include "frame/config_values.h"
#include "frame/result_code.h"
#include "platform/lock_file.h"

namespace bip = boost::interprocess;
using namespace queue_layout;

namespace queue_layout {

uint32_t LoadWord(const unsigned char* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void StoreWord(unsigned char* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

void OpenBlock(const std::string& name, uint64_t block_size,
               std::unique_ptr<bip::shared_memory_object>* shared_memory,
               std::unique_ptr<bip::mapped_region>* region) {
  // Owner and group only (the design lets everyone open it; see the header).
  bip::permissions permissions(0660);
  auto object = std::make_unique<bip::shared_memory_object>(bip::open_or_create, name.c_str(),
                                                            bip::read_write, permissions);
  bip::offset_t size = 0;
  if (!object->get_size(size)) size = 0;
  if (size == 0) {
    if (block_size < kHeaderSize)
      throw bip::interprocess_exception("block size below the header size");
    object->truncate(static_cast<bip::offset_t>(block_size));
  } else if (static_cast<uint64_t>(size) < kHeaderSize) {
    throw bip::interprocess_exception("existing block smaller than its header");
  }
  auto mapping = std::make_unique<bip::mapped_region>(*object, bip::read_write);
  const uint64_t mapped = mapping->get_size();
  if (mapped < kHeaderSize) throw bip::interprocess_exception("mapping smaller than the header");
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
  // The lock file and its lock; failures here are silent.
  const std::string directory = lock_directory.empty() ? RunLogDirectory() : lock_directory;
  const std::string path = directory + "/" + name;
  if (name.empty() || !platform::EnsureLockFile(path)) return false;
  try {
    lock_ = std::make_unique<bip::file_lock>(path.c_str());
  } catch (const bip::interprocess_exception&) {
    lock_.reset();
    return false;
  }
  // From here on the queue has its name and lock path (lock_path(), name()),
  // whether or not the block below opens.
  lock_path_ = path;
  name_ = name;
  closed_ = false;
  // Under the lock: open or create (mode 0660), size, map, initialise.
  LockHolder holder(lock_.get());
  if (!holder.held()) return false;
  try {
    OpenBlock(name, block_size, &shared_memory_, &region_);
    mapped_size_ = region_->get_size();
    header_ = static_cast<unsigned char*>(region_->get_address());
    data_ = header_ + kHeaderSize;
  } catch (const std::exception& e) {
    std::printf("construct message_queue_smart error[%s]\n", e.what());
    std::fflush(stdout);
    header_ = nullptr;
    data_ = nullptr;
    mapped_size_ = 0;
    region_.reset();
    shared_memory_.reset();
    return false;  // the holder releases the lock; no event is opened
  }
  holder.Release();
  // Last: a queue without its event still works, and `wait` then polls.
  event_ = event_opener_(name);
  return true;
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
  ReportToRunLog(kRunLogError, this, function, __FILE__, line,
                 "message_queue_smart[%s] damaged header (%s: count %u, read_pos %u, length %llu); "
                 "the waiting records were dropped and the queue restarted at offset 0",
                 name_.c_str(), why, count, read_pos, static_cast<unsigned long long>(length));
}

uint32_t message_queue_smart::count() {
  if (closed_ || header_ == nullptr) return 0;
  LockHolder holder(lock_.get());
  if (!holder.held()) return 0;
  const uint32_t count = ReadWord(kCountOffset);
  const uint32_t read_pos = ReadWord(kReadPosOffset);
  const char* why = nullptr;
  if (HeaderInRange(count, read_pos, &why)) return count;
  DropRemainder();
  holder.Release();
  ReportDamage(__FUNCTION__, __LINE__, why, count, read_pos, 0);
  return 0;
}

bool message_queue_smart::take(std::string* payload) {
  if (closed_ || header_ == nullptr) return false;
  LockHolder holder(lock_.get());
  if (!holder.held()) return false;
  const uint32_t count = ReadWord(kCountOffset);
  if (count == 0) return false;
  const uint32_t read_pos = ReadWord(kReadPosOffset);
  const uint64_t data_bytes = (mapped_size_ - kHeaderSize) / 4 * 4;  // whole words
  const char* why = nullptr;
  uint64_t length = 0;
  if (HeaderInRange(count, read_pos, &why)) {
    const uint64_t offset = static_cast<uint64_t>(read_pos) * 4;  // < data_bytes: count >= 1
    if (offset + 4 > data_bytes) {
      why = "length word beyond the data area";
    } else {
      length = LoadWord(data_ + offset);
      if (offset + 4 + length > data_bytes) {
        why = "record beyond the data area";
      } else {
        payload->assign(reinterpret_cast<const char*>(data_ + offset + 4), length);
        // Fits in 32 bits: the record ends inside the data area.
        WriteWord(kReadPosOffset, static_cast<uint32_t>(read_pos + RecordWords(length)));
        WriteWord(kCountOffset, count - 1);
        return true;
      }
    }
  }
  DropRemainder();
  holder.Release();
  ReportDamage(__FUNCTION__, __LINE__, why, count, read_pos, length);
  return false;
}

bool message_queue_smart::wait() {
  if (event_ != nullptr) {
    event_->Wait();
    return true;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  return false;
}

void message_queue_smart::wake() {
  if (event_ != nullptr) event_->Signal();
}

void message_queue_smart::close() {
  closed_ = true;
  header_ = nullptr;
  data_ = nullptr;
  mapped_size_ = 0;
  region_.reset();
  shared_memory_.reset();  // closes the handle; the object stays in /dev/shm
  wake();
  lock_.reset();  // the lock file stays (see the header)
  event_.reset();
}
