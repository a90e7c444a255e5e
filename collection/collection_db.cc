#include "collection/collection_db.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>

#include "collection/baseline_env.h"
#include "text/text_helpers.h"

namespace {

// Evicted records: this prefix, the kind, then the record key. The NUL sorts
// them below every key of the store's form (hex digits).
const char kEvictedPrefix[] = {'\0', 'e', 'v', 'i', 'c', 't', 'e', 'd', '/'};

std::string EvictedKey(CCollectionDB::EvictedKind kind, const std::string& key) {
  std::string text(kEvictedPrefix, sizeof kEvictedPrefix);
  text.push_back(static_cast<char>(kind));
  text.push_back('/');
  text += key;
  return text;
}

}  // namespace

CCollectionDB::MemoryShares CCollectionDB::SplitBudget(size_t budget) {
  budget = std::max(budget, kMinMemoryBudget);
  MemoryShares shares;
  shares.block_cache = std::max<size_t>(budget / 8, 2097152);
  const size_t files = budget / 4 / kTableFileBytes;
  shares.max_open_files = static_cast<int>(std::min<size_t>(std::max<size_t>(files, 74), 1000));
  const size_t taken =
      shares.block_cache + static_cast<size_t>(shares.max_open_files) * kTableFileBytes;
  const size_t rest = budget > taken + (size_t{1} << 20) ? budget - taken : size_t{1} << 20;
  shares.value_cache = rest / 10 * 4;
  shares.keyset_cache = rest - shares.value_cache;
  return shares;
}

CCollectionDB::CCollectionDB() { SetMemoryBudget(kDefaultMemoryBudget); }

void CCollectionDB::SetMemoryBudget(size_t bytes) {
  shares_ = SplitBudget(bytes);
  value_cache_.set_budget(shares_.value_cache);
  keyset_cache_.set_budget(shares_.keyset_cache);
}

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
    block_cache_.reset(leveldb::NewLRUCache(shares_.block_cache));
    // A new URL's records are looked up before they exist: the filter answers
    // most of those misses without reading a block.
    if (!filter_) filter_.reset(leveldb::NewBloomFilterPolicy(10));
    leveldb::Options options;
    options.create_if_missing = true;
    options.env = BaselineEnv();
    options.block_cache = block_cache_.get();
    options.filter_policy = filter_.get();
    options.max_open_files = shares_.max_open_files;
    options.write_buffer_size = kWriteBufferBytes;
    options.block_size = kBlockBytes;
    options.compression = leveldb::kNoCompression;
    leveldb::DB* db = nullptr;
    leveldb::Status status = leveldb::DB::Open(options, db_path_, &db);
    if (!status.ok()) {
      delete db;
      ReportUnavailable(status.ToString());
      return false;
    }
    db_.reset(db);
    RemoveEvicted();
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
  MarkDiverged(key);
  return PutCached(key, value);
}

bool CCollectionDB::PutCached(const std::string& key, const std::string& value) {
  if (!db_) return false;
  const leveldb::Status status = db_->Put(leveldb::WriteOptions(), key, value);
  if (!status.ok()) ReportWriteFailure("a write", status.ToString());
  return status.ok();
}

bool CCollectionDB::Delete(const std::string& key) {
  if (!db_) return false;
  MarkDiverged(key);
  const leveldb::Status status = db_->Delete(leveldb::WriteOptions(), key);
  if (!status.ok()) ReportWriteFailure("a deletion", status.ToString());
  return status.ok();
}

void CCollectionDB::MarkDiverged(const std::string& key) {
  if (CValueCache::Entry* entry = value_cache_.Find(key)) entry->diverged = true;
  if (CKeySetCache::Entry* entry = keyset_cache_.Find(key)) entry->diverged = true;
}

bool CCollectionDB::WriteEvicted(EvictedKind kind, const std::string& key,
                                 const std::string& text) {
  if (!db_) return false;
  const leveldb::Status status = db_->Put(leveldb::WriteOptions(), EvictedKey(kind, key), text);
  if (!status.ok()) {
    ReportWriteFailure("keeping an evicted cache entry", status.ToString());
    return false;
  }
  ++evicted_records_;
  return true;
}

bool CCollectionDB::TakeEvicted(EvictedKind kind, const std::string& key, std::string* text) {
  if (!db_ || evicted_records_ == 0) return false;
  const std::string evicted = EvictedKey(kind, key);
  std::string found;
  if (!db_->Get(leveldb::ReadOptions(), evicted, &found).ok()) return false;
  const leveldb::Status status = db_->Delete(leveldb::WriteOptions(), evicted);
  if (!status.ok()) {
    // Left in the store: taken again (and the same) when the entry is next
    // loaded, so nothing is lost; only the count is off until the next Open.
    ReportWriteFailure("taking back an evicted cache entry", status.ToString());
  } else {
    --evicted_records_;
  }
  text->swap(found);
  return true;
}

void CCollectionDB::RemoveEvicted() {
  const leveldb::Slice prefix(kEvictedPrefix, sizeof kEvictedPrefix);
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  leveldb::WriteBatch batch;
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    batch.Delete(it->key());
  }
  if (batch.ApproximateSize() > leveldb::WriteBatch().ApproximateSize()) {
    const leveldb::Status status = db_->Write(leveldb::WriteOptions(), &batch);
    if (!status.ok()) ReportWriteFailure("removing evicted cache entries", status.ToString());
  }
  evicted_records_ = 0;
}

void CCollectionDB::TrimCaches() {
  value_cache_.Trim([&](CValueCache::Entry& entry) {
    if (!entry.diverged) return true;
    return WriteEvicted(kEvictedValue, CValueCache::RecordKeyOf(entry),
                        std::string(entry.node.value.view()));
  });
  keyset_cache_.Trim([&](CKeySetCache::Entry& entry) {
    if (!entry.diverged && !entry.node.keys.AnyUnsaved()) return true;
    return WriteEvicted(kEvictedKeySet, CKeySetCache::RecordKeyOf(entry),
                        EncodeEvictedKeySet(entry.node.keys));
  });
}

void CCollectionDB::ReleaseCaches() {
  ReleaseMemCache(value_cache_);
  ReleaseMemCache(keyset_cache_);
}
