// The baseline database "dccdb": a LevelDB store under the installation
// directory, with the two record caches of the collection analysis.
//
// Thread safety: none. One engine per module, used by the collection
// receiver's thread only; SetPaths and Open run before that thread starts,
// destruction after it has stopped.
#pragma once

#include <memory>
#include <string>

#include "collection/mem_cached.h"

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
  // Opens the database at the database directory, creating the last path
  // component when missing (its parents must exist). True when open; true at
  // once when already open. A failure (missing parent, database locked by
  // another process, corrupt files) leaves the engine closed and is not
  // reported otherwise.
  bool Open();
  bool IsOpen() const { return db_ != nullptr; }

  // False while no database is open. Get: true when the record exists and was
  // read (a read error counts as missing). Put/Delete: true when the write
  // succeeded; deleting a missing key succeeds. Writes are not synced.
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
  std::unique_ptr<leveldb::Cache> block_cache_;
  std::unique_ptr<leveldb::DB> db_;
  std::string install_path_;
  std::string db_path_;
  CValueCache value_cache_;
  CKeySetCache keyset_cache_;
};
