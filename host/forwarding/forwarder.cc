#include "host/forwarding/forwarder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "host/forwarding/credentials.h"
#include "host/forwarding/event_message.h"
#include "host/forwarding/nats_link.h"

namespace host {
namespace forwarding {

namespace {

// A steady clock, so that setting the wall clock cannot make acknowledgements look overdue.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kFirstBackoffMs = 100;
constexpr int64_t kCountIntervalMs = 1000;
constexpr int64_t kIdlePollMs = 50;
// The same failure is printed at most this often.
constexpr int64_t kReportIntervalMs = 10000;
// How long the stop waits for callbacks the library had begun.
constexpr int64_t kCallbackWaitMs = 10000;
// How long closing the connection waits for the messages on their way.
constexpr int64_t kCloseWaitMs = 5000;
// Threads that make the messages beside the forwarder's own.
constexpr int kBuilderThreads = 3;
// Rows that take their room in the window at once (one lock for them all).
constexpr size_t kRoomRows = 64;
// The window after a failure; it grows back by each acknowledged message.
constexpr int64_t kRestartWindow = 64;
// Looking for rows of this host in the stream at start: from this much
// before the first row not acknowledged, for at most this long.
constexpr int64_t kResumeClockMarginMs = 2000;
constexpr int64_t kResumeWaitMs = 10000;
// ... and through at most this many messages (rows acknowledged late, other
// tables' rows of this host).
constexpr size_t kResumeMessages = 1000000;
// A wait for room in the window stores the acknowledged seq this often.
constexpr int64_t kSaveStepMs = 50;

}  // namespace

CForwarder::~CForwarder() { Stop(0); }

bool CForwarder::Start(const std::string& db_path, const ForwardSettings& settings,
                       const std::vector<Table>& tables, std::string* error) {
  const std::string problem = SettingsProblem(settings);
  if (!problem.empty()) {
    *error = "forwarding: " + problem;
    return false;
  }
  if (!CheckCredentialFiles(settings, error)) {
    *error = "forwarding: " + *error;
    return false;
  }
  if (!outbox_.Open(db_path, tables, error)) return false;
  int64_t acked = 0;
  if (!outbox_.LoadAcknowledged(&acked, error)) {
    outbox_.Close();
    return false;
  }
  settings_ = settings;
  sent_upto_ = acked;
  resume_checked_ = false;
  in_stream_.clear();
  saved_seq_ = acked;
  saved_directly_ = true;
  const int64_t recorded_at_start = recorded_rows_ ? recorded_rows_() : 0;
  const int64_t lag = outbox_.RowsAfter(acked);
  const int64_t oldest = outbox_.OldestRecordedAfter(acked);
  {
    platform::MutexLock lock(&mutex_);
    acked_seq_ = acked;
    read_upto_ = acked;
    stopping_ = false;
    failed_ = false;
    in_flight_.clear();
    window_now_ = settings.window;
    lag_at_start_ = std::max<int64_t>(0, lag);
    recorded_at_start_ = recorded_at_start;
    rows_acked_ = 0;
    settled_ = 0;
    stats_ = ForwarderStats();
    stats_.acked_seq = acked;
    stats_.lag_rows = std::max<int64_t>(0, lag);
    stats_.oldest_unacked_ms = std::max<int64_t>(0, oldest);
  }
  builder_.Start(kBuilderThreads, settings_.host_id);
  thread_ = std::thread(&CForwarder::Run, this);
  return true;
}

void CForwarder::Stop(int64_t drain_ms) {
  {
    platform::MutexLock lock(&mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    drain_ms_ = drain_ms;
    wake_.NotifyAll();
  }
  thread_.join();
  builder_.Stop();
  outbox_.Close();
}

ForwarderStats CForwarder::Stats() const {
  // Read before the forwarder's lock: the recorder's own lock is never
  // taken inside it.
  const int64_t recorded = recorded_rows_ ? recorded_rows_() : -1;
  platform::MutexLock lock(&mutex_);
  ForwarderStats stats = stats_;
  stats.acked_seq = acked_seq_;
  if (recorded >= 0)
    stats.lag_rows =
        std::max<int64_t>(0, lag_at_start_ + (recorded - recorded_at_start_) - rows_acked_);
  return stats;
}

void CForwarder::Pause(int64_t ms) {
  platform::MutexLock lock(&mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_) {
    if (!wake_.WaitUntil(&mutex_, deadline)) break;
  }
}

void CForwarder::Fail(const std::string& why) {
  platform::MutexLock lock(&mutex_);
  failed_ = true;
  stats_.last_error = why;
  wake_.NotifyAll();
}

bool CForwarder::ConnectOnce() {
  std::string error;
  // With reconnection without end the library closes a connection only
  // when told to; a closed one is made again.
  if (nc_ != nullptr && natsConnection_IsClosed(nc_)) Disconnect();
  if (nc_ == nullptr) {
    if (!Connect(settings_, "agent-host " + settings_.host_id, &nc_, &error)) {
      Fail(error);
      return false;
    }
    if (!OpenJetStream(nc_, settings_.ack_wait_ms, &CForwarder::OnAck, this, &js_, &error)) {
      Disconnect();
      Fail(error);
      return false;
    }
    platform::MutexLock lock(&mutex_);
    stats_.connected = true;
  }
  if (!stream_ready_) {
    if (!EnsureStream(js_, settings_, &error)) {
      Fail(error);
      return false;
    }
    stream_ready_ = true;
  }
  if (!resume_checked_) {
    resume_checked_ = true;
    FindRowsInStream();
  }
  return true;
}

void CForwarder::FindRowsInStream() {
  int64_t acked;
  {
    platform::MutexLock lock(&mutex_);
    acked = acked_seq_;
  }
  const int64_t oldest = outbox_.OldestRecordedAfter(acked);
  if (oldest <= 0) return;
  // A host killed before it stored its last acknowledgements comes back
  // with rows the stream holds already; after the duplicate window the
  // stream would store them again. What it holds of this host from the
  // first row not acknowledged on (the stream stamps a message after the
  // row was recorded; a little earlier covers a server clock behind ours)
  // is not sent again. Whatever is not found is sent, so a partial answer
  // only costs resends.
  std::string error;
  SeqsInStream(js_, settings_.host_id, acked, oldest - kResumeClockMarginMs, kResumeMessages,
               kResumeWaitMs, &in_stream_, &error);
  if (!in_stream_.empty())
    std::fprintf(stderr,
                 "agent-host: forwarding: %zu rows after the stored seq %lld are in the stream "
                 "already; not sent again\n",
                 in_stream_.size(), static_cast<long long>(acked));
}

void CForwarder::DropPending() {
  // The library (3.4) makes its list of pending publishes with the first
  // one and crashes when asked for it before.
  if (js_ == nullptr || !published_on_context_) return;
  natsMsgList pending;
  if (js_PublishAsyncGetPendingList(&pending, js_) != NATS_OK) return;
  const int taken = pending.Count;
  natsMsgList_Destroy(&pending);
  platform::MutexLock lock(&mutex_);
  settled_ += static_cast<uint64_t>(taken);
  wake_.NotifyAll();
}

void CForwarder::WaitForCallbacks() {
  platform::MutexLock lock(&mutex_);
  // A callback that had taken its message from the library's pending list
  // before DropPending emptied it only waits for `mutex_`.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallbackWaitMs);
  while (settled_ < stats_.published) {
    if (!wake_.WaitUntil(&mutex_, deadline)) break;
  }
  if (settled_ >= stats_.published) return;
  std::fprintf(
      stderr, "agent-host: forwarding: %llu acknowledgements still being delivered after %lld ms\n",
      static_cast<unsigned long long>(stats_.published - settled_),
      static_cast<long long>(kCallbackWaitMs));
}

void CForwarder::NoteConnection() {
  // While the library reconnects by itself the connection exists but is
  // not usable: only a connected one counts.
  const bool up = nc_ != nullptr && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
  platform::MutexLock lock(&mutex_);
  stats_.connected = up;
}

void CForwarder::Disconnect() {
  if (js_ != nullptr) {
    // Acknowledgements still owed are dropped with the messages: their rows
    // stay above the acknowledged seq and go out again.
    DropPending();
  }
  // Acknowledgements keep arriving for what was dropped: the reply
  // subscription may go only once none is on its way.
  if (nc_ != nullptr) CloseAfterDeliveries(nc_, kCloseWaitMs);
  if (js_ != nullptr) {
    // The library does not wait for its callbacks when it destroys the
    // context: none may still be inside the forwarder then.
    WaitForCallbacks();
    jsCtx_Destroy(js_);
    published_on_context_ = false;
    js_ = nullptr;
  }
  if (nc_ != nullptr) {
    natsConnection_Destroy(nc_);
    nc_ = nullptr;
  }
  stream_ready_ = false;
  platform::MutexLock lock(&mutex_);
  stats_.connected = false;
}

void CForwarder::OnAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
  auto* self = static_cast<CForwarder*>(closure);
  const char* id = nullptr;
  int64_t seq = -1;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr)
    SeqOfMessageId(id, &seq);
  {
    platform::MutexLock lock(&self->mutex_);
    if (ack != nullptr) {
      ++self->stats_.acked;
      if (ack->Duplicate) ++self->stats_.duplicates;
      auto it = std::lower_bound(self->in_flight_.begin(), self->in_flight_.end(), seq,
                                 [](const InFlight& f, int64_t s) { return f.seq < s; });
      // Not found: an acknowledgement from before a rewind, its row already
      // forgotten and sent again.
      if (it != self->in_flight_.end() && it->seq == seq) it->acked = true;
      self->AdvanceLocked();
    } else {
      self->failed_ = true;
      std::string why;
      if (error != nullptr && error->ErrText != nullptr) why = error->ErrText;
      if (why.empty() && error != nullptr) why = natsStatus_GetText(error->Err);
      if (error != nullptr && error->ErrCode != 0)
        why += " (JetStream error " + std::to_string(static_cast<int>(error->ErrCode)) + ")";
      self->stats_.last_error =
          "publish not acknowledged: " + (why.empty() ? "no reason given" : why);
    }
    // The last touch of the forwarder: once every publish is settled, Stop
    // may return and the forwarder go.
    ++self->settled_;
    self->wake_.NotifyAll();
  }
  natsMsg_Destroy(msg);
}

bool CForwarder::RoomOrEndLocked() const {
  return stopping_ || failed_ || static_cast<int64_t>(in_flight_.size()) < window_now_;
}

bool CForwarder::OverdueLocked(int64_t now_ms) const {
  return !in_flight_.empty() && now_ms - in_flight_.front().sent_ms > 2 * settings_.ack_wait_ms;
}

void CForwarder::AdvanceLocked() {
  int64_t done = 0;
  while (!in_flight_.empty() && in_flight_.front().acked) {
    acked_seq_ = std::max(acked_seq_, in_flight_.front().seq);
    in_flight_.pop_front();
    ++done;
  }
  // After a failure the window opens again by what the stream confirms:
  // a stalled stream costs a few messages per retry, not a full window.
  window_now_ = std::min<int64_t>(settings_.window, window_now_ + done);
  rows_acked_ += done;
  // Rows below the first one owed (or below what the reads covered, when
  // nothing is owed) are either acknowledged or not forwarded.
  const int64_t floor = in_flight_.empty() ? read_upto_ : in_flight_.front().seq - 1;
  acked_seq_ = std::max(acked_seq_, floor);
}

bool CForwarder::PublishMore() {
  builder_.Finish();  // the last batch may have ended early
  int64_t covered = sent_upto_;
  std::string error;
  const int64_t span = std::max<int64_t>(settings_.window, 512);
  if (!outbox_.Read(sent_upto_, span, &batch_, &covered, &error)) {
    Fail("cannot read the rows to forward: " + error);
    return false;
  }
  builder_.Begin(&batch_);
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MaxWait = settings_.ack_wait_ms;
  for (size_t next = 0; next < batch_.size();) {
    size_t rows;
    const int64_t give_up = NowMs() + 2 * settings_.ack_wait_ms;
    for (;;) {
      bool room;
      {
        platform::MutexLock lock(&mutex_);
        // A full window waits for acknowledgements; one that stays full
        // longer than the library's own timeout means they are lost.
        const int64_t left = give_up - NowMs();
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(std::max<int64_t>(0, std::min(left, kSaveStepMs)));
        room = RoomOrEndLocked();
        bool timed_out = false;
        while (!room && !timed_out) {
          timed_out = !wake_.WaitUntil(&mutex_, deadline);
          room = RoomOrEndLocked();
        }
        if (stopping_ || failed_) return false;
        if (room) {
          // The next rows take their room together; a row that takes it is
          // in flight before it is published, as it would be one at a time.
          rows = std::min({kRoomRows, batch_.size() - next,
                           static_cast<size_t>(window_now_) - in_flight_.size()});
          const int64_t now = NowMs();
          for (size_t i = next; i < next + rows; ++i)
            in_flight_.push_back(
                InFlight{batch_[i].seq, in_stream_.count(batch_[i].seq) != 0, now});
          break;
        }
        if (left <= 0) {
          failed_ = true;
          stats_.last_error =
              "no acknowledgement for " + std::to_string(2 * settings_.ack_wait_ms) + " ms";
          return false;
        }
      }
      // What the stream acknowledged meanwhile is stored while the window
      // waits, so that a crash now resends at most the window.
      SaveProgress(false);
    }
    {}
    size_t published = 0;
    natsStatus s = NATS_OK;
    bool skipped = false;
    for (size_t i = 0; i < rows; ++i) {
      // In the stream already (FindRowsInStream): counted as acknowledged.
      if (!in_stream_.empty() && in_stream_.count(batch_[next + i].seq) != 0) {
        skipped = true;
        continue;
      }
      natsMsg* msg = nullptr;
      s = builder_.Take(next + i, &msg);
      if (s == NATS_OK) {
        published_on_context_ = true;
        s = js_PublishMsgAsync(js_, &msg, &options);
      }
      natsMsg_Destroy(msg);  // no-op when the library took it
      if (s != NATS_OK) break;
      ++published;
    }
    {
      platform::MutexLock lock(&mutex_);
      stats_.published += published;
      if (skipped) AdvanceLocked();
    }
    if (s != NATS_OK) {
      Fail("cannot publish: " + StatusText(s));
      return false;
    }
    next += rows;
    SaveProgress(false);
  }
  sent_upto_ = covered;
  platform::MutexLock lock(&mutex_);
  read_upto_ = covered;
  AdvanceLocked();
  return true;
}

void CForwarder::Rewind() {
  DropPending();
  platform::MutexLock lock(&mutex_);
  in_flight_.clear();
  read_upto_ = acked_seq_;
  sent_upto_ = acked_seq_;
  failed_ = false;
  window_now_ = std::min<int64_t>(settings_.window, kRestartWindow);
  // The stream may be what failed (deleted, no leader): look again.
  stream_ready_ = false;
  ++stats_.failures;
}

void CForwarder::SaveProgress(bool force) {
  const int64_t now = NowMs();
  int64_t acked;
  {
    platform::MutexLock lock(&mutex_);
    acked = acked_seq_;
  }
  // The last save, at the stop, goes into the database here whatever was
  // handed over before (the recorder may have closed without storing it).
  // Handing the seq to the recorder costs a lock (its writer takes the
  // latest one along with its next rows), so it goes at every move; a write
  // of its own waits for the save interval.
  if (acked != saved_seq_ || (force && !saved_directly_)) {
    std::string error;
    // A failed save is tried again on the next pass; until then a restart
    // sends a few rows twice, which the stream drops.
    if (!force && store_ && store_(acked)) {
      saved_seq_ = acked;
      saved_directly_ = false;
    } else if (force || now - last_save_ms_ >= settings_.save_interval_ms) {
      last_save_ms_ = now;
      if (outbox_.SaveAcknowledged(acked, &error)) {
        saved_seq_ = acked;
        saved_directly_ = true;
      }
    }
  }
  if (force || now - last_count_ms_ >= kCountIntervalMs) {
    // With the recorder's seq at hand the lag is computed when asked; the
    // count would read every row after `acked`.
    const int64_t lag = recorded_rows_ ? -1 : outbox_.RowsAfter(acked);
    const int64_t oldest = lag != 0 ? outbox_.OldestRecordedAfter(acked) : 0;
    last_count_ms_ = now;
    platform::MutexLock lock(&mutex_);
    if (lag >= 0) stats_.lag_rows = lag;
    if (oldest >= 0) stats_.oldest_unacked_ms = oldest;
  }
}

void CForwarder::Run() {
  int64_t backoff = kFirstBackoffMs;
  int64_t acked_at_failure = -1;
  std::string last_report;
  int64_t last_report_ms = -kReportIntervalMs;
  for (;;) {
    {
      platform::MutexLock lock(&mutex_);
      if (stopping_) break;
    }
    bool ok = ConnectOnce() && PublishMore();
    NoteConnection();
    SaveProgress(false);
    if (ok) {
      platform::MutexLock lock(&mutex_);
      if (OverdueLocked(NowMs())) {
        failed_ = true;
        stats_.last_error =
            "no acknowledgement for " + std::to_string(2 * settings_.ack_wait_ms) + " ms";
        ok = false;
      }
    }
    if (ok) {
      platform::MutexLock lock(&mutex_);
      // A failure the callback reported meanwhile keeps its text for the
      // next pass, which sees it.
      // Only progress of the acknowledged seq ends the backoff: a stream
      // that acknowledges only duplicates, or nothing, is retried ever more
      // slowly instead of being sent the window again and again.
      if (acked_seq_ != acked_at_failure && !failed_) {
        backoff = kFirstBackoffMs;
        stats_.last_error.clear();
      }
      // Nothing new was read: wait for rows, acknowledgements or Stop.
      if (batch_.empty()) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdlePollMs);
        while (!stopping_) {
          if (!wake_.WaitUntil(&mutex_, deadline)) break;
        }
      }
      continue;
    }
    bool stopping;
    std::string why;
    {
      platform::MutexLock lock(&mutex_);
      stopping = stopping_;
      why = stats_.last_error;
      acked_at_failure = acked_seq_;
    }
    if (stopping) break;
    const int64_t now = NowMs();
    if (why.empty()) why = "the stream or the connection failed without saying why";
    if (why != last_report || now - last_report_ms >= kReportIntervalMs) {
      std::fprintf(stderr, "agent-host: forwarding: %s; trying again in %lld ms\n", why.c_str(),
                   static_cast<long long>(backoff));
      last_report = why;
      last_report_ms = now;
    }
    Rewind();
    NoteConnection();
    Pause(backoff);
    backoff = std::min(backoff * 2, settings_.backoff_max_ms);
  }
  int64_t drain_ms;
  {
    platform::MutexLock lock(&mutex_);
    drain_ms = drain_ms_;
  }
  if (js_ != nullptr && published_on_context_ && drain_ms > 0) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = drain_ms;
    js_PublishAsyncComplete(js_, &options);
  }
  SaveProgress(true);
  Disconnect();
}

}  // namespace forwarding
}  // namespace host
