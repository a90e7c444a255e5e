/*
 * Wraps one LevelDB database behind string reads, writes and deletions, and owns the block cache
 * it uses. SetPaths must run before Open. Until Open succeeds, Get, Put and Delete just return
 * false, so callers can carry on without a store. Failed opens and failed writes are reported
 * through separate limiters, so neither uses up the other's allowance.
 */
#include "collection/collection_db.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/options.h>

#include "collection/text_helpers.h"

CCollectionDB::CCollectionDB() = default;

CCollectionDB::~CCollectionDB() {
  ReleaseCaches();
  db_.reset();  // the database goes before the block cache it uses
  block_cache_.reset();
}

void CCollectionDB::SetPaths(const std::string& install_path) {
  // Once open, the path is fixed, so log messages keep naming the database in use.
  if (db_) return;
  install_path_ = install_path;
  db_path_ = install_path + "/data/collection2/dccdb";
}

void CCollectionDB::SetRunLog(CRunLogFile* log) { run_log_ = log; }

void CCollectionDB::ReportWriteFailure(const char* what, const std::string& status) {
  unsigned left_out = 0;
  // The null test comes first: without a log the limiter is not consulted.
  if (run_log_ == nullptr || !write_reports_.Allow(&left_out)) return;
  run_log_->Write(
      "baseline store %s: %s failed (%s; %u more failed writes since the last report); what "
      "was learnt is lost and new keys are announced again later",
      db_path_.c_str(), what, status.c_str(), left_out);
}

void CCollectionDB::ReportUnavailable(const std::string& why) {
  unsigned left_out = 0;
  if (run_log_ == nullptr || !open_reports_.Allow(&left_out)) return;
  run_log_->Write(
      "baseline store %s not opened (%s): requests are checked, but nothing is learnt or "
      "remembered about their URLs",
      db_path_.c_str(), why.c_str());
}

bool CCollectionDB::Open() {
  if (db_) return true;
  // Every record key is an MD5 digest: without MD5 every URL would share the
  // one empty key.
  if (!Md5Available()) {
    ReportUnavailable("MD5 is not available from OpenSSL's default provider");
    return false;
  }
  try {
    // Kept after a failed open and reused by the next attempt. LevelDB only borrows a cache given
    // in the options.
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
      // `db` is null after a failed open, and deleting null does nothing.
      delete db;
      ReportUnavailable(status.ToString());
      return false;
    }
    // Set only on success, so a non-null db_ means open, which the other methods rely on.
    db_.reset(db);
    return true;
  } catch (...) {  // allocation failure inside the library
    ReportUnavailable("out of memory");
    return false;
  }
}

bool CCollectionDB::Get(const std::string& key, std::string* value) {
  if (!db_) return false;
  // Read into a local so that `value` is untouched on failure. A missing key and a read error both
  // return false, without a report.
  std::string text;
  if (!db_->Get(leveldb::ReadOptions(), key, &text).ok()) return false;
  value->swap(text);
  return true;
}

bool CCollectionDB::Put(const std::string& key, const std::string& value) {
  if (!db_) return false;
  // Default options do not sync: a successful write can still be lost if the machine crashes.
  const leveldb::Status status = db_->Put(leveldb::WriteOptions(), key, value);
  if (!status.ok()) ReportWriteFailure("a write", status.ToString());
  return status.ok();
}

bool CCollectionDB::Delete(const std::string& key) {
  if (!db_) return false;
  // LevelDB reports success for an absent key, so ResetBaseline can delete slots that were never
  // written.
  const leveldb::Status status = db_->Delete(leveldb::WriteOptions(), key);
  if (!status.ok()) ReportWriteFailure("a deletion", status.ToString());
  return status.ok();
}

void CCollectionDB::ReleaseCaches() {
  ReleaseMemCache(value_cache_);
  ReleaseMemCache(keyset_cache_);
}
