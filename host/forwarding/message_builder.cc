/*
 * Turns a batch of recorded rows into NATS messages on pool threads while the owner collects them
 * by row index. Begin lays out one slot per row and announces the chunks under the mutex. Work and
 * Take then claim chunks by advancing the same counter, fill the slots with the mutex released,
 * and report through DoneLocked. Finish ends a batch by pushing that counter to the end and
 * waiting for the claimed chunks, so Begin and Stop both go through it before they change anything
 * the pool reads.
 */
#include "host/forwarding/message_builder.h"

#include <algorithm>

#include "host/format/event_json.h"
#include "host/forwarding/event_message.h"

namespace host {
namespace forwarding {

namespace {
constexpr size_t kNone = static_cast<size_t>(-1);
}  // namespace

CMessageBuilder::~CMessageBuilder() { Stop(); }

void CMessageBuilder::Start(int threads, const std::string& host_id, size_t chunk_rows) {
  host_id_ = host_id;
  chunk_rows_ = chunk_rows > 0 ? chunk_rows : 1;
  {
    platform::MutexLock lock(&mutex_);
    stopping_ = false;
  }
  for (int t = 0; t < threads; ++t) threads_.emplace_back(&CMessageBuilder::Work, this);
}

void CMessageBuilder::Stop() {
  Finish();
  {
    platform::MutexLock lock(&mutex_);
    stopping_ = true;
    work_.NotifyAll();
  }
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void CMessageBuilder::Begin(const std::vector<RecordedRow>* rows) {
  Finish();
  // No pool thread looks at rows_ or made_ until there is a chunk to take.
  rows_ = rows;
  made_.assign(rows->size(), Made());
  known_done_ = kNone;
  platform::MutexLock lock(&mutex_);
  // Rounds up so that a short last chunk counts: 130 rows at 64 per chunk give (130 + 63) / 64 = 3
  // chunks, the last with 2 rows. An empty batch gives 0 chunks, and the woken threads go back to
  // waiting.
  chunks_ = (rows->size() + chunk_rows_ - 1) / chunk_rows_;
  next_chunk_ = 0;
  done_.assign(chunks_, false);
  work_.NotifyAll();
}

natsStatus CMessageBuilder::Take(size_t i, natsMsg** msg) {
  const size_t chunk = i / chunk_rows_;
  if (chunk != known_done_) {
    platform::MutexLock lock(&mutex_);
    while (!done_[chunk]) {
      // Chunks are claimed strictly in order, so the caller may have to make earlier ones first:
      // wanting chunk 2 while next_chunk_ is 1, it makes 1, then looks again and makes 2 unless a
      // pool thread claimed it meanwhile.
      if (next_chunk_ <= chunk) {
        // No pool thread took it (or one before it) yet: make it here
        // rather than wait for one.
        const size_t mine = next_chunk_++;
        ++taken_not_done_;
        {
          platform::MutexUnlock unlocked(&mutex_);
          MakeChunk(mine);
        }
        DoneLocked(mine);
      } else {
        ready_.Wait(&mutex_);
      }
    }
    // Later rows of this chunk skip the mutex. Having seen done_ under it once is enough, because
    // the pool thread wrote the slots before it set that flag under the same mutex.
    known_done_ = chunk;
  }
  *msg = made_[i].msg;
  // Ownership has moved to the caller; a pointer left here would be destroyed a second time by
  // Finish.
  made_[i].msg = nullptr;
  return made_[i].status;
}

void CMessageBuilder::Finish() {
  {
    platform::MutexLock lock(&mutex_);
    next_chunk_ = chunks_;  // nothing more to take
    while (taken_not_done_ != 0) ready_.Wait(&mutex_);
    chunks_ = 0;
    next_chunk_ = 0;
  }
  for (Made& made : made_) natsMsg_Destroy(made.msg);  // null: no-op
  made_.clear();
  rows_ = nullptr;
  known_done_ = kNone;
}

void CMessageBuilder::Work() {
  platform::MutexLock lock(&mutex_);
  for (;;) {
    while (!stopping_ && next_chunk_ >= chunks_) work_.Wait(&mutex_);
    if (stopping_) return;
    const size_t chunk = next_chunk_++;
    ++taken_not_done_;
    {
      platform::MutexUnlock unlocked(&mutex_);
      MakeChunk(chunk);
    }
    DoneLocked(chunk);
  }
}

void CMessageBuilder::MakeChunk(size_t chunk) {
  const size_t end = std::min(rows_->size(), (chunk + 1) * chunk_rows_);
  for (size_t i = chunk * chunk_rows_; i < end; ++i) {
    const RecordedRow& row = (*rows_)[i];
    const std::string body = EventJsonLine(row, host_id_);
    const std::string subject = SubjectOf(host_id_, row.table);
    Made& made = made_[i];
    made.status = natsMsg_Create(&made.msg, subject.c_str(), nullptr, body.data(),
                                 static_cast<int>(body.size()));
    if (made.status == NATS_OK)
      made.status =
          natsMsgHeader_Set(made.msg, "Nats-Msg-Id", MessageIdOf(host_id_, row.seq).c_str());
    if (made.status != NATS_OK) {
      natsMsg_Destroy(made.msg);
      made.msg = nullptr;
    }
  }
}

void CMessageBuilder::DoneLocked(size_t chunk) {
  done_[chunk] = true;
  --taken_not_done_;
  ready_.NotifyAll();
}

}  // namespace forwarding
}  // namespace host
