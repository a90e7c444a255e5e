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
// that records written afterwards are delivered, and report the damage to
// the run log at level 8 (one line per queue every 10 seconds at most, the
// next line saying how many were left out). It never reads outside the
// mapping. A block that another process shortened below the mapping is
// found under the lock before every access (a read past its end would raise
// SIGBUS): the queue reports it and closes its block, to be opened again.
//
// On Linux the shared memory is the POSIX object "/N" with mode 0660 (owner
// and group, not everyone), and the lock file is kept when the queue closes:
// removing it would let a later reader lock a new file while a writer still
// locks the old, unlinked one.
//
// Objects found under the queue's names are checked before use (see
// platform/object_check.h): a block or semaphore that is not the agent's own
// is removed and made anew where this process may remove it, and refused
// otherwise; the lock file must be the agent's own. The queue's lock is
// waited for at most platform::kQueueLockWait: a writer stopped or hung while
// holding it makes open fail and count and take answer as for an empty
// queue, rather than block.
//
// Thread safety: one object is used by one receiver thread between open and
// close; `wake` may also be called from the stopping thread. The file lock
// does not exclude threads of one process: a writer and a reader of the same
// queue belong in different processes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include "frame/report_limit.h"
#include "platform/lock_file.h"
#include "platform/mutex.h"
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
// file lock. Opens or creates the shared memory object `name` (mode 0660);
// an existing object that is not the agent's own is removed and created
// anew (refused when it cannot be removed). Gives a new (size 0) object
// `block_size` bytes, maps the whole object read-write and, when the block
// does not start with the magic, writes a fresh header (data area
// untouched). Throws boost::interprocess's exception on failure, also for an
// object or mapping smaller than the header, or larger than `block_size`
// when `at_most_block_size` (the reader: a larger block would let a record
// of any size through; a writer maps what it finds).
void OpenBlock(const std::string& name, uint64_t block_size, bool at_most_block_size,
               std::unique_ptr<boost::interprocess::shared_memory_object>* shared_memory,
               std::unique_ptr<boost::interprocess::mapped_region>* region);

// The descriptor of an open block (for the checks before each access).
int BlockDescriptor(const boost::interprocess::shared_memory_object& object);

// Opens the lock file `path` (see platform/lock_file.h). False with a
// readable `*why`.
bool OpenLockFile(const std::string& path, std::unique_ptr<platform::LockFile>* lock,
                  std::string* why);

// Holds a queue's file lock for one scope, waited for at most
// platform::kQueueLockWait. `held()` is false when the lock could not be
// taken; the caller then touches neither header nor data.
class LockHolder {
 public:
  explicit LockHolder(platform::LockFile* lock) : lock_(lock) {
    held_ = lock_ != nullptr && lock_->Lock(platform::kQueueLockWait);
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  void Release() {
    if (!held_) return;
    held_ = false;
    lock_->Unlock();
  }
  bool held() const { return held_; }

 private:
  platform::LockFile* lock_;
  bool held_ = false;
};

// Little-endian 32-bit word at `at` (the host is little-endian too).
uint32_t LoadWord(const unsigned char* at);
void StoreWord(unsigned char* at, uint32_t value);
// Stores `count` and `read_pos` of the header at `header` with one 16-byte
// store instruction over bytes 12 to 27, writing `reserved` and the low half
// of `created` back as they are. REQUIRES: the caller holds the queue's file
// lock (so that nobody changes those two meanwhile). A process killed at any
// instant has stored both fields or neither: the two are not adjacent, and
// two stores would leave a window in which a kill tears the header apart.
void StoreCountAndReadPos(unsigned char* header, uint32_t count, uint32_t read_pos);
}  // namespace queue_layout

// Records copied out of a queue under one lock hold (message_queue_smart::
// take_batch), in queue order. Meant to be kept and reused by one thread:
// its texts keep their storage from batch to batch, so that a steady flow
// allocates nothing; a text that grew past kKeptBytes gives its storage back
// at the next take. Not thread-safe.
class QueueBatch {
 public:
  static constexpr size_t kKeptBytes = 64 * 1024;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string& operator[](size_t i) const { return texts_[i]; }

 private:
  friend class message_queue_smart;
  // Empties the batch (storage of texts above kKeptBytes given back).
  void Clear();
  // A text for the next record, appended to the batch.
  std::string* Add();
  // Takes back the text of the last Add (its copy failed).
  void DropLast() { --size_; }

  std::vector<std::string> texts_;
  size_t size_ = 0;
};

class message_queue_smart {
 public:
  // A batch stops before a record that would bring its payload bytes above
  // this (the first record of a batch is always taken): it bounds the
  // batch's memory and the time the lock is held for it.
  static constexpr uint64_t kBatchBytes = 64 * 1024;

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
  // False when the lock file or its lock cannot be opened (silently; see
  // `failure()`), or when the shared memory cannot be opened, sized or mapped,
  // is smaller than the header or larger than `block_size`, or is someone
  // else's and cannot be removed (then "construct message_queue_smart
  // error[%s]\n" is printed on the standard output). The event is opened
  // last; without one `wait` polls. May be called again after a failure or
  // after the block was closed for damage, on the reading thread.
  bool open(const std::string& name, uint64_t block_size, const std::string& lock_directory);

