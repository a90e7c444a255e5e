// The forwarder: one thread that ships the recorder's rows to the fleet's
// JetStream stream and keeps, in the database, how far the stream has
// acknowledged them.
//
// It reads the rows after the acknowledged seq (outbox.h), publishes each
// asynchronously (event_message.h) with at most `window` messages
// unacknowledged, and moves the acknowledged seq over every row whose
// message, and every message before it, the stream acknowledged (a
// duplicate counts: the stream had it). Any failure (no server at start, a
// lost connection, a publish refused or not acknowledged in time, a stream
// without a leader) sends it back to the acknowledged seq after a wait of
// 100 ms doubling up to `backoff_max_ms` (reset only once the acknowledged
// seq moves again), with a window of a few messages that grows back by
// every acknowledgement; what it sends again carries the same message id,
// so the stream drops what it had already stored. The recorder never waits
// for the forwarder: a slow or absent server only grows the lag.
//
// The acknowledged seq is stored at most `save_interval_ms` after it moved,
// also while the window waits for the stream, so a crash resends about one
// window. Order: rows are published in seq order and, after a failure,
// again from the first one not acknowledged; a message the stream lost
// in the middle of a window can still land after later ones of the same
// host, so consumers that need the host's order sort by the seq of the
// message id (<host-id>:<seq>, also the body's "seq").
//
// Thread safety: Start and Stop from one thread (the host's main thread);
// Stats from any thread. The acknowledgement callback runs on a thread of
// the NATS library and takes only `mutex_`. The library may still be
// running a callback it began before the pending publishes were taken back;
// before a JetStream context is destroyed the thread waits until every
// publish is settled (called back or taken back), so no callback is inside
// the forwarder while the library tears the context down, nor reaches it
// once Stop returned. The connection is drained before (nats_link.h,
// CloseAfterDeliveries): no acknowledgement is then on its way when the
// library frees the reply subscription.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/forwarding/forward_settings.h"
#include "host/forwarding/message_builder.h"
#include "host/forwarding/outbox.h"
#include "host/recorder/event_recorder.h"
#include "platform/cond_var.h"
#include "platform/mutex.h"

namespace host {
namespace forwarding {

struct ForwarderStats {
  int64_t acked_seq = 0;  // every row up to this seq is in the stream
  // Rows recorded and not yet acknowledged: with CountLagWith, computed at
  // the time of the call; otherwise counted about once a second.
  int64_t lag_rows = 0;
  int64_t oldest_unacked_ms = 0;  // when the oldest of them was recorded (Unix ms); 0: none
  uint64_t published = 0;         // messages handed to the library (resends included)
  uint64_t acked = 0;             // acknowledgements received (duplicates included)
  uint64_t duplicates = 0;        // acknowledgements that said the stream already had the message
  uint64_t failures = 0;          // times the forwarder went back to the acknowledged seq
  bool connected = false;
  std::string last_error;  // empty when none since the last success
};

class CForwarder {
 public:
  CForwarder() = default;
  ~CForwarder();  // Stop(0)
  CForwarder(const CForwarder&) = delete;
  CForwarder& operator=(const CForwarder&) = delete;

  // Hands the acknowledged seq, while the thread runs, to `store` instead of
  // writing it into the database itself (the recorder's writer stores it
  // with its rows: CEventRecorder::StoreForwardedSeq), so that the forwarder
  // never competes with that writer for the database's write lock. When
  // `store` returns false, and for the last seq at the stop, the forwarder
  // writes it itself. Before Start.
  void StoreProgressWith(std::function<bool(int64_t seq)> store) { store_ = std::move(store); }

  // Stats() computes the lag from `recorded_rows` (how many rows of the
  // forwarded tables the recorder took since it opened:
  // CEventRecorder::RecordedRows), called on the caller's thread outside
  // the forwarder's lock, so that the figure is current while the stream
  // stalls: the rows waiting at Start, plus those recorded since, less those
  // acknowledged since. REQUIRES: before Start, with no forwarded row in
  // the recorder's queue (CEventRecorder::Flush).
  void CountLagWith(std::function<int64_t()> recorded_rows) {
    recorded_rows_ = std::move(recorded_rows);
  }

  // Opens the outbox on the database at `db_path` (which the recorder has
  // opened, so its tables exist) and starts the thread, which connects by
  // itself: an unreachable server is no failure here. `tables` are the
  // tables whose rows are forwarded. False with `*error` when the settings
  // are invalid or the database cannot be read.
  bool Start(const std::string& db_path, const ForwardSettings& settings,
             const std::vector<Table>& tables, std::string* error);

