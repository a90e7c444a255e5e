// The forwarder's messages, made on a few threads of their own while the
// forwarder's thread publishes: writing a row's JSON line (event_json.h)
// and making its NATS message were most of what a row cost to forward, and
// one thread could not both make and publish as many rows as the recorder
// stores during a flood.
//
// A batch is cut into chunks of consecutive rows. The pool's threads take
// the chunks in seq order and make the message of each row of theirs:
// subject SubjectOf(host_id, table), header Nats-Msg-Id MessageIdOf(host_id,
// seq), body EventJsonLine(row, host_id) (event_message.h). Take(i) waits
// until the chunk of row i is made, or makes it on the calling thread when
// no pool thread has taken it yet. Only where the messages are made
// differs from making them one by one on the caller's thread.
//
// Thread and ownership contract:
// - The NATS library is open (nats_Open, or any connection made) while
//   messages are made and destroyed: the forwarder begins a batch only
//   once connected.
// - Start, Stop, Begin, Take and Finish are called from one thread at a
//   time, the owner's (the forwarder's thread; Start and Stop from the
//   thread that starts and stops the forwarder while its thread is not
//   running).
// - Begin(rows) borrows `rows`: the owner keeps it alive and unchanged until
//   Finish (or the next Begin or Stop, which finish the batch first)
//   returns.
// - A message belongs to the builder until Take hands it over; Finish
//   destroys those not taken.
// - The pool's threads read the batch's rows and write only the messages of
//   the chunks they took, and the members guarded by `mutex_`.
#pragma once

#include <nats/nats.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "host/recorder/event_reader.h"
#include "platform/cond_var.h"
#include "platform/mutex.h"

namespace host {
namespace forwarding {

class CMessageBuilder {
 public:
  CMessageBuilder() = default;
  ~CMessageBuilder();  // Stop()
  CMessageBuilder(const CMessageBuilder&) = delete;
  CMessageBuilder& operator=(const CMessageBuilder&) = delete;

  // Starts `threads` pool threads (0: every message is made by the owner,
  // in Take) that make messages for `host_id`, `chunk_rows` rows at a time.
  // REQUIRES: not started, or stopped.
  void Start(int threads, const std::string& host_id, size_t chunk_rows = 64);
  // Finishes the batch, if any, and joins the pool's threads. Idempotent.
  void Stop();

  // Finishes the previous batch and hands `rows` to the pool.
  void Begin(const std::vector<RecordedRow>* rows);
  // Hands over the message of row `i` of the batch (made by the pool or
  // here before it returns): NATS_OK with `*msg` the caller's, or the
  // library's status when the message could not be made (`*msg` null).
  // REQUIRES: i < the batch's size, row i not taken before.
  natsStatus Take(size_t i, natsMsg** msg);
  // Takes the rest of the batch back from the pool: waits for the chunks
  // being made, then destroys every message not taken. Afterwards no pool
  // thread touches the rows.
  void Finish();

 private:
  struct Made {
    natsMsg* msg = nullptr;
    natsStatus status = NATS_OK;
  };
  void Work();
  // Makes the messages of `chunk`. REQUIRES: the chunk was taken (under
  // mutex_, which is not held here).
  void MakeChunk(size_t chunk) EXCLUDES(mutex_);
  // Marks `chunk` made.
  void DoneLocked(size_t chunk) REQUIRES(mutex_);

  // Set by Start before the pool's threads start.
  std::string host_id_;
  size_t chunk_rows_ = 64;
  std::vector<std::thread> threads_;  // the owner's
  // No lock: the owner sets them while no chunk is to take (Begin, Finish);
  // meanwhile a chunk's rows and slots belong to the thread that took it
  // under mutex_ until it marks the chunk done.
  const std::vector<RecordedRow>* rows_ = nullptr;  // the batch; null: none
  std::vector<Made> made_;                          // one per row of the batch
  // The owner's: a chunk it saw made (Take then takes no lock); npos: none.
  size_t known_done_ = static_cast<size_t>(-1);

  platform::Mutex mutex_;
  platform::CondVar work_;                        // a chunk to take, or stop
  platform::CondVar ready_;                       // a chunk made
  size_t chunks_ GUARDED_BY(mutex_) = 0;          // chunks in the batch
  size_t next_chunk_ GUARDED_BY(mutex_) = 0;      // the first chunk no one took
  size_t taken_not_done_ GUARDED_BY(mutex_) = 0;  // chunks being made now
  std::vector<bool> done_ GUARDED_BY(mutex_);     // per chunk
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace forwarding
}  // namespace host
