/*
 * Keeps the record of blocks in an SQLite table over two connections to the same file. Changes go
 * through db_ under mutex_, inside immediate transactions or as one UPDATE; reads go through the
 * read-only reader_ under read_mutex_, so a read need not wait for a running write and sees the
 * last committed state. Open must succeed before the other calls, which otherwise fail with an
 * error text. The reads build their conditions and share Query, which turns rows back into ranges.
 */
#include "host/enforcement/block_store.h"

#include <sqlite3.h>

#include "host/sqlite/sqlite_helpers.h"

namespace host {
namespace enforcement {

namespace {

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS blocks (id INTEGER PRIMARY KEY, family INTEGER NOT NULL,"
    " addr_begin TEXT NOT NULL, addr_end TEXT NOT NULL, key_begin BLOB NOT NULL,"
    " key_end BLOB NOT NULL, since INTEGER NOT NULL, until INTEGER NOT NULL,"
    " duration INTEGER NOT NULL, source_seq INTEGER, state TEXT NOT NULL, reason TEXT,"
    " remark TEXT, changed INTEGER);"
    "CREATE INDEX IF NOT EXISTS blocks_by_state ON blocks (state, family, key_begin);"
    "CREATE INDEX IF NOT EXISTS blocks_by_address ON blocks (family, key_begin, key_end, since);";

// Query reads these columns by position, 0 to 9, so a change of order here must be made there too.
constexpr char kColumns[] =
    "SELECT id, addr_begin, addr_end, since, until, duration, source_seq, state, reason, remark "
    "FROM blocks ";

using sqlite::Exec;

// NULL becomes an empty string. The length comes from SQLite, not from a terminator, so text with
// a zero byte inside comes back whole.
std::string ColumnText(sqlite3_stmt* stmt, int i) {
  const unsigned char* text = sqlite3_column_text(stmt, i);
  return text != nullptr
             ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, i))
             : std::string();
}

// Statement with a finalizer, so every early return releases it.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  // Finalizing a null statement does nothing, so this also holds when Prepare failed. In the
  // methods below the lock is declared first and so released last: the statement is gone before
  // another thread can close the connection.
  ~Statement() { sqlite3_finalize(stmt); }
};

// Prepares `sql` into `*statement`; false with SQLite's message otherwise.
bool Prepare(sqlite3* db, const char* sql, Statement* statement, std::string* error) {
  if (sqlite3_prepare_v2(db, sql, -1, &statement->stmt, nullptr) == SQLITE_OK) return true;
  *error = sqlite3_errmsg(db);
  return false;
}

}  // namespace

CBlockStore::~CBlockStore() { Close(); }

// Both members are set only at the very end, so a failed Open leaves the store closed and can be
// repeated. Without `create` a missing file is an error.
bool CBlockStore::Open(const std::string& path, bool create, std::string* error) {
  // Open and Close are the two that take both mutexes, in this order; a reversed order elsewhere
  // could deadlock with them.
  platform::MutexLock lock(&mutex_);
  platform::MutexLock read_lock(&read_mutex_);
  if (db_ != nullptr) {
    *error = "block store already open";
    return false;
  }
  sqlite3* db = nullptr;
  sqlite3* reader = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    // SQLite usually hands out a connection even when opening fails. It must be closed, but only
    // after its message was read; closing null does nothing.
    sqlite3_close(db);
    return false;
  }
  // The recorder and the commands share the database: wait for them.
  sqlite3_busy_timeout(db, 5000);
  std::string why;
  // WAL lets the reader work while a write transaction is open. With synchronous=NORMAL a power
  // cut can lose the last commits but does not damage the file.
  if (!Exec(db, "PRAGMA journal_mode=WAL", &why) || !Exec(db, "PRAGMA synchronous=NORMAL", &why) ||
      !Exec(db, kSchema, &why)) {
    sqlite3_close(db);
    *error = "cannot prepare the blocks table in " + path + ": " + why;
    return false;
  }
  // Opened after the schema was made: a read-only connection can create neither the file nor the
  // table.
  if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path +
             " for reading: " + (reader != nullptr ? sqlite3_errmsg(reader) : "out of memory");
    sqlite3_close(reader);
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(reader, 5000);
  db_ = db;
  reader_ = reader;
  return true;
}