  // Stops the thread: waits up to `drain_ms` for the acknowledgements of
  // what is in flight, stores the acknowledged seq and closes the
  // connection. What was not acknowledged is sent again by the next run.
  void Stop(int64_t drain_ms);

  ForwarderStats Stats() const;

 private:
  struct InFlight {
    int64_t seq;
    bool acked;
    int64_t sent_ms;  // steady clock
  };
  void Run();
  bool ConnectOnce();
  // Once per Start, once connected: notes in in_stream_ the rows after the
  // acknowledged seq that the stream holds already (nats_link.h
  // SeqsInStream), so that a host back after a crash longer than the
  // stream's duplicate window stores nothing twice.
  void FindRowsInStream();
  void Disconnect();
  // Sets stats_.connected from the connection's state.
  void NoteConnection();
  // Forgets the publishes whose acknowledgements are owed (late ones are
  // then ignored by the library).
  void DropPending();
  // After DropPending: waits until the library has called back (or given
  // back) every publish handed to it; reports one still out after a
  // generous bound.
  void WaitForCallbacks();
  // Publishes what the outbox holds after sent_upto_, as the window allows.
  // False after a failure (recorded in fail_).
  bool PublishMore();
  // Moves the acknowledged seq over the acknowledged front of the window.
  void AdvanceLocked() REQUIRES(mutex_);
  // True when the oldest message owed has waited longer than twice the
  // acknowledgement wait: its acknowledgement is lost (the library does not
  // always say so, e.g. after the stream leader died).
  bool OverdueLocked(int64_t now_ms) const REQUIRES(mutex_);
  // Room in the window for the next row, or stopping, or failed.
  bool RoomOrEndLocked() const REQUIRES(mutex_);
  // Stores the acknowledged seq when it moved and `force` or the save
  // interval passed; counts the lag about once a second.
  void SaveProgress(bool force);
  // After a failure: forgets what is in flight and goes back to the
  // acknowledged seq.
  void Rewind();
  void Fail(const std::string& why);
  // Waits `ms` or until Stop.
  void Pause(int64_t ms);

  static void OnAck(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure);

  // No lock for these: set before Start (the two functions) or by Start
  // before the thread starts, then the forwarder thread's alone (Stop's
  // after the join); the library's callbacks read only settings_.
  ForwardSettings settings_;
  COutbox outbox_;
  std::thread thread_;
  natsConnection* nc_ = nullptr;  // forwarder thread only (and Stop after join)
  jsCtx* js_ = nullptr;
  bool stream_ready_ = false;
  bool published_on_context_ = false;
  int64_t sent_upto_ = 0;  // every row up to this seq has been published (or is not forwarded)
  std::function<bool(int64_t)> store_;      // empty: the outbox stores the seq
  std::function<int64_t()> recorded_rows_;  // empty: the lag is counted
  int64_t saved_seq_ = -1;                  // the last seq stored or handed to store_
  bool saved_directly_ = true;              // saved_seq_ is in the database (not only handed over)
  int64_t last_save_ms_ = 0;
  int64_t last_count_ms_ = 0;
  bool resume_checked_ = false;
  std::set<int64_t> in_stream_;  // rows after the stored seq found in the stream at start
  std::vector<RecordedRow> batch_;
  CMessageBuilder builder_;  // makes batch_'s messages; after batch_, so it stops first

  mutable platform::Mutex mutex_;
  // Room in the window, an acknowledgement or a failure, a publish
  // settled, or stopping.
  platform::CondVar wake_;
  // Published, in seq order, not yet below acked_seq_.
  std::deque<InFlight> in_flight_ GUARDED_BY(mutex_);
  int64_t acked_seq_ GUARDED_BY(mutex_) = 0;
  // The window now: settings_.window, smaller after a failure.
  int64_t window_now_ GUARDED_BY(mutex_) = 0;
  int64_t lag_at_start_ GUARDED_BY(mutex_) = 0;       // rows after the acknowledged seq at Start
  int64_t recorded_at_start_ GUARDED_BY(mutex_) = 0;  // recorded_rows_() at Start
  int64_t rows_acked_ GUARDED_BY(mutex_) = 0;         // forwarded rows acknowledged since Start
  // The covered seq of the last read, for an empty window.
  int64_t read_upto_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool failed_ GUARDED_BY(mutex_) = false;
  int64_t drain_ms_ GUARDED_BY(mutex_) = 0;
  // Publishes whose callback has returned or that DropPending took back
  // from the library; stats_.published once all are settled.
  uint64_t settled_ GUARDED_BY(mutex_) = 0;
  ForwarderStats stats_ GUARDED_BY(mutex_);
};

}  // namespace forwarding
}  // namespace host
