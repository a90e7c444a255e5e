// The `blocks` table: every block the host decided on, active or past, in the
// agent's database (its own connection beside the recorder's; WAL lets the
// `blocks` and `unblock` commands read and change it while the host runs).
//
//   id INTEGER PRIMARY KEY, family (4 or 6), addr_begin, addr_end (texts),
//   key_begin, key_end (address bytes, for ordered range queries),
//   since, until (Unix seconds), duration (s), source_seq (the ip_controls
//   row of the request; NULL for none), state, reason, remark, changed
//   (Unix seconds of the last state change).
//
// state: "active" (in the kernel until `until`), "expired", "removed"
// (unblock), "allowlisted" (refused: never applied), "failed" (the kernel
// refused it; reason holds why).
//
// Thread safety: every method may be called from any thread. Reads and
// writes go through two connections, each under its own mutex, so that a
// reader never waits for a writer that waits for the database's write lock
// (WAL: readers see the last committed state). Failures return false with
// `*error`; a failed write leaves the table as it was (one transaction per
// call).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/enforcement/ip_range.h"
#include "platform/mutex.h"

struct sqlite3;

namespace host {
namespace enforcement {

struct BlockRow {
  int64_t id = 0;
  IpRange range;
  int64_t since = 0, until = 0, duration = 0;
  int64_t source_seq = 0;  // 0: none
  std::string state, reason, remark;
};

class CBlockStore {
 public:
  CBlockStore() = default;
  ~CBlockStore();
  CBlockStore(const CBlockStore&) = delete;
  CBlockStore& operator=(const CBlockStore&) = delete;

  // Opens or creates the database and the table. `create` false: the
  // database must exist (the commands never create one by mistake).
  bool Open(const std::string& path, bool create, std::string* error);
  void Close();

  // Inserts the rows in one transaction and sets their ids. An active row
  // ends the older active rows of exactly its range ("removed", renewed by
  // the later block).
  bool Insert(std::vector<BlockRow>* rows, std::string* error);
  // Sets state and reason (and `changed` = now) of the rows with these ids.
  bool SetState(const std::vector<int64_t>& ids, const std::string& state,
                const std::string& reason, int64_t now, std::string* error);
  // Marks every active block with until <= now expired; returns how many
  // (-1 on error).
  int64_t ExpireDue(int64_t now, std::string* error);

  // Active blocks with until > now that overlap `range`.
  bool ActiveOverlapping(const IpRange& range, int64_t now, std::vector<BlockRow>* rows,
                         std::string* error);
  // Active blocks with until > now, oldest first. `unreadable`, when given,
  // gets the ids of active rows whose addresses do not parse (edited by
  // hand); they are never in `*rows`.
  bool Active(int64_t now, std::vector<BlockRow>* rows, std::string* error,
              std::vector<int64_t>* unreadable = nullptr);
  // Runs `body` holding the database's write lock (BEGIN IMMEDIATE on the
  // writing connection, committed after): no other process changes the
  // table meanwhile. `body` may read (Active, List...) but not write through
  // this store. False with `*error` when the lock cannot be had.
  bool WithWriteLock(const std::function<void()>& body, std::string* error);
  // Sets the state and reason of rows the way SetState does, inside a write
  // transaction that stays open until `then` returns: `then` runs after the
  // rows are changed and before the commit; when it returns false the change
  // is rolled back (so that a kernel change and the record go together).
  bool SetStateAndThen(const std::vector<int64_t>& ids, const std::string& state,
                       const std::string& reason, int64_t now, const std::function<bool()>& then,
                       std::string* error);
  // The duration of the latest block of exactly `range` that began at or
  // after `since_from` and took effect (active, expired or removed); 0 when
  // none.
  bool LastDuration(const IpRange& range, int64_t since_from, int64_t* duration,
                    std::string* error);
  // Blocks for display, oldest first: active ones (until > now), or all.
  bool List(bool all, int64_t now, std::vector<BlockRow>* rows, std::string* error);

 private:
  struct Param {
    bool blob;
    std::string bytes;
    int64_t number;
  };
  static Param Blob(std::string b) { return Param{true, std::move(b), 0}; }
  static Param Number(int64_t n) { return Param{false, std::string(), n}; }
  // Runs a SELECT of kColumns (block_store.cc) with the parameters in order.
  bool Query(const std::string& where, const std::vector<Param>& params,
             std::vector<BlockRow>* rows, std::string* error,
             std::vector<int64_t>* unreadable = nullptr) REQUIRES(read_mutex_);

  // Taken in this order when both are (Open, Close; WithWriteLock's body
  // reads under read_mutex_).
  platform::Mutex mutex_;
  sqlite3* db_ GUARDED_BY(mutex_) = nullptr;  // the writing connection
  platform::Mutex read_mutex_;
  sqlite3* reader_ GUARDED_BY(read_mutex_) = nullptr;  // the reading connection
};

}  // namespace enforcement
}  // namespace host
