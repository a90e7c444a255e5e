// The reader's side of one shared-memory ring queue.
//
// Block layout (little-endian; shared with the writer processes):
//
//   offset  width  field
//        0      8  magic: "msgque" and two zero bytes
//        8      4  capacity: size of the data area in 4-byte words (written at
//                  creation; the reader bounds every access by the size it
//                  actually mapped, never by this field)
//       12      4  count: records written and not yet taken
//       16      4  reserved: left to the writers (see queue_writer.h)
//       20      4  read_pos: word index of the next record in the data area
//       24      8  created: creation time, seconds since the epoch (signed)
//       32      -  data area: records, each a 4-byte length L, L payload
//                  bytes and zero to three padding bytes up to the next word;
//                  a record occupies ceil((L + 4) / 4) words
//
// The `count` waiting records lie one after another from `read_pos`; the
// reader never wraps. Every access to the block happens under an exclusive
// fcntl lock on the queue's lock file (Boost.Interprocess file_lock), in the
// reader and, by agreement, in the writers. A writer signals the queue's named
// auto-reset event after adding records.
//
// Damaged headers: a `read_pos`, `count` or length word that points outside
// the data area (checked in 64-bit arithmetic against the mapped size) makes
// the reader drop the remainder under the lock (count = 0, read_pos = 0), so
// that records written afterwards are delivered, and report the damage once
// to the run log at level 8. It never reads outside the mapping.
//
// On Linux the shared memory is the POSIX object "/N" with mode 0660 (owner
// and group, not everyone), and the lock file is kept when the queue closes:
// removing it would let a later reader lock a new file while a writer still
// locks the old, unlinked one.
//
// Thread safety: one object is used by one receiver thread between open and
// close; `wake` may also be called from the stopping thread. The file lock
// does not exclude threads of one process: a writer and a reader of the same
// queue belong in different processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/file_lock.hpp>

#include "platform/named_event.h"

// Byte offsets of the header fields and the header size.
namespace queue_layout {
constexpr size_t kMagicOffset = 0;
constexpr size_t kCapacityOffset = 8;
constexpr size_t kCountOffset = 12;
constexpr size_t kReservedOffset = 16;
constexpr size_t kReadPosOffset = 20;
constexpr size_t kCreatedOffset = 24;
constexpr size_t kHeaderSize = 32;
constexpr char kMagic[] = "msgque";  // compared on its first six bytes
constexpr size_t kMagicLength = 6;
// Words that a record of `length` payload bytes occupies (64-bit: no wrap).
constexpr uint64_t RecordWords(uint64_t length) { return (length + 4 + 3) / 4; }

// Shared by the reader and the writers; REQUIRES: the caller holds the queue's
// file lock. Opens or creates the shared memory object `name` (mode 0660),
// gives a new (size 0) object `block_size` bytes, maps the whole object
// read-write and, when the block does not start with the magic, writes a
// fresh header (data area untouched). Throws boost::interprocess's exception
// on failure, also for an object or mapping smaller than the header.
void OpenBlock(const std::string& name, uint64_t block_size,
               std::unique_ptr<boost::interprocess::shared_memory_object>* shared_memory,
               std::unique_ptr<boost::interprocess::mapped_region>* region);

// Holds a queue's file lock for one scope. `held()` is false when the lock
// could not be taken; the caller then touches neither header nor data.
class LockHolder {
 public:
  explicit LockHolder(boost::interprocess::file_lock* lock) : lock_(lock) {
    if (lock_ == nullptr) return;
    try {
      lock_->lock();
      held_ = true;
    } catch (const boost::interprocess::interprocess_exception&) {
    }
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  void Release() {
    if (!held_) return;
    held_ = false;
    try {
      lock_->unlock();
    } catch (const boost::interprocess::interprocess_exception&) {
    }
  }
  bool held() const { return held_; }

 private:
  boost::interprocess::file_lock* lock_;
  bool held_ = false;
};

// Little-endian 32-bit word at `at` (the host is little-endian too).
uint32_t LoadWord(const unsigned char* at);
void StoreWord(unsigned char* at, uint32_t value);
}  // namespace queue_layout

class message_queue_smart {
 public:
  // `event_opener` opens the queue's named event in `open` (tests pass one
  // that fails); the default is platform::OpenNamedEvent.
  explicit message_queue_smart(platform::NamedEventOpener event_opener = nullptr);
  ~message_queue_smart();  // closes when still open
  message_queue_smart(const message_queue_smart&) = delete;
  message_queue_smart& operator=(const message_queue_smart&) = delete;

  // Opens the queue `name`, creating its lock file (mode 0660) in
  // `lock_directory` (empty: the run-log directory) and its shared memory of
  // `block_size` bytes when missing; a block without the magic gets a fresh
  // header (data area untouched), one with it keeps its header and records.
  // False when the lock file or its lock cannot be opened (silently), or when
  // the shared memory cannot be opened, sized or mapped, or is smaller than the
  // header (then "construct message_queue_smart error[%s]\n" is printed on the
  // standard output). The event is opened last; without one `wait` polls.
  bool open(const std::string& name, uint64_t block_size, const std::string& lock_directory);

  // Records waiting; 0 when closed, not opened, the lock cannot be taken, or
  // the header was found damaged (it is then recovered).
  uint32_t count();

  // Takes the next record: true with its payload copied into `*payload`;
  // false when closed, empty, the lock cannot be taken, or the record is
  // damaged (the queue is then recovered and nothing is taken).
  bool take(std::string* payload);

  // With an event: waits for it without time limit and returns true.
  // Without: sleeps 3000 ms and returns false.
  bool wait();

  // Signals the event, if there is one. Any thread.
  void wake();

  // Unmaps and closes the block (the shared memory object stays for the other
  // processes), signals the event, closes the lock (the lock file stays) and
  // the event. Idempotent. Call only after the reading thread has ended.
  void close();

  bool has_event() const { return event_ != nullptr; }
  bool is_open() const { return header_ != nullptr && !closed_; }
  const std::string& lock_path() const { return lock_path_; }
  const std::string& name() const { return name_; }

 private:
  // Under the lock: true when count/read_pos describe records inside the
  // mapped data area. Sets *why to a short description otherwise.
  bool HeaderInRange(uint32_t count, uint32_t read_pos, const char** why) const;
  // Under the lock: count = 0, read_pos = 0.
  void DropRemainder();
  // Outside the lock: one run-log line about the damage just recovered.
  void ReportDamage(const char* function, int line, const char* why, uint32_t count,
                    uint32_t read_pos, uint64_t length);
  uint32_t ReadWord(size_t offset) const;
  void WriteWord(size_t offset, uint32_t value);

  std::unique_ptr<boost::interprocess::file_lock> lock_;
  std::string lock_path_;
  std::string name_;
  bool closed_ = false;
  std::unique_ptr<boost::interprocess::shared_memory_object> shared_memory_;
  std::unique_ptr<boost::interprocess::mapped_region> region_;
  unsigned char* header_ = nullptr;
  unsigned char* data_ = nullptr;
  std::unique_ptr<platform::INamedEvent> event_;

  platform::NamedEventOpener event_opener_;
  uint64_t mapped_size_ = 0;  // bytes of the whole mapping; bounds every access
};