  // Why the last `open` failed, for reports; empty after a success.
  const std::string& failure() const { return failure_; }

  // Records waiting; 0 when closed, not opened, the lock cannot be taken, or
  // the header was found damaged (it is then recovered).
  uint32_t count();

  // Takes the next record: true with its payload copied into `*payload`;
  // false when closed, empty, the lock cannot be taken, or the record is
  // damaged (the queue is then recovered and nothing is taken). A record
  // whose copy cannot be allocated is dropped, reported (rate-limited) and
  // answered false: the queue goes on with the next one.
  bool take(std::string* payload);

  // Up to `limit` records in one lock hold (one lock pair and one size check
  // for all of them), in queue order, into `*batch` (emptied first); fewer
  // when kBatchBytes is reached. `*waiting` is set to the records that were
  // waiting when the lock was taken (what `count` would have answered; 0
  // when closed, the lock cannot be taken, or the header is damaged).
  // Returns the number taken. The header is updated once for the whole
  // batch, in a single store of `count` and `read_pos` together: a process
  // killed at any instant leaves the header before or after the batch,
  // never half of it. The checks are take's, per record: a record that
  // runs past the data area ends the batch before it and recovers the queue
  // (reported; the records before it are in the batch); a record whose copy
  // cannot be allocated is dropped with a report and ends the batch after
  // the records before it; a block shortened by another process is found
  // before anything is read (reported, the block closed to be opened
  // again). Records of the batch are taken out of the queue: a process that
  // dies before it has handled them loses them.
  uint32_t take_batch(uint32_t limit, QueueBatch* batch, uint32_t* waiting);

  // With an event: waits for it without time limit and returns true.
  // Without: sleeps 3000 ms and returns false.
  bool wait();

  // Signals the event, if there is one. Any thread (serialised with `open`
  // and `close`, which set the event).
  void wake();

  // Unmaps and closes the block (the shared memory object stays for the other
  // processes), signals the event, closes the lock (the lock file stays) and
  // the event. Idempotent. Call only after the reading thread has ended.
  void close();

  // Any thread: the reading thread may open the queue again meanwhile.
  bool has_event() const {
    platform::MutexLock guard(&event_mutex_);
    return event_ != nullptr;
  }
  bool is_open() const { return open_.load(); }
  const std::string& lock_path() const { return lock_path_; }
  const std::string& name() const { return name_; }

 private:
  // Under the lock: true when count/read_pos describe records inside the
  // mapped data area. Sets *why to a short description otherwise.
  bool HeaderInRange(uint32_t count, uint32_t read_pos, const char** why) const;
  // Under the lock, after the size check: takes up to `limit` records into
  // `*batch`, or the first into `*payload` when `batch` is null; sets
  // `*waiting` and releases the lock before it reports. Returns the number
  // taken.
  uint32_t TakeLocked(queue_layout::LockHolder* holder, uint32_t limit, QueueBatch* batch,
                      std::string* payload, uint32_t* waiting, const char* function);
  // Under the lock: count = 0, read_pos = 0.
  void DropRemainder();
  // Under the lock: true when the block still holds the whole mapping.
  // Otherwise releases the lock, reports, and unmaps the block (is_open()
  // turns false).
  bool BlockIntact(queue_layout::LockHolder* holder, const char* function, int line);
  void CloseBlock();
  // Outside the lock: one run-log line about the damage just recovered.
  void ReportDamage(const char* function, int line, const char* why, uint32_t count,
                    uint32_t read_pos, uint64_t length);
  uint32_t ReadWord(size_t offset) const;
  void WriteWord(size_t offset, uint32_t value);

  std::unique_ptr<platform::LockFile> lock_;
  std::string lock_path_;
  std::string name_;
  bool closed_ = false;
  std::unique_ptr<boost::interprocess::shared_memory_object> shared_memory_;
  std::unique_ptr<boost::interprocess::mapped_region> region_;
  unsigned char* header_ = nullptr;
  unsigned char* data_ = nullptr;
  // Set and reset by open and close (the reading thread, or while it does
  // not run), read by any thread (wake, has_event).
  mutable platform::Mutex event_mutex_;
  std::unique_ptr<platform::INamedEvent> event_ GUARDED_BY(event_mutex_);
  std::atomic<bool> open_{false};  // the block is mapped and the queue not closed

  platform::NamedEventOpener event_opener_;
  uint64_t mapped_size_ = 0;  // bytes of the whole mapping; bounds every access
  int block_fd_ = -1;         // the shared memory object's descriptor
  std::string failure_;
  CReportLimit damage_reports_;  // damaged headers
  CReportLimit copy_reports_;    // records dropped because they could not be copied
};
