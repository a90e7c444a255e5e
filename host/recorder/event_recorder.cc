#include "host/recorder/event_recorder.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host/recorder/forward_state.h"
#include "host/recorder/retention.h"
#include "host/recorder/wal_checkpointer.h"
#include "host/sqlite/sqlite_helpers.h"

namespace host {

namespace {

using sqlite::Exec;
using sqlite::Quoted;

// The packed form of a row's values: per value its kind (one byte), then for
// an integer its 8 bytes, for a text its length (8 bytes) and its bytes.
std::string PackValues(const std::vector<Value>& values) {
  size_t size = 0;
  for (const Value& v : values)
    size += 1 + (v.kind == Value::kNull ? 0 : 8) + (v.kind == Value::kText ? v.text.size() : 0);
  std::string packed;
  packed.reserve(size);
  for (const Value& v : values) {
    packed.push_back(static_cast<char>(v.kind));
    if (v.kind == Value::kInteger) {
      packed.append(reinterpret_cast<const char*>(&v.integer), sizeof v.integer);
    } else if (v.kind == Value::kText) {
      const uint64_t length = v.text.size();
      packed.append(reinterpret_cast<const char*>(&length), sizeof length);
      packed.append(v.text);
    }
  }
  return packed;
}

std::string CreateStatement(const TableSchema& schema) {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS " + Quoted(schema.name) + " (seq INTEGER PRIMARY KEY";
  for (size_t i = 0; i < schema.columns.size(); ++i)
    sql += ", " + Quoted(schema.columns[i]) + (schema.integer[i] ? " INTEGER" : " BLOB");
  return sql + ", " + std::string(kRecordedAtColumn) + " INTEGER)";
}

std::string InsertStatement(const TableSchema& schema) {
  std::string sql = "INSERT INTO " + Quoted(schema.name) + " (seq, " + kRecordedAtColumn;
  for (const char* column : schema.columns) sql += ", " + Quoted(column);
  sql += ") VALUES (?, ?";
  for (size_t i = 0; i < schema.columns.size(); ++i) sql += ", ?";
  return sql + ")";
}

// Whether `table` has `column` (PRAGMA table_info).
bool HasColumn(sqlite3* db, const char* table, const char* column) {
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = std::string("PRAGMA table_info(") + Quoted(table) + ")";
  bool found = false;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (!found && sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      found = name != nullptr && std::string(name) == column;
    }
  }
  sqlite3_finalize(stmt);
  return found;
}

// Creates the database file owner- and group-readable only, and takes other
// users' access away from an existing one (SQLite gives its -wal and -shm
// files the database file's mode).
bool RestrictFile(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (ok && (st.st_mode & 0137) != 0) ok = fchmod(fd, st.st_mode & 0640) == 0;
  if (!ok) *error = "cannot restrict the mode of " + path + ": " + std::strerror(errno);
  close(fd);
  return ok;
}

// Called by SQLite after each commit with the pages in the log: past 4 MiB
// (of 4 KiB pages) the checkpointer is asked to copy them back.
int OnWalCommit(void* checkpointer, sqlite3*, const char*, int pages) {
  if (pages >= 1024) static_cast<CWalCheckpointer*>(checkpointer)->Nudge();
  return SQLITE_OK;
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CEventRecorder::CEventRecorder() = default;
CEventRecorder::~CEventRecorder() { Close(); }

bool CEventRecorder::Open(const std::string& path, const RecorderOptions& options,
                          std::string* error) {
  if (db_ != nullptr) {
    *error = "recorder already open";
    return false;
  }
  if (!RestrictFile(path, error)) return false;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return false;
  }
  // A reader (agent-host events --follow) may hold the database for a moment.
  sqlite3_busy_timeout(db, 5000);
  std::string why;
  // Checkpoints are the checkpointer's (wal_checkpointer.h), never the
  // COMMIT's; the log file is cut back to 64 MiB after it was reset.
  bool ok = Exec(db, "PRAGMA journal_mode=WAL", &why) &&
            Exec(db, "PRAGMA synchronous=NORMAL", &why) &&
            Exec(db, "PRAGMA wal_autocheckpoint=0", &why) &&
            Exec(db, "PRAGMA journal_size_limit=67108864", &why);
  for (const TableSchema& schema : AllSchemas()) {
    ok = ok && Exec(db, CreateStatement(schema), &why);
    // A database of an older host has rows without a recording time; they
    // keep NULL there.
    if (ok && !HasColumn(db, schema.name, kRecordedAtColumn))
      ok = Exec(
          db,
          "ALTER TABLE " + Quoted(schema.name) + " ADD COLUMN " + kRecordedAtColumn + " INTEGER",
          &why);
  }

  int64_t highest = 0;
  std::vector<int64_t> stored;
  for (size_t t = 0; ok && t < AllSchemas().size(); ++t) {
    sqlite3_stmt* stmt = nullptr;
    std::string sql = "SELECT max(seq), count(*) FROM " + Quoted(AllSchemas()[t].name);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      why = sqlite3_errmsg(db);
      ok = false;
      break;
    }
    int64_t count = 0;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      if (sqlite3_column_type(stmt, 0) != SQLITE_NULL)
        highest = std::max<int64_t>(highest, sqlite3_column_int64(stmt, 0));
      count = sqlite3_column_int64(stmt, 1);
    }
    stored.push_back(count);
    sqlite3_finalize(stmt);
  }
  std::vector<sqlite3_stmt*> inserts;
  for (size_t t = 0; ok && t < AllSchemas().size(); ++t) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, InsertStatement(AllSchemas()[t]).c_str(), -1, &stmt, nullptr) !=
        SQLITE_OK) {
      // An existing table of another layout (missing columns) ends up here.
      why = sqlite3_errmsg(db);
      ok = false;
      break;
    }
    inserts.push_back(stmt);
  }
  auto retention = std::make_unique<CRetention>();
  ok = ok && retention->Prepare(db, options.retention, &why);
  auto checkpointer = std::make_unique<CWalCheckpointer>();
  if (ok && !checkpointer->Start(path, &why)) ok = false;
  if (!ok) {
    checkpointer.reset();
    retention.reset();
    for (sqlite3_stmt* stmt : inserts) sqlite3_finalize(stmt);
    sqlite3_close(db);
    *error = "cannot prepare " + path + ": " + why;
    return false;
  }

  // Replaces the automatic checkpoint (set to 0 above as well).
  sqlite3_wal_hook(db, OnWalCommit, checkpointer.get());
  db_ = db;
  inserts_ = std::move(inserts);
  options_ = options;
  if (options_.max_pending == 0) options_.max_pending = 1;
  retention_ = std::move(retention);
  checkpointer_ = std::move(checkpointer);
  stored_ = stored;
  {
    platform::MutexLock lock(&mutex_);
    next_seq_ = highest + 1;
    written_seq_ = highest;
    stats_ = RecorderStats();
    stats_.rows_written.assign(AllSchemas().size(), 0);
    recorded_.assign(AllSchemas().size(), 0);
    stats_.rows_stored = stored;
    stopping_ = false;
    open_ = true;
  }
  writer_ = std::thread(&CEventRecorder::WriterLoop, this);
  return true;
}

