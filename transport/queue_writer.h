// The writing side of a shared-memory queue (see message_queue_smart.h for
// the block layout). The agent's filter modules and login monitor write the
// real queues; this class is what the queue-writer tool and the tests use,
// and it states the placement rules that every writer follows.
//
// Placement rules (all under the queue's exclusive file lock):
//
//  1. The data area is bounded by the size of the block as mapped, never by
//     `capacity` alone: W = (mapped size - 32) / 4 words.
//  2. A record of L payload bytes needs w = ceil((L + 4) / 4) words: the
//     length word, the payload, and zero padding up to the next word.
//  3. When `count` is 0 the queue is empty: the record goes to word 0, and
//     `read_pos` is set to 0.
//  4. Otherwise the record goes right after the waiting records, at their
//     end E. A writer finds E by walking the `count` records from
//     `read_pos`; a walk that leaves the data area means a damaged header:
//     the writer writes nothing (the reader recovers the queue). This class
//     walks only when the header is not what its own last append and the
//     records taken since explain (see "End of the waiting records" below).
//  5. If E + w > W, the waiting records are copied to the start of the data
//     area (words read_pos .. E to 0), and only then `read_pos` becomes 0 and
//     E becomes E - read_pos. The copy is made only when source and
//     destination do not overlap (E - read_pos <= read_pos); otherwise the
//     record is refused as full for now. So a writer killed at any instant
//     leaves a header that points at intact records: before the `read_pos`
//     store at the untouched originals, after it at the complete copy.
//     Records are never split or wrapped.
//  6. If the record still does not fit (E + w > W), it is refused: the queue
//     is full for now. A record with w > W can never fit and is refused too.
//  7. After writing the length, payload and padding, `count` is raised by 1
//     (one word: the record appears whole or not at all). `reserved` is not
//     used (left as created, 0).
//  8. After releasing the lock, the writer signals the queue's event.
//
// End of the waiting records: after each append the writer keeps E, the
// `read_pos` and `count` it left, and where its record starts. At the next
// append the records the reader took since lie between the kept and the
// current `read_pos`; walking just those (each record is walked once over
// its life, not once per append) gives the count the header must show if no
// other writer wrote meanwhile. When the header shows exactly that, and the
// kept record's length word is still in place, E is the kept end; any other
// header (another writer's records or copy, a recovered queue) costs one
// full walk. So an append costs the same with thousands of records waiting
// as with none.
//
// Thread safety: one object per thread. The fcntl lock does not exclude the
// threads of one process, nor a reader in the same process: write from a
// process other than the reader's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include "platform/lock_file.h"
#include "platform/named_event.h"

namespace transport {

enum class AppendResult {
  kOk,
  kFull,        // does not fit now; may fit once the reader has taken records
  kTooLarge,    // can never fit in this block
  kDamaged,     // the waiting records leave the data area, or the block was
                // shortened below its mapping; nothing written
  kLockFailed,  // the file lock was not free within platform::kQueueLockWait
  kNotOpen,
};

// The waiting records of a block: how many, where they start and end, in
// words of the data area.
struct WaitingRecords {
  uint32_t count;
  uint64_t begin;
  uint64_t end;
};

// Readable text of a result, for messages.
const char* AppendResultText(AppendResult result);

class CQueueWriter {
 public:
  CQueueWriter();
  ~CQueueWriter();
  CQueueWriter(const CQueueWriter&) = delete;
  CQueueWriter& operator=(const CQueueWriter&) = delete;

  // Opens the queue as the reader does: lock file `lock_directory` + "/" +
  // `name` (created 0660 when missing), the shared memory "name" of
  // `block_size` bytes (created 0660 when missing; a fresh header when it does
  // not carry the magic; one that is not the agent's own made anew, or
  // refused) and the event (none when it cannot be opened). False with a
  // readable `*error` on failure.
  bool Open(const std::string& name, uint64_t block_size, const std::string& lock_directory,
            std::string* error);

  // Places one record by the rules above. Does not signal.
  AppendResult Append(const std::string& record);

  // Signals the queue's event (rule 8); no-op without an event.
  void Signal();

  // Bytes of the data area not taken by waiting records (room once they are
  // moved to the start); for messages. 0 when not open, the lock cannot be
  // taken or the header is damaged. DataBytes: size of the whole data area.
  uint64_t FreeBytes();
  uint64_t DataBytes() const;

  void Close();

 private:
  // Under the lock: the waiting records, from the kept last append when the
  // header matches it, else by walking (rule 4). False when a walk leaves
  // the data area of `words` words.
  bool FindEnd(uint64_t words, WaitingRecords* waiting) const;

  std::unique_ptr<platform::LockFile> lock_;
  std::unique_ptr<boost::interprocess::shared_memory_object> shared_memory_;
  std::unique_ptr<boost::interprocess::mapped_region> region_;
  std::unique_ptr<platform::INamedEvent> event_;
  unsigned char* header_ = nullptr;
  uint64_t mapped_size_ = 0;
  int block_fd_ = -1;

  // The header as this writer's last append left it (see "End of the
  // waiting records"); `known` is false until then and after a failure.
  struct LastAppend {
    bool known = false;
    uint32_t read_pos = 0;
    uint32_t count = 0;
    uint64_t end = 0;           // E after the append, in words
    uint64_t record_start = 0;  // word of the record's length word
    uint32_t length = 0;
  };
  LastAppend last_;
};

}  // namespace transport
