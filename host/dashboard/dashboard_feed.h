// The dashboard's view of the recorder's database: follows the rows by seq
// (event_reader.h) and keeps what the page shows in memory, so that every
// request is answered from it: the attack counts of the last 24 hours
// (attack_counts.h) and the latest events, rendered in English
// (event_english.h) beside the module's own sentence.
//
// At the first read it starts at the first row recorded in the last 24
// hours, found by a bisection over seq (the primary key of every table,
// given in recording order), and reads at most kBackfillRows rows: opening
// a database of any size costs a few index lookups and a bounded read.
//
// Thread safety: Poll (or the thread of Start) reads the database; the
// snapshots may be taken on any thread at once (one mutex, held while a
// batch of rows is counted and while a snapshot is copied). Failure: Open
// and Poll return false with the reason; the counts stay as they were.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/dashboard/attack_counts.h"
#include "host/format/event_english.h"
#include "host/recorder/event_reader.h"
#include "platform/cond_var.h"
#include "platform/mutex.h"

struct sqlite3;

namespace host {
namespace dashboard {

// One event of the latest-events list. Texts are display texts (UTF-8,
// control characters escaped); the page still shows them as text only.
struct FeedEvent {
  int64_t seq = 0;
  int64_t recorded_ms = -1;  // -1: not known (a row of an older host)
  std::string table;
  std::string kind;     // AttackKindKey, "block_request", "login", "sample"; never empty
  std::string address;  // "" when the row names none
  std::string english;  // the host's English sentence
  std::string module;   // the module's sentence (its message column); "" when none
};

using Clock = std::function<int64_t()>;  // Unix milliseconds
int64_t SystemNowMs();

class CDashboardFeed {
 public:
  static constexpr int64_t kBackfillRows = 500000;
  static constexpr size_t kLatest = 500;

  explicit CDashboardFeed(Clock now_ms = SystemNowMs);
  ~CDashboardFeed();  // Stop()
  CDashboardFeed(const CDashboardFeed&) = delete;
  CDashboardFeed& operator=(const CDashboardFeed&) = delete;

  // Opens the database read-only. False with `*error` when it cannot.
  bool Open(const std::string& path, std::string* error);

  // Reads and counts the rows recorded since the last call. False with
  // `*error` on a read error (the rows read before it are kept).
  bool Poll(std::string* error);

  // Polls every `interval_ms` on a thread of its own until Stop. A read
  // error is handed to `report` (on that thread) once until a read works
  // again.
  void Start(int64_t interval_ms, std::function<void(const std::string&)> report);
  void Stop();

  int64_t now_ms() const { return now_ms_(); }
  // The highest seq read; 0 before any.
  int64_t last_seq() const;
  // A read has reached the newest row (false while the first one, or a
  // long backlog, is still being read).
  bool caught_up() const;
  AttackWindow Window() const;
  std::vector<SourceCounts> TopSources(size_t limit) const;
  std::string LocationOf(const std::string& address) const;
  // The recording time of the newest row from each of the module's queues
  // (web events; login events; collection samples and findings); -1: none
  // read. How long ago a feed last delivered.
  std::array<int64_t, 3> newest_rows() const;

  // The latest events with a seq above `after`, oldest first, at most
  // `limit` (the newest of them). `*truncated`: rows above `after` are no
  // longer in the list.
  std::vector<FeedEvent> EventsAfter(int64_t after, size_t limit, bool* truncated) const;

 private:
  int64_t StartSeq();  // the seq to read after at the first Poll

  const Clock now_ms_;
  CEventReader reader_;
  ::sqlite3* db_ = nullptr;   // for the bisection; reader thread only
  bool started_ = false;      // reader thread only
  CEnglishRenderer english_;  // reader thread only

  mutable platform::Mutex mutex_;
  CAttackCounts counts_ GUARDED_BY(mutex_);
  std::deque<FeedEvent> latest_ GUARDED_BY(mutex_);
  int64_t last_seq_ GUARDED_BY(mutex_) = 0;
  int64_t dropped_below_ GUARDED_BY(mutex_) = 0;  // events up to this seq left the list
  bool caught_up_ GUARDED_BY(mutex_) = false;
  std::array<int64_t, 3> newest_ GUARDED_BY(mutex_){-1, -1, -1};

  platform::Mutex run_mutex_;
  platform::CondVar wake_;  // stopping
  bool stopping_ GUARDED_BY(run_mutex_) = false;
  std::thread thread_;  // the owner's (Start, Stop)
};

}  // namespace dashboard
}  // namespace host
