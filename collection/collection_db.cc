#include "collection/collection_db.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/options.h>

CCollectionDB::CCollectionDB() = default;

CCollectionDB::~CCollectionDB() {
  ReleaseCaches();
  db_.reset();  // the database goes before the block cache it uses
  block_cache_.reset();
}

void CCollectionDB::SetPaths(const std::string& install_path) {
  if (db_) return;
  install_path_ = install_path;
  db_path_ = install_path + "/data/collection2/dccdb";
}

bool CCollectionDB::Open() {
  if (db_) return true;
  try {
    if (!block_cache_) block_cache_.reset(leveldb::NewLRUCache(kBlockCacheBytes));
    leveldb::Options options;
    options.create_if_missing = true;
    options.block_cache = block_cache_.get();
    options.write_buffer_size = kWriteBufferBytes;
    options.block_size = kBlockBytes;
    options.compression = leveldb::kNoCompression;
    leveldb::DB* db = nullptr;
    leveldb::Status status = leveldb::DB::Open(options, db_path_, &db);
    if (!status.ok()) {
      delete db;
      return false;
    }
    db_.reset(db);
    return true;
  } catch (...) {  // allocation failure inside the library
    return false;
  }
}

bool CCollectionDB::Get(const std::string& key, std::string* value) {
  if (!db_) return false;
  std::string text;
  if (!db_->Get(leveldb::ReadOptions(), key, &text).ok()) return false;
  value->swap(text);
  return true;
}

bool CCollectionDB::Put(const std::string& key, const std::string& value) {
  if (!db_) return false;
  return db_->Put(leveldb::WriteOptions(), key, value).ok();
}

bool CCollectionDB::Delete(const std::string& key) {
  if (!db_) return false;
  return db_->Delete(leveldb::WriteOptions(), key).ok();
}

void CCollectionDB::ReleaseCaches() {
  ReleaseMemCache(value_cache_);
  ReleaseMemCache(keyset_cache_);
}