bool CEventRecorder::Record(Table table, std::vector<Value> values, int64_t* seq,
                            int64_t* recorded_ms) {
  if (values.size() != SchemaOf(table).columns.size()) return false;
  const int64_t now = NowUnixMs();
  // Packed before the lock; the texts are freed here, on the caller's thread.
  std::string packed = PackValues(values);
  values.clear();
  platform::MutexLock lock(&mutex_);
  if (!open_ || stopping_) return false;
  if (pending_.size() >= options_.max_pending) {
    ++stats_.waits;
    while (!stopping_ && pending_.size() >= options_.max_pending) room_.Wait(&mutex_);
    if (stopping_) return false;
  }
  if (seq != nullptr) *seq = next_seq_;
  if (recorded_ms != nullptr) *recorded_ms = now;
  // The writer waits only while nothing is pending, so only the row that
  // makes the list non-empty needs to wake it (a notify per row cost the
  // receiver threads more than the insert itself).
  const bool was_empty = pending_.empty();
  pending_.push_back(Row{table, next_seq_++, now, std::move(packed)});
  ++recorded_[static_cast<size_t>(table)];
  if (was_empty) wake_writer_.NotifyOne();
  return true;
}

bool CEventRecorder::StoreForwardedSeq(int64_t seq) {
  platform::MutexLock lock(&mutex_);
  if (!open_ || stopping_) return false;
  // The writer waits only while nothing is pending; with rows pending it
  // takes the seq along with them.
  if (forwarded_seq_ < 0 && pending_.empty()) wake_writer_.NotifyOne();
  forwarded_seq_ = std::max(forwarded_seq_, seq);
  return true;
}

int64_t CEventRecorder::RecordedRows(const std::vector<Table>& tables) const {
  platform::MutexLock lock(&mutex_);
  int64_t total = 0;
  for (Table table : tables)
    if (static_cast<size_t>(table) < recorded_.size())
      total += recorded_[static_cast<size_t>(table)];
  return total;
}

void CEventRecorder::Flush() {
  platform::MutexLock lock(&mutex_);
  const int64_t target = next_seq_ - 1;
  while (open_ && (written_seq_ < target || forwarded_seq_ >= 0 || storing_forwarded_))
    written_.Wait(&mutex_);
}

