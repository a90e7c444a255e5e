/*
 * Follows the recorder's tables by seq and turns the rows into attack counts and a short list of
 * events, which the getters copy out for other threads. Open must succeed before the first Poll,
 * which lets StartSeq choose where to begin; later calls go on after last_seq_. Rows are
 * classified and rendered without mutex_, then published in chunks that move counts, list and
 * last_seq_ together. A second mutex, run_mutex_, serves only to stop the thread of Start.
 */
#include "host/dashboard/dashboard_feed.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "host/format/terminal_text.h"

namespace host {
namespace dashboard {

namespace {

constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;
constexpr size_t kChunk = 4096;        // rows counted per hold of the mutex
constexpr int64_t kPollRows = 200000;  // rows read per Poll after the first
// Bytes of a sentence kept in the list: a hostile request's URL may be
// long, and 500 of them stay in memory.
constexpr size_t kSentenceBytes = 2000;

std::string ColumnText(const RecordedRow& row, const char* name) {
  const TableSchema& schema = SchemaOf(row.table);
  for (size_t i = 0; i < schema.columns.size() && i < row.values.size(); ++i)
    if (std::string(schema.columns[i]) == name)
      return row.values[i].kind == Value::kText ? DisplayText(row.values[i].text) : std::string();
  return std::string();
}

// Cuts `text` to kSentenceBytes, not inside a UTF-8 character, and marks
// the cut.
void Clip(std::string* text) {
  if (text->size() <= kSentenceBytes) return;
  // The byte at `cut` is the first one dropped; while it continues a character, the cut moves back
  // to that character's lead byte. With a three-byte character at 1999 to 2001, `cut` ends at 1999
  // and the whole character goes.
  size_t cut = kSentenceBytes;
  while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
  text->resize(cut);
  *text += "...";
}

// Steps `stmt` once; false when no row.
bool StepRow(sqlite3_stmt* stmt) { return sqlite3_step(stmt) == SQLITE_ROW; }

struct Counted {
  bool attack = false;
  Attack what;
  int64_t ms = 0;
  bool shown = false;
  FeedEvent event;
};

}  // namespace

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

CDashboardFeed::CDashboardFeed(Clock now_ms) : now_ms_(std::move(now_ms)) {}

CDashboardFeed::~CDashboardFeed() {
  // The thread must have ended before db_ is closed, as a Poll may still be using it.
  Stop();
  sqlite3_close(db_);
}

bool CDashboardFeed::Open(const std::string& path, std::string* error) {
  if (!reader_.Open(path, error)) return false;
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, 1000);
  return true;
}

// Finds the seq just below the earliest recent row of any table, because ReadAfter takes the rows
// above it. When no table has a recent row, the highest seq is the start, so no old row is read.
// The bisection needs recording times that do not fall as seq grows.
int64_t CDashboardFeed::StartSeq() {
  const int64_t since = now_ms_() - kDayMs;
  int64_t highest = 0;
  int64_t start = INT64_MAX;
  for (Table table : AllTables()) {
    const std::string name = std::string("\"") + SchemaOf(table).name + "\"";
    sqlite3_stmt* range = nullptr;
    sqlite3_stmt* first = nullptr;
    if (sqlite3_prepare_v2(db_, ("SELECT min(seq), max(seq) FROM " + name).c_str(), -1, &range,
                           nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           ("SELECT seq, " + std::string(kRecordedAtColumn) + " FROM " + name +
                            " WHERE seq >= ?1 AND seq <= ?2 ORDER BY seq LIMIT 1")
                               .c_str(),
                           -1, &first, nullptr) != SQLITE_OK) {
      sqlite3_finalize(range);
      sqlite3_finalize(first);
      continue;  // a table this database lacks (or one without recorded_at)
    }
    // On an empty table min and max still give one row, of NULLs; the type check skips it.
    if (StepRow(range) && sqlite3_column_type(range, 0) == SQLITE_INTEGER) {
      int64_t lo = sqlite3_column_int64(range, 0);
      int64_t hi = sqlite3_column_int64(range, 1);
      highest = std::max(highest, hi);
      // The first row recorded at `since` or later; rows without a time
      // are older than any with one.
      int64_t best = INT64_MAX;
      while (lo <= hi) {
        // Seqs have gaps within a table, so a probe takes the next row at or above `mid`. With
        // rows 10, 20 and 30, recent from 20: mid 20 hits 20 (hi 19), mid 14 and mid 11 find none
        // (hi 13, then 10), mid 10 hits an old row (lo 11), and `best` stays 20.
        const int64_t mid = lo + (hi - lo) / 2;
        // SQLite refuses to bind to a statement that was stepped and not reset.
        sqlite3_reset(first);
        sqlite3_bind_int64(first, 1, mid);
        sqlite3_bind_int64(first, 2, hi);
        if (!StepRow(first)) {
          hi = mid - 1;
          continue;
        }
        const int64_t seq = sqlite3_column_int64(first, 0);
        const bool recent = sqlite3_column_type(first, 1) == SQLITE_INTEGER &&
                            sqlite3_column_int64(first, 1) >= since;
        if (recent) {
          best = seq;
          hi = mid - 1;
        } else {
          lo = seq + 1;
        }
      }
      if (best != INT64_MAX) start = std::min(start, best - 1);
    }
    sqlite3_finalize(range);
    sqlite3_finalize(first);
  }
  if (start == INT64_MAX) start = highest;
  return std::max(start, highest - kBackfillRows);
}

bool CDashboardFeed::Poll(std::string* error) {
  int64_t after;
  int64_t budget = kPollRows;
  // The start is chosen once, even if this read then fails: the next call goes on from last_seq_
  // with the smaller budget. Setting dropped_below_ makes EventsAfter report rows older than the
  // start as truncated.
  if (!started_) {
    after = StartSeq();
    budget = kBackfillRows;
    started_ = true;
    platform::MutexLock lock(&mutex_);
    last_seq_ = std::max(last_seq_, after);
    dropped_below_ = last_seq_;
  } else {
    platform::MutexLock lock(&mutex_);
    after = last_seq_;
  }
  std::vector<Counted> batch;
  batch.reserve(kChunk);
  int64_t highest = after;
  std::array<int64_t, 3> newest{-1, -1, -1};
  auto apply = [this, &batch, &highest, &newest] {
    platform::MutexLock lock(&mutex_);
    for (size_t i = 0; i < newest.size(); ++i) newest_[i] = std::max(newest_[i], newest[i]);
    for (Counted& c : batch) {
      if (c.attack) counts_.Add(c.what, c.ms);
      if (c.shown) {
        latest_.push_back(std::move(c.event));
        if (latest_.size() > kLatest) {
          dropped_below_ = latest_.front().seq;
          latest_.pop_front();
        }
      }
    }
    last_seq_ = std::max(last_seq_, highest);
    batch.clear();
  };
  int64_t read = 0;
  const int64_t n = reader_.ReadAfter(
      after,
      [&](RecordedRow& row) {
        highest = row.seq;
        Counted c;
        const int64_t ms = row.recorded_ms ? *row.recorded_ms : -1;
        const int queue = row.table == Table::kWebEvents     ? 0
                          : row.table == Table::kLoginEvents ? 1
                          : row.table == Table::kUrlSamples  ? 2
                                                             : -1;
        if (queue >= 0) newest[static_cast<size_t>(queue)] = std::max(newest[queue], ms);
        // A row without a time cannot be placed in the 24 hours, so it is not counted, though it
        // may be listed.
        if (ms >= 0 && ClassifyRow(row, &c.what)) {
          c.attack = true;
          c.ms = ms;
          // Findings get no slot from their table above; they share slot 2 with the URL samples.
          if (c.what.kind == AttackKind::kCollection) newest[2] = std::max(newest[2], ms);
        }
        std::string english = english_.Sentence(row);
        const bool collection = c.attack && c.what.kind == AttackKind::kCollection;
        if (!english.empty() || collection) {
          FeedEvent& e = c.event;
          c.shown = true;
          e.seq = row.seq;
          e.recorded_ms = ms;
          e.table = SchemaOf(row.table).name;
          e.address = collection
                          ? c.what.address
                          : ColumnText(row, row.table == Table::kUrlSamples ? "address" : "ip");
          e.module = ColumnText(row, "message");
          if (collection) {
            english = CollectionSentence(row);
            // The finding itself, as the module sent it.
            e.module = ColumnText(row, "text");
          }
          e.english = std::move(english);
          Clip(&e.english);
          Clip(&e.module);
          e.kind = c.attack                           ? AttackKindKey(c.what.kind)
                   : row.table == Table::kIpControls  ? "block_request"
                   : row.table == Table::kLoginEvents ? "login"
                                                      : "sample";
          if (row.table == Table::kIpControls) e.address.clear();
        }
        if (c.attack || c.shown) batch.push_back(std::move(c));
        if (batch.size() >= kChunk) apply();
        return ++read < budget;
      },
      error);
  // Needed even for an empty batch: rows neither counted nor listed still raised `highest`, and
  // unless last_seq_ moves past them the next call would read them again. After a read error it
  // keeps the rows already handled, so they are not counted twice.
  apply();
  platform::MutexLock lock(&mutex_);
  // Stopping at the budget means more rows may wait; exactly `budget` rows also read as not caught
  // up until the next call.
  caught_up_ = n >= 0 && read < budget;
  return n >= 0;
}

void CDashboardFeed::Start(int64_t interval_ms, std::function<void(const std::string&)> report) {
  // Assigning to a std::thread that is still joinable would terminate the process, so an earlier
  // thread is joined first; only then may stopping_ be cleared.
  Stop();
  {
    platform::MutexLock lock(&run_mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this, interval_ms, report = std::move(report)] {
    bool failing = false;
    platform::MutexLock lock(&run_mutex_);
    while (!stopping_) {
      {
        // Released during the read so that Stop can set stopping_ meanwhile; Stop still waits for
        // that Poll to end. `report` runs on the thread Stop joins, so it must not call Stop.
        platform::MutexUnlock unlocked(&run_mutex_);
        std::string error;
        const bool ok = Poll(&error);
        if (!ok && !failing && report) report(error);
        failing = !ok;
      }
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms);
      while (!stopping_) {
        if (!wake_.WaitUntil(&run_mutex_, deadline)) break;
      }
    }
  });
}

