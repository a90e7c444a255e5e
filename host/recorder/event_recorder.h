// The agent host's recorder: one SQLite database into which the framework
// objects write every call they receive, one row per call.
//
// Every row carries `seq INTEGER PRIMARY KEY`, drawn from one counter shared
// by all tables, so the order of calls across objects reads back with
// ORDER BY seq. Texts are stored as BLOBs of exactly the bytes received
// (GBK or UTF-8 as they came); integers as INTEGER; an absent text (a null
// run-log location) as NULL. Every row also carries `recorded_at`, the time
// it was handed to Record in milliseconds since the Unix epoch (UTC); rows of
// a database written before that column existed hold NULL there.
//
// Thread safety: Record may be called from any number of threads at once
// (the three receiver threads and the RPC server do). Rows are numbered under
// one mutex in the order the calls arrive and handed to one writer thread,
// which inserts whatever has piled up in one transaction, so recording never
// holds a caller for the time of a disk write.
//
// Durability: at most `max_pending` rows wait for the writer. A caller that
// finds the list full waits until the writer takes it (its records then wait
// in their queue, where a crash of the host does not lose them), so a SIGKILL
// of the host loses at most the rows of the list and of the transaction
// being written, never a backlog. Commits survive a crash of the process
// (WAL, synchronous=NORMAL); a power loss may cost the last commits.
// Checkpoints run on a thread of their own (wal_checkpointer.h); retention
// (retention.h) on the writer thread between batches.
//
// A database that cannot take rows (disk or quota full, an I/O error, a
// lock held too long) loses none: the writer keeps its batch and tries it
// again every second, the list fills, and Record waits, so the receivers
// stop taking records and the queues hold them (their writers see a full
// queue). While it lasts a line goes to standard error once a minute and
// stats().write_blocked is set; the rows, and the forwarder's seq with
// them, are written once space returns. Only at Close are rows that still
// cannot be written dropped (counted, reported). Other failures (a row the
// database refuses) drop that batch, as before.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/recorder/event_row.h"
#include "host/recorder/retention.h"
#include "platform/cond_var.h"
#include "platform/mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace host {

class CWalCheckpointer;

struct RecorderOptions {
  size_t max_pending = 1024;  // rows that may wait for the writer
  RetentionPolicy retention;
};

// What the recorder has done since Open; any thread.
struct RecorderStats {
  std::vector<uint64_t> rows_written;  // per table, AllTables order
  std::vector<int64_t> rows_stored;    // per table: rows in the database now
  uint64_t rows_removed = 0;           // by retention
  uint64_t dropped = 0;                // rows that could not be written
  uint64_t batches = 0;                // transactions committed
  uint64_t waits = 0;                  // Record calls that found the list full
  size_t pending = 0;                  // rows waiting for the writer now
  uint64_t checkpoints = 0;
  bool write_blocked = false;  // the database cannot take rows now (the receivers wait)
  uint64_t write_retries = 0;  // batches tried again because the database could not take them
  RetentionState retention;
};

class CEventRecorder {
 public:
  CEventRecorder();
  ~CEventRecorder();  // Close()
  CEventRecorder(const CEventRecorder&) = delete;
  CEventRecorder& operator=(const CEventRecorder&) = delete;

  // Opens or creates the database at `path` (WAL mode, tables created when
  // missing) and starts the writer thread. The seq counter continues after
  // the highest seq already stored. False with a readable `*error` on failure.
  // The database file is made 0640 (it holds user names, addresses and
  // request bodies).
  bool Open(const std::string& path, std::string* error) {
    return Open(path, RecorderOptions(), error);
  }
  bool Open(const std::string& path, const RecorderOptions& options, std::string* error);

  // Numbers the row and queues it for the writer thread. `values` holds one
  // value per data column of the table, in schema order; a row of the wrong
  // width is refused (false). After Close, or when not open, false. Waits
  // while max_pending rows wait already (see Durability above). `seq`, when
  // given, receives the row's seq on success, `recorded_ms` its recorded_at.
  bool Record(Table table, std::vector<Value> values, int64_t* seq = nullptr,
              int64_t* recorded_ms = nullptr);