uint64_t CEventRecorder::dropped() const {
  platform::MutexLock lock(&mutex_);
  return stats_.dropped;
}

RecorderStats CEventRecorder::stats() const {
  RecorderStats stats;
  {
    platform::MutexLock lock(&mutex_);
    stats = stats_;
    stats.pending = pending_.size();
  }
  if (checkpointer_) stats.checkpoints = checkpointer_->checkpoints();
  return stats;
}

void CEventRecorder::Close() {
  {
    platform::MutexLock lock(&mutex_);
    if (!open_) return;
    stopping_ = true;
    wake_writer_.NotifyOne();
    room_.NotifyAll();
  }
  if (writer_.joinable()) writer_.join();
  // A last checkpoint; the log is then removed at close. The object stays
  // (stats() may read its count from another thread at any time).
  if (checkpointer_) checkpointer_->Stop();
  retention_.reset();
  for (sqlite3_stmt* stmt : inserts_) sqlite3_finalize(stmt);
  inserts_.clear();
  sqlite3_finalize(store_forwarded_);
  store_forwarded_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
  platform::MutexLock lock(&mutex_);
  open_ = false;
  written_.NotifyAll();
}

void CEventRecorder::WriterLoop() {
  std::vector<Row> batch;
  batch.reserve(options_.max_pending);
  auto next_retention = std::chrono::steady_clock::now();
  for (;;) {
    int64_t forwarded = -1;
    {
      platform::MutexLock lock(&mutex_);
      while (!stopping_ && pending_.empty() && forwarded_seq_ < 0) {
        if (!wake_writer_.WaitUntil(&mutex_, next_retention)) break;
      }
      if (pending_.empty() && forwarded_seq_ < 0 && stopping_) return;
      batch.assign(std::make_move_iterator(pending_.begin()),
                   std::make_move_iterator(pending_.end()));
      pending_.clear();
      forwarded = forwarded_seq_;
      forwarded_seq_ = -1;
      storing_forwarded_ = forwarded >= 0;
      room_.NotifyAll();
    }
    if (batch.empty() && forwarded >= 0) {
      // A seq that could not be stored is not tried again: the forwarder
      // hands over the next one, and stores its last one itself at its stop;
      // meanwhile a restart would only send a few rows twice.
      WriteBatch(&batch, forwarded);
      platform::MutexLock lock(&mutex_);
      storing_forwarded_ = false;
      written_.NotifyAll();
    } else if (!batch.empty()) {
      bool retry = false;
      bool ok = WriteBatch(&batch, forwarded, &retry);
      if (!ok && retry) ok = RetryBatch(&batch, forwarded);
      platform::MutexLock lock(&mutex_);
      if (ok) {
        for (const Row& row : batch) {
          ++stats_.rows_written[static_cast<size_t>(row.table)];
          ++stored_[static_cast<size_t>(row.table)];
        }
        ++stats_.batches;
        stats_.rows_stored = stored_;
      } else {
        stats_.dropped += batch.size();
      }
      written_seq_ = batch.back().seq;
      storing_forwarded_ = false;
      written_.NotifyAll();
    }
    batch.clear();
    // Retention once a second, or again at once while a step still finds a
    // full batch to remove; between two batches of rows either way.
    const auto now = std::chrono::steady_clock::now();
    if (retention_->enabled() && now >= next_retention) {
      const int64_t removed = RetentionStep();
      next_retention = removed >= CRetention::kBatchRows ? now : now + std::chrono::seconds(1);
    } else if (!retention_->enabled()) {
      next_retention = now + std::chrono::hours(1);
    }
  }
}

int64_t CEventRecorder::RetentionStep() {
  static bool reported = false;  // writer thread only
  std::string error;
  const int64_t removed = retention_->Step(NowUnixMs(), &stored_, &error);
  if (removed < 0 && !reported) {
    std::fprintf(stderr, "agent-host: cannot remove old rows: %s (further errors not shown)\n",
                 error.c_str());
    reported = true;
  }
  platform::MutexLock lock(&mutex_);
  if (removed > 0) stats_.rows_removed += static_cast<uint64_t>(removed);
  stats_.rows_stored = stored_;
  stats_.retention = retention_->state();
  return removed;
}

bool CEventRecorder::StoreForwardedInTransaction(int64_t seq, std::string* error) {
  if (store_forwarded_ == nullptr) {
    // The forwarder made the table when it started; a database that never
    // forwarded gets it here.
    if (!CreateForwardState(db_, error)) return false;
    const std::string sql = std::string("UPDATE ") + kForwardStateTable +
                            " SET acked_seq = max(acked_seq, ?) WHERE id = 1";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &store_forwarded_, nullptr) != SQLITE_OK) {
      *error = sqlite3_errmsg(db_);
      return false;
    }
  }
  sqlite3_reset(store_forwarded_);
  sqlite3_bind_int64(store_forwarded_, 1, seq);
  const bool ok = sqlite3_step(store_forwarded_) == SQLITE_DONE;
  if (!ok) *error = sqlite3_errmsg(db_);
  sqlite3_reset(store_forwarded_);
  return ok;
}