void CBlockStore::Close() {
  platform::MutexLock lock(&mutex_);
  platform::MutexLock read_lock(&read_mutex_);
  // The reader goes first, so that of the two the writing connection closes last; a read-only one
  // could not fold the WAL back into the database. Null pointers are fine here, so Close may be
  // repeated.
  sqlite3_close(reader_);
  reader_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
}

// All rows are stored or none. Each row gets its new id; after a false return, ids already filled
// in belong to rows that were rolled back and must not be used.
bool CBlockStore::Insert(std::vector<BlockRow>* rows, std::string* error) {
  platform::MutexLock lock(&mutex_);
  if (db_ == nullptr) {
    *error = "block store not open";
    return false;
  }
  Statement insert;
  if (!Prepare(db_,
               "INSERT INTO blocks (family, addr_begin, addr_end, key_begin, key_end,"
               " since, until, duration, source_seq, state, reason, remark, changed)"
               " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
               &insert, error))
    return false;
  Statement supersede;
  if (!Prepare(db_,
               "UPDATE blocks SET state = 'removed', reason = 'renewed by a later block',"
               " changed = ? WHERE state = 'active' AND family = ? AND key_begin = ?"
               " AND key_end = ? AND id < ?",
               &supersede, error))
    return false;
  // IMMEDIATE takes the write lock here, where the busy timeout can wait for another process,
  // instead of at the first write. The statements are prepared before it, so their failure needs
  // no rollback.
  if (!Exec(db_, "BEGIN IMMEDIATE", error)) return false;
  for (BlockRow& row : *rows) {
    sqlite3_stmt* s = insert.stmt;
    // A statement must be reset before it can be bound and run again. The old bindings survive a
    // reset, so every parameter is bound anew for each row.
    sqlite3_reset(s);
    const std::string begin = row.range.begin.ToText(), end = row.range.end.ToText();
    const std::string kb = row.range.begin.Key(), ke = row.range.end.Key();
    sqlite3_bind_int(s, 1, row.range.begin.family);
    sqlite3_bind_text(s, 2, begin.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, end.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 4, kb.data(), static_cast<int>(kb.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 5, ke.data(), static_cast<int>(ke.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 6, row.since);
    sqlite3_bind_int64(s, 7, row.until);
    sqlite3_bind_int64(s, 8, row.duration);
    if (row.source_seq != 0) {
      sqlite3_bind_int64(s, 9, row.source_seq);
    } else {
      // No source is stored as NULL; Query reads NULL as the integer 0, so the value comes back
      // unchanged.
      sqlite3_bind_null(s, 9);
    }
    sqlite3_bind_text(s, 10, row.state.c_str(), -1, SQLITE_TRANSIENT);
    // The remark is bound with its length, so a zero byte inside does not cut it short.
    sqlite3_bind_text(s, 11, row.reason.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 12, row.remark.c_str(), static_cast<int>(row.remark.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 13, row.since);
    if (sqlite3_step(s) != SQLITE_DONE) {
      *error = sqlite3_errmsg(db_);
      Exec(db_, "ROLLBACK", nullptr);
      return false;
    }
    row.id = sqlite3_last_insert_rowid(db_);
    // Only an active row replaces earlier ones; a refused or failed request for the same range
    // must not end a block that is running.
    if (row.state != "active") continue;
    sqlite3_reset(supersede.stmt);
    sqlite3_bind_int64(supersede.stmt, 1, row.since);
    sqlite3_bind_int(supersede.stmt, 2, row.range.begin.family);
    sqlite3_bind_blob(supersede.stmt, 3, kb.data(), static_cast<int>(kb.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(supersede.stmt, 4, ke.data(), static_cast<int>(ke.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(supersede.stmt, 5, row.id);
    if (sqlite3_step(supersede.stmt) != SQLITE_DONE) {
      *error = sqlite3_errmsg(db_);
      Exec(db_, "ROLLBACK", nullptr);
      return false;
    }
  }
  // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail, so it is
  // rolled back. The rollback gets no error string, which keeps the text of the COMMIT.
  return Exec(db_, "COMMIT", error) || (Exec(db_, "ROLLBACK", nullptr), false);
}

bool CBlockStore::SetState(const std::vector<int64_t>& ids, const std::string& state,
                           const std::string& reason, int64_t now, std::string* error) {
  return SetStateAndThen(
      ids, state, reason, now, [] { return true; }, error);
}

// While `body` runs, no other connection, in this process or another, can change the record. It
// may read through Active and the like, which use the other mutex and connection, but must not
// call a writing method: mutex_ is held and a transaction is already open.
bool CBlockStore::WithWriteLock(const std::function<void()>& body, std::string* error) {
  platform::MutexLock lock(&mutex_);
  if (db_ == nullptr) {
    *error = "block store not open";
    return false;
  }
  if (!Exec(db_, "BEGIN IMMEDIATE", error)) return false;
  body();
  return Exec(db_, "COMMIT", error) || (Exec(db_, "ROLLBACK", nullptr), false);
}

// Ties a change of the rows to an outside action: the rows are updated first, then `then` runs
// under the write lock, and its answer decides between commit and rollback. An update that fails
// therefore means `then` was never called. With no ids `then` still runs, and an unknown id
// changes nothing without being an error.
bool CBlockStore::SetStateAndThen(const std::vector<int64_t>& ids, const std::string& state,
                                  const std::string& reason, int64_t now,
                                  const std::function<bool()>& then, std::string* error) {
  platform::MutexLock lock(&mutex_);
  if (db_ == nullptr) {
    *error = "block store not open";
    return false;
  }
  Statement update;
  if (!Prepare(db_, "UPDATE blocks SET state = ?, reason = ?, changed = ? WHERE id = ?", &update,
               error))
    return false;
  if (!Exec(db_, "BEGIN IMMEDIATE", error)) return false;
  for (int64_t id : ids) {
    sqlite3_reset(update.stmt);
    sqlite3_bind_text(update.stmt, 1, state.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(update.stmt, 2, reason.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(update.stmt, 3, now);
    sqlite3_bind_int64(update.stmt, 4, id);
    if (sqlite3_step(update.stmt) != SQLITE_DONE) {
      *error = sqlite3_errmsg(db_);
      Exec(db_, "ROLLBACK", nullptr);
      return false;
    }
  }
  if (!then()) {
    Exec(db_, "ROLLBACK", nullptr);
    // A text that `then` left in the caller's error string is more exact and is kept.
    if (error->empty()) *error = "not changed";
    return false;
  }
  return Exec(db_, "COMMIT", error) || (Exec(db_, "ROLLBACK", nullptr), false);
}

// The limit is the exact counterpart of Active's `until > now`: a block until 1000 is still active
// at 999 and due at 1000. `changed` gets the end of the block, not the time of this call, so a
// late sweep does not shift it. One UPDATE is atomic by itself and needs no BEGIN.
int64_t CBlockStore::ExpireDue(int64_t now, std::string* error) {
  platform::MutexLock lock(&mutex_);
  if (db_ == nullptr) {
    *error = "block store not open";
    return -1;
  }
  Statement update;
  if (!Prepare(db_,
               "UPDATE blocks SET state = 'expired', changed = until"
               " WHERE state = 'active' AND until <= ?",
               &update, error))
    return -1;
  sqlite3_bind_int64(update.stmt, 1, now);
  if (sqlite3_step(update.stmt) != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    return -1;
  }
  return sqlite3_changes(db_);
}

// The callers hold read_mutex_. `where` is fixed text with one ? per entry of `params`, in order;
// values are bound, never pasted in. On false, `rows` may hold the part read before the error.
bool CBlockStore::Query(const std::string& where, const std::vector<Param>& params,
                        std::vector<BlockRow>* rows, std::string* error,
                        std::vector<int64_t>* unreadable) {
  rows->clear();
  if (reader_ == nullptr) {
    *error = "block store not open";
    return false;
  }
  Statement select;
  const std::string sql = kColumns + where;
  if (!Prepare(reader_, sql.c_str(), &select, error)) return false;
  for (size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    if (params[i].blob) {
      sqlite3_bind_blob(select.stmt, index, params[i].bytes.data(),
                        static_cast<int>(params[i].bytes.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(select.stmt, index, params[i].number);
    }
  }
  int rc;
  while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
    BlockRow row;
    std::string why;
    row.id = sqlite3_column_int64(select.stmt, 0);
    // A row whose addresses no longer parse (edited by hand) is skipped
    // rather than shown or applied as something else.
    if (!ParseRange(ColumnText(select.stmt, 1) + "-" + ColumnText(select.stmt, 2), &row.range,
                    &why)) {
      // The caller can learn which rows were left out; without the list they are skipped silently.
      if (unreadable != nullptr) unreadable->push_back(row.id);
      continue;
    }
    row.since = sqlite3_column_int64(select.stmt, 3);
    row.until = sqlite3_column_int64(select.stmt, 4);
    row.duration = sqlite3_column_int64(select.stmt, 5);
    row.source_seq = sqlite3_column_int64(select.stmt, 6);
    row.state = ColumnText(select.stmt, 7);
    row.reason = ColumnText(select.stmt, 8);
    row.remark = ColumnText(select.stmt, 9);
    rows->push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    *error = sqlite3_errmsg(reader_);
    return false;
  }
  return true;
}

bool CBlockStore::ActiveOverlapping(const IpRange& range, int64_t now, std::vector<BlockRow>* rows,
                                    std::string* error) {
  platform::MutexLock lock(&read_mutex_);
  // Active blocks do not overlap (but for renewals of the same range), so
  // those that overlap `range` begin inside it, or are the last few that
  // begin before it: two short index scans instead of one over every block
  // that begins below its end.
  if (!Query(
          "WHERE state = 'active' AND family = ? AND key_begin >= ? AND key_begin <= ?"
          " AND until > ? ORDER BY id",
          {Number(range.begin.family), Blob(range.begin.Key()), Blob(range.end.Key()), Number(now)},
          rows, error))
    return false;
  std::vector<BlockRow> before;
  if (!Query("WHERE state = 'active' AND family = ? AND key_begin < ? AND until > ?"
             " ORDER BY key_begin DESC LIMIT 16",
             {Number(range.begin.family), Blob(range.begin.Key()), Number(now)}, &before, error))
    return false;
  for (const BlockRow& row : before)
    if (row.range.Overlaps(range)) rows->push_back(row);
  return true;
}

bool CBlockStore::Active(int64_t now, std::vector<BlockRow>* rows, std::string* error,
                         std::vector<int64_t>* unreadable) {
  platform::MutexLock lock(&read_mutex_);
  return Query("WHERE state = 'active' AND until > ? ORDER BY id", {Number(now)}, rows, error,
               unreadable);
}

// Gives the duration of the newest block of exactly this range begun at or after `since_from`, or
// 0 when there is none. With blocks of 3600 s begun at 1000 and 7200 s begun at 5000, a start of
// 4000 gives 7200 and a start of 6000 gives 0. Failed, refused and allowlisted rows do not count.
bool CBlockStore::LastDuration(const IpRange& range, int64_t since_from, int64_t* duration,
                               std::string* error) {
  platform::MutexLock lock(&read_mutex_);
  std::vector<BlockRow> rows;
  if (!Query("WHERE family = ? AND key_begin = ? AND key_end = ? AND since >= ?"
             " AND state IN ('active', 'expired', 'removed') ORDER BY since DESC, id DESC LIMIT 1",
             {Number(range.begin.family), Blob(range.begin.Key()), Blob(range.end.Key()),
              Number(since_from)},
             &rows, error))
    return false;
  *duration = rows.empty() ? 0 : rows[0].duration;
  return true;
}

bool CBlockStore::List(bool all, int64_t now, std::vector<BlockRow>* rows, std::string* error) {
  platform::MutexLock lock(&read_mutex_);
  // `all` gives rows in every state. Otherwise a row whose time is over is left out even while
  // ExpireDue has not marked it yet.
  if (all) return Query("ORDER BY id", {}, rows, error);
  return Query("WHERE state = 'active' AND until > ? ORDER BY id", {Number(now)}, rows, error);
}

}  // namespace enforcement
}  // namespace host
