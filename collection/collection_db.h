// The baseline database "dccdb": a LevelDB store under the installation
// directory, with the two record caches of the collection analysis.
//
// Memory is held to one budget (SetMemoryBudget, 64 MiB unless set): a share
// for LevelDB's block cache, one for its open table files (each keeps its
// index and filter), the rest for the two record caches, which drop their
// least recently used entries after each record (TrimCaches). Table files are
// read by copy, not mapped (baseline_env.h), so the store's size on disk adds
// nothing to the resident set. A dropped entry is loaded again from the store
// when its record is next used; one that holds what the store does not (a
// failed write, a record deleted while its node kept the value, a key set
// past the tracked limit) is first written under a key of its own beside the
// store's records ("evicted" records, below every store key), and taken back
// from there, so that what the analysis reads is the same as if it had stayed.
// Evicted records live only while the engine is open: Open removes those a
// previous run left.
//
// Thread safety: none. One engine per module, used by the collection
// receiver's thread only; SetPaths and Open run before that thread starts,
// destruction after it has stopped.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "collection/mem_cache.h"
#include "frame/config_values.h"
#include "frame/report_limit.h"

namespace leveldb {
class Cache;
class DB;
class FilterPolicy;
}  // namespace leveldb

class CCollectionDB {
 public:
  // LevelDB options of the store.
  static constexpr size_t kWriteBufferBytes = 1048576;  // 1 MiB
  static constexpr size_t kBlockBytes = 1024;
  static constexpr size_t kDefaultMemoryBudget = size_t{64} << 20;
  static constexpr size_t kMinMemoryBudget = size_t{8} << 20;

  // How a memory budget is shared.
  struct MemoryShares {
    size_t block_cache = 0;   // LevelDB's LRU block cache
    int max_open_files = 0;   // LevelDB's table cache (LevelDB keeps at least 74)
    size_t value_cache = 0;   // bytes of the value cache
    size_t keyset_cache = 0;  // bytes of the key-set cache
  };
  // The shares of `budget` bytes (raised to kMinMemoryBudget): an eighth for
  // the block cache (at least 2 MiB), a quarter for open table files (about
  // kTableFileBytes each: 170 files, a store of about 1.2 million URLs, at
  // 64 MiB; a store with more files reopens tables as it reads them), of the
  // rest 40% for values and 60% for key sets.
  static MemoryShares SplitBudget(size_t budget);
  // Memory an open table file keeps (index and filter of a 2 MiB file of
  // 1 KiB blocks), as the budget counts it.
  static constexpr size_t kTableFileBytes = 96 * 1024;

  // Kinds of evicted records (TakeEvicted).
  enum EvictedKind { kEvictedValue = 'v', kEvictedKeySet = 'k' };

  CCollectionDB();
  // Releases both caches through their releasers, then closes the database.
  ~CCollectionDB();
  CCollectionDB(const CCollectionDB&) = delete;
  CCollectionDB& operator=(const CCollectionDB&) = delete;

  // Keeps the installation directory and forms the database directory
  // install_path + "/data/collection2/dccdb". Has no effect on a database
  // that is already open.
  void SetPaths(const std::string& install_path);
  // Where failures to open and to write are reported (none: not reported).
  // `log` is borrowed and must outlive the engine's use.
  void SetRunLog(CRunLogFile* log);
  // The memory budget in bytes; sizes LevelDB at the next Open and bounds the
  // caches from now on.
  void SetMemoryBudget(size_t bytes);
  const MemoryShares& memory_shares() const { return shares_; }
  // Opens the database at the database directory, creating the last path
  // component when missing (its parents must exist). True when open; true at
  // once when already open. A failure (missing parent, database locked by
  // another process, corrupt files, no MD5 for the record keys) leaves the
  // engine closed and is reported to the run-log file given to SetRunLog (one
  // line a minute at most): the caller carries on without a store.
  bool Open();
  bool IsOpen() const { return db_ != nullptr; }

  // False while no database is open. Get: true when the record exists and was
  // read (a read error counts as missing). Put/Delete: true when the write
  // succeeded; deleting a missing key succeeds. Writes are not synced. A
  // failed write (a full disk) is reported to the run-log file, one line a
  // minute at most with the count of the others. A Put or Delete of a key
  // whose node a cache holds marks that node diverged (the access objects
  // write their nodes' values with PutCached).
  bool Get(const std::string& key, std::string* value);
  bool Put(const std::string& key, const std::string& value);
  bool Delete(const std::string& key);
  // Put of the value a cached node holds, by the node's access object, which
  // sets the node's diverged mark from the result itself: no cache lookup.
  // The key must not be one the other cache holds (the two kinds' record
  // keys are of different slots).
  bool PutCached(const std::string& key, const std::string& value);

  const std::string& install_path() const { return install_path_; }
  const std::string& db_path() const { return db_path_; }

  CValueCache& value_cache() { return value_cache_; }
  CKeySetCache& keyset_cache() { return keyset_cache_; }
  // Releases every cached node of both caches (as at unload).
  void ReleaseCaches();
  // Drops least recently used cache entries until each cache is within its
  // share; diverged ones are written as evicted records first (one that
  // cannot be written stays). No access object may be alive.
  void TrimCaches();
  // Takes the evicted record of `key` of `kind` when there is one: true with
  // its text in `*text`, and the record is removed.
  bool TakeEvicted(EvictedKind kind, const std::string& key, std::string* text);
  // Evicted records now in the store.
  size_t evicted_records() const { return evicted_records_; }

 private:
  void ReportUnavailable(const std::string& why);
  void ReportWriteFailure(const char* what, const std::string& status);
  // Marks the cached node of `key`, if any, diverged.
  void MarkDiverged(const std::string& key);
  bool WriteEvicted(EvictedKind kind, const std::string& key, const std::string& text);
  // Removes every evicted record (at Open).
  void RemoveEvicted();

  CRunLogFile* run_log_ = nullptr;
  // Store faults recur on every record (a full disk fails every write): one
  // line a minute per kind.
  CReportLimit open_reports_{std::chrono::seconds(60)};
  CReportLimit write_reports_{std::chrono::seconds(60)};

  MemoryShares shares_;
  size_t evicted_records_ = 0;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::Cache> block_cache_;
  std::unique_ptr<leveldb::DB> db_;
  std::string install_path_;
  std::string db_path_;
  CValueCache value_cache_;
  CKeySetCache keyset_cache_;
};