namespace {

using sqlite::Exec;
using sqlite::Quoted;

// Failures that pass once space, the disk or the lock comes back.
bool Passes(int code) {
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
      return true;
    default:
      return false;
  }
}

constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr int64_t kBlockedReportMs = 60 * 1000;

}  // namespace

bool CEventRecorder::RetryBatch(std::vector<Row>* batch, int64_t forwarded_seq) {
  const auto since = std::chrono::steady_clock::now();
  auto next_report = since;
  std::string why = sqlite3_errmsg(db_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    size_t waiting;
    {
      platform::MutexLock lock(&mutex_);
      stats_.write_blocked = true;
      waiting = pending_.size();
    }
    if (now >= next_report) {
      std::fprintf(stderr,
                   "agent-host: the database cannot take rows (%s) for %lld s; recording waits, "
                   "%zu rows held and the queues keep the records\n",
                   why.c_str(),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::seconds>(now - since).count()),
                   batch->size() + waiting);
      next_report = now + std::chrono::milliseconds(kBlockedReportMs);
    }
    bool stopping;
    {
      platform::MutexLock lock(&mutex_);
      const auto deadline = std::chrono::steady_clock::now() + kRetryInterval;
      while (!stopping_) {
        if (!wake_writer_.WaitUntil(&mutex_, deadline)) break;
      }
      stopping = stopping_;
      ++stats_.write_retries;
    }
    bool retry = false;
    const bool ok = WriteBatch(batch, forwarded_seq, &retry);
    if (ok || !retry || stopping) {
      platform::MutexLock lock(&mutex_);
      stats_.write_blocked = false;
      if (ok)
        std::fprintf(stderr, "agent-host: the database takes rows again after %lld s\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::steady_clock::now() - since)
                                                .count()));
      return ok;
    }
    why = sqlite3_errmsg(db_);
  }
}

bool CEventRecorder::WriteBatch(std::vector<Row>* batch, int64_t forwarded_seq, bool* retry) {
  static bool reported = false;  // writer thread only
  std::string error;
  int code = SQLITE_OK;
  bool ok = Exec(db_, "BEGIN IMMEDIATE", &error);
  for (size_t r = 0; ok && r < batch->size(); ++r) {
    const Row& row = (*batch)[r];
    sqlite3_stmt* stmt = inserts_[static_cast<size_t>(row.table)];
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    sqlite3_bind_int64(stmt, 1, row.seq);
    sqlite3_bind_int64(stmt, 2, row.recorded_ms);
    const char* at = row.values.data();
    const char* const end = at + row.values.size();
    for (int index = 3; at < end; ++index) {
      const auto kind = static_cast<Value::Kind>(*at++);
      if (kind == Value::kInteger) {
        int64_t integer;
        std::memcpy(&integer, at, sizeof integer);
        at += sizeof integer;
        sqlite3_bind_int64(stmt, index, integer);
      } else if (kind == Value::kText) {
        uint64_t length;
        std::memcpy(&length, at, sizeof length);
        at += sizeof length;
        // A zero-length blob, not NULL: an empty text was received.
        sqlite3_bind_blob64(stmt, index, length == 0 ? "" : at, length, SQLITE_STATIC);
        at += length;
      } else {
        sqlite3_bind_null(stmt, index);
      }
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      code = sqlite3_extended_errcode(db_);
      ok = false;
    }
    sqlite3_reset(stmt);
  }
  // The rows are committed even when the position cannot be stored with
  // them (it is only a resend saved).
  static bool position_reported = false;  // writer thread only
  std::string why;
  if (ok && forwarded_seq >= 0 && !StoreForwardedInTransaction(forwarded_seq, &why) &&
      !position_reported) {
    std::fprintf(stderr,
                 "agent-host: cannot store the forwarding position: %s (further errors not "
                 "shown)\n",
                 why.c_str());
    position_reported = true;
  }
  if (ok) ok = Exec(db_, "COMMIT", &error);
  if (!ok) {
    if (code == SQLITE_OK) code = sqlite3_extended_errcode(db_);
    Exec(db_, "ROLLBACK", nullptr);
    if (retry != nullptr && Passes(code)) {
      *retry = true;
      return false;
    }
    if (!reported && !batch->empty()) {
      std::fprintf(stderr, "agent-host: cannot record %zu rows: %s (further errors not shown)\n",
                   batch->size(), error.c_str());
      reported = true;
    }
  }
  return ok;
}

}  // namespace host