  // Hands over the forwarder's acknowledged seq (forward_state.h): the
  // writer stores it in its next transaction, with the next batch of rows or
  // on its own when none come, so that the forwarder never takes the
  // database's write lock (each time it did, the writer and the receivers
  // behind it waited). The stored seq only grows. Any thread. False after
  // Close, or when not open: the caller then stores it itself.
  bool StoreForwardedSeq(int64_t seq);

  // Rows of `tables` recorded (queued or written) since Open. Any thread.
  int64_t RecordedRows(const std::vector<Table>& tables) const;

  // Waits until every row recorded so far, and the forwarder's seq handed
  // over so far, is written (or dropped after a write error).
  void Flush();

  // Writes what is left, stops the writer thread and closes the database.
  void Close();

  // Rows that could not be written (each write error is printed once to
  // standard error).
  uint64_t dropped() const;

  RecorderStats stats() const;

 private:
  // A row's values packed in one block (PackValues in event_recorder.cc):
  // the writer thread then frees one allocation per row, not one per text.
  // Texts freed on another thread than the one that allocated them made the
  // two threads contend for the caller's malloc arena.
  struct Row {
    Table table;
    int64_t seq;
    int64_t recorded_ms;
    std::string values;
  };
  void WriterLoop();
  // Writes the rows and, when `forwarded_seq` >= 0, the forwarder's seq, in
  // one transaction.
  // `*retry` (may be null) is set when the failure is one that passes
  // (full, I/O, busy) and the batch should be tried again.
  bool WriteBatch(std::vector<Row>* batch, int64_t forwarded_seq, bool* retry = nullptr);
  // Writer thread: tries a batch that the database could not take until it
  // can, or until Close. True once written.
  bool RetryBatch(std::vector<Row>* batch, int64_t forwarded_seq);
  // Writer thread: stores the forwarder's seq inside the open transaction.
  bool StoreForwardedInTransaction(int64_t seq, std::string* error);
  int64_t RetentionStep();

  // No lock for these: Open sets them before the writer thread starts (and
  // before open_ turns true under mutex_), Close after it ended; meanwhile
  // the writer thread alone uses them, and Record only reads options_.
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> inserts_;       // one per table, writer thread only after Open
  sqlite3_stmt* store_forwarded_ = nullptr;  // writer thread; prepared at first use
  RecorderOptions options_;
  std::unique_ptr<CRetention> retention_;  // writer thread only
  std::unique_ptr<CWalCheckpointer> checkpointer_;
  std::vector<int64_t> stored_;  // writer thread: rows per table

  mutable platform::Mutex mutex_;
  platform::CondVar wake_writer_;           // rows or a seq to store, or stopping
  platform::CondVar room_;                  // the pending list has room again, or stopping
  platform::CondVar written_;               // written_seq_ or the forwarded seq moved, or closed
  RecorderStats stats_ GUARDED_BY(mutex_);  // but pending and checkpoints
  std::deque<Row> pending_ GUARDED_BY(mutex_);
  int64_t next_seq_ GUARDED_BY(mutex_) = 1;
  // Per table, AllTables order: rows recorded since Open.
  std::vector<int64_t> recorded_ GUARDED_BY(mutex_);
  // Every row with seq <= this is written or dropped.
  int64_t written_seq_ GUARDED_BY(mutex_) = 0;
  // Handed over by StoreForwardedSeq, not yet stored; -1: none.
  int64_t forwarded_seq_ GUARDED_BY(mutex_) = -1;
  bool storing_forwarded_ GUARDED_BY(mutex_) = false;  // the writer is storing a seq it took
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool open_ GUARDED_BY(mutex_) = false;
  std::thread writer_;  // the owner's thread (Open, Close)
};

}  // namespace host