void CDashboardFeed::Stop() {
  {
    platform::MutexLock lock(&run_mutex_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

int64_t CDashboardFeed::last_seq() const {
  platform::MutexLock lock(&mutex_);
  return last_seq_;
}

std::array<int64_t, 3> CDashboardFeed::newest_rows() const {
  platform::MutexLock lock(&mutex_);
  return newest_;
}

bool CDashboardFeed::caught_up() const {
  platform::MutexLock lock(&mutex_);
  return caught_up_;
}

AttackWindow CDashboardFeed::Window() const {
  platform::MutexLock lock(&mutex_);
  return counts_.Window(now_ms_());
}

std::vector<SourceCounts> CDashboardFeed::TopSources(size_t limit) const {
  platform::MutexLock lock(&mutex_);
  return counts_.TopSources(now_ms_(), limit);
}

std::string CDashboardFeed::LocationOf(const std::string& address) const {
  platform::MutexLock lock(&mutex_);
  return counts_.LocationOf(address);
}

std::vector<FeedEvent> CDashboardFeed::EventsAfter(int64_t after, size_t limit,
                                                   bool* truncated) const {
  platform::MutexLock lock(&mutex_);
  *truncated = after < dropped_below_;
  auto from = std::upper_bound(latest_.begin(), latest_.end(), after,
                               [](int64_t seq, const FeedEvent& e) { return seq < e.seq; });
  const size_t count = static_cast<size_t>(latest_.end() - from);
  // With 250 matches and a limit of 200, the 50 oldest are skipped. The search above relies on
  // latest_ being in rising seq order.
  if (count > limit) {
    from += static_cast<std::ptrdiff_t>(count - limit);
    *truncated = true;
  }
  return std::vector<FeedEvent>(from, latest_.end());
}

}  // namespace dashboard
}  // namespace host
