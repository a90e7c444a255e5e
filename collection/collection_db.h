// The baseline database "dccdb": a LevelDB store under the installation
// directory, with the two record caches of the collection analysis.
//
// Thread safety: none. One engine per module, used by the collection
// receiver's thread only; SetPaths and Open run before that thread starts,
// destruction after it has stopped.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "collection/mem_cached.h"
#include "frame/config_values.h"
#include "frame/report_limit.h"

namespace leveldb {
class Cache;
class DB;
}  // namespace leveldb

class CCollectionDB {
 public:
  // LevelDB options of the store.
  static constexpr size_t kBlockCacheBytes = 2097152;   // LRU block cache, 2 MiB
  static constexpr size_t kWriteBufferBytes = 1048576;  // 1 MiB
  static constexpr size_t kBlockBytes = 1024;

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
  // minute at most with the count of the others.
  bool Get(const std::string& key, std::string* value);
  bool Put(const std::string& key, const std::string& value);
  bool Delete(const std::string& key);

  const std::string& install_path() const { return install_path_; }
  const std::string& db_path() const { return db_path_; }

  CValueCache& value_cache() { return value_cache_; }
  CKeySetCache& keyset_cache() { return keyset_cache_; }
  // Releases every cached node of both caches (as at unload).
  void ReleaseCaches();

 private:
  void ReportUnavailable(const std::string& why);
  void ReportWriteFailure(const char* what, const std::string& status);

  CRunLogFile* run_log_ = nullptr;
  // Store faults recur on every record (a full disk fails every write): one
  // line a minute per kind.
  CReportLimit open_reports_{std::chrono::seconds(60)};
  CReportLimit write_reports_{std::chrono::seconds(60)};

  std::unique_ptr<leveldb::Cache> block_cache_;
  std::unique_ptr<leveldb::DB> db_;
  std::string install_path_;
  std::string db_path_;
  CValueCache value_cache_;
  CKeySetCache keyset_cache_;
};
