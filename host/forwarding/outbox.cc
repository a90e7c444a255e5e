#include "host/forwarding/outbox.h"

#include <sqlite3.h>

#include <utility>

#include "host/sqlite/sqlite_helpers.h"

namespace host {
namespace forwarding {

namespace {

using sqlite::Exec;
using sqlite::QueryInteger;
using sqlite::Quoted;

}  // namespace

int64_t RowsAfter(sqlite3* db, const std::vector<Table>& tables, int64_t seq) {
  int64_t total = 0;
  std::string error;
  for (Table table : tables) {
    int64_t n = 0;
    // One failed count gives -1 rather than a partial sum, which would pass for a small lag.
    if (!QueryInteger(db, "SELECT count(*) FROM " + Quoted(SchemaOf(table).name) + " WHERE seq > ?",
                      seq, &n, &error))
      return -1;
    total += n;
  }
  return total;
}

int64_t OldestRecordedAfter(sqlite3* db, const std::vector<Table>& tables, int64_t seq) {
  int64_t oldest = 0;
  std::string error;
  for (Table table : tables) {
    int64_t at = 0;
    // The row with the lowest seq is the earliest recorded (seq is recording order).
    if (!QueryInteger(db,
                      std::string("SELECT coalesce((SELECT ") + kRecordedAtColumn + " FROM " +
                          Quoted(SchemaOf(table).name) + " WHERE seq > ? ORDER BY seq LIMIT 1), 0)",
                      seq, &at, &error))
      return -1;
    if (at > 0 && (oldest == 0 || at < oldest)) oldest = at;
  }
  return oldest;
}

COutbox::~COutbox() { Close(); }

// May run twice or before Open: closing a null handle does nothing.
void COutbox::Close() {
  reader_.reset();
  sqlite3_close(db_);
  db_ = nullptr;
}

bool COutbox::Open(const std::string& path, const std::vector<Table>& tables, std::string* error) {
  Close();
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *error =
        "cannot open " + path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    Close();
    return false;
  }
  // The recorder's writer holds the write lock for one batch at a time.
  sqlite3_busy_timeout(db_, 5000);
  std::string why;
  // A commit of the acknowledged seq must neither sync the log (that would
  // write back everything the recorder's writer put there since the last
  // checkpoint, holding the write lock meanwhile) nor run a checkpoint of
  // its own on this thread (checkpoints are the recorder's checkpointer's).
  // A seq lost to a power cut only sends rows again, which the stream drops.
  if (!Exec(db_, "PRAGMA synchronous=NORMAL", &why) ||
      !Exec(db_, "PRAGMA wal_autocheckpoint=0", &why) || !CreateForwardState(db_, &why)) {
    *error = "cannot prepare " + path + " for forwarding: " + why;
    Close();
    return false;
  }
  reader_ = std::make_unique<CEventReader>();
  if (!reader_->Open(path, error)) {
    Close();
    return false;
  }
  tables_ = tables;
  forwarded_.assign(AllTables().size(), false);
  for (Table t : tables_) forwarded_[static_cast<size_t>(t)] = true;
  return true;
}

bool COutbox::LoadAcknowledged(int64_t* seq, std::string* error) {
  return AcknowledgedSeq(db_, seq, error);
}

// Stores `seq` without comparing it to the old one; the caller must not pass a lower one.
bool COutbox::SaveAcknowledged(int64_t seq, std::string* error) {
  return Exec(db_,
              std::string("UPDATE ") + kForwardStateTable +
                  " SET acked_seq = " + std::to_string(seq) + " WHERE id = 1",
              error);
}

bool COutbox::Read(int64_t after, int64_t limit, std::vector<RecordedRow>* rows, int64_t* covered,
                   std::string* error) {
  int64_t seen = 0;
  int64_t last = after;
  size_t filled = 0;
  const int64_t n = reader_->ReadAfter(
      after,
      [&](RecordedRow& row) {
        last = row.seq;
        if (forwarded_[static_cast<size_t>(row.table)]) {
          // The rows of the last read lend their storage to the next ones:
          // allocating and freeing every text was a fifth of the
          // forwarder's time.
          if (filled < rows->size())
            std::swap((*rows)[filled], row);
          else
            rows->push_back(std::move(row));
          ++filled;
        }
        return ++seen < limit;
      },
      error);
  rows->resize(n < 0 ? 0 : filled);
  if (n < 0) return false;
  *covered = last;
  return true;
}

// The qualifier is needed because the member hides the free function of the same name.
int64_t COutbox::RowsAfter(int64_t seq) { return forwarding::RowsAfter(db_, tables_, seq); }

int64_t COutbox::OldestRecordedAfter(int64_t seq) {
  return forwarding::OldestRecordedAfter(db_, tables_, seq);
}

}  // namespace forwarding
}  // namespace host
