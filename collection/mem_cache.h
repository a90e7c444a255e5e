// The in-memory caches of baseline records: record key -> node, nodes held
// in place, each cache with a byte budget (the access objects that read and
// write records through them are mem_cached.h's).
//
// Two caches belong to each CCollectionDB: the value cache (string records)
// and the key-set cache (JSON key-list records). A cache entry maps a record
// key to a node; every node of a cache is released by the IMemCached_Freemem
// object of its kind, which the cache keeps once for all its entries. Each
// cache has a byte budget; between records the engine drops the least
// recently used entries beyond it (CCollectionDB::TrimCaches), keeping a node
// that holds what the store does not beside the store, so that a dropped
// entry loads again as it was.
//
// An entry holds as little as it can: the node lives inside the map element
// (no allocation of its own), a record key of the store's form (32
// lower-case hex digits of an MD5 digest) is kept as its 16 digest bytes, a
// value in 16 bytes (cached_value.h), a key set as one block of its keys
// (flat_key_set.h). Any other key text (only tests and foreign callers use
// one) is kept as it is, in a second map.
//
// Thread safety: none. The caches are used by the collection receiver's
// thread only (initialisation and release happen while that thread is not
// running).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "collection/cached_value.h"
#include "collection/flat_key_set.h"

// Empty base of every cached node, so that one releaser interface serves both
// kinds.
struct CMemCachedNode {};

// Releases what a cached node of the kind its implementation stands for
// holds.
class IMemCached_Freemem {
 public:
  // Frees every allocation that `node` holds and leaves it an empty node of
  // its kind; `node` must be of the implementation's node kind. The cache
  // drops the emptied node itself, right after.
  virtual void Freemem(CMemCachedNode* node) = 0;

 protected:
  ~IMemCached_Freemem() = default;
};

// The cached form of a string record: its current value, in the compact
// form of cached_value.h.
struct CDBValue_MemCached : CMemCachedNode {
  CachedValue value;
  size_t HeapBytes() const { return value.HeapBytes(); }
};

// The cached form of a key-list record: its keys in ascending byte order,
// each with its unsaved flag (true: added since the last save or load), in
// the compact form of flat_key_set.h.
struct CDBKeySet_MemCached : CMemCachedNode {
  FlatKeySet keys;
  size_t HeapBytes() const { return keys.HeapBytes(); }
};

// The 16 bytes of an MD5 digest, the binary form of a record key.
using MemCacheDigest = std::array<uint8_t, 16>;

// True when `text` is a record key of the store's form (exactly 32 lower-case
// hex digits); `digest` then receives its bytes. Only that form converts, so
// that the digest formats back to the same text.
bool ParseDigestKey(const std::string& text, MemCacheDigest* digest);
// The record key text of `digest`: 32 lower-case hex digits.
std::string FormatDigestKey(const MemCacheDigest& digest);

// Hash of a digest key. The bytes are an MD5 output, so folding them is as
// good as hashing them again. noexcept and cheap: the map then stores no hash
// code in its elements.
struct MemCacheDigestHash {
  size_t operator()(const MemCacheDigest& digest) const noexcept {
    uint64_t low = 0;
    uint64_t high = 0;
    std::memcpy(&low, digest.data(), sizeof low);
    std::memcpy(&high, digest.data() + sizeof low, sizeof high);
    return static_cast<size_t>(low ^ high);
  }
};

// One entry of a cache: the node, its place in the cache's recency list and
// what the budget counts for it. Held in place inside the cache's map.
template <class Node>
struct MemCacheEntry {
  Node node;
  MemCacheEntry* older = nullptr;  // recency list, towards the eviction end
  MemCacheEntry* newer = nullptr;
  const void* key = nullptr;  // the map's key: a MemCacheDigest, or a std::string (text_key)
  uint32_t charged = 0;       // bytes counted for the entry in the cache's total
  bool text_key = false;
  // The node holds what the store does not (a write failed, or the record was
  // written or deleted past the node): evicting it must keep it elsewhere.
  bool diverged = false;
};

// Where an access object found its node: the entry and its key (one of the
// two key pointers is set). Valid while the cache holds the entry, that is
// until the next Trim.
template <class Node>
struct MemCacheSlot {
  Node* node = nullptr;
  MemCacheEntry<Node>* entry = nullptr;
  const MemCacheDigest* digest = nullptr;
  const std::string* text = nullptr;

  // The record key as the database knows it.
  std::string RecordKey() const { return digest != nullptr ? FormatDigestKey(*digest) : *text; }
};

// Record key -> node, nodes held in place, with a byte budget. unordered_map
// keeps its elements (and so the nodes and keys that access objects point
// at) where they are when it grows. Entries are kept in order of last use;
// Trim drops the least recently used ones until the cache's bytes are within
// its budget, handing each to a spill function first, which keeps a
// diverged node's state where a later load finds it again.
//
// The bytes counted per entry are an estimate of what it takes from the
// heap: the map's element and bucket, and what the node holds (its
// HeapBytes()). An access object that changes a node calls Recharge.
template <class Node>
class CMemCache {
 public:
  using Entry = MemCacheEntry<Node>;
  // No budget: the cache keeps every entry (Trim does nothing).
  static constexpr size_t kUnbounded = SIZE_MAX;

  CMemCache() = default;
  CMemCache(const CMemCache&) = delete;
  CMemCache& operator=(const CMemCache&) = delete;
  ~CMemCache() { Release(); }

  size_t size() const { return digests_.size() + texts_.size(); }
  bool empty() const { return size() == 0; }
  // Bytes counted for the entries now held.
  size_t bytes() const { return bytes_; }
  size_t budget() const { return budget_; }
  void set_budget(size_t bytes) { budget_ = bytes; }

  // The entry of `key`, made the most recently used; a missing one is created
  // with an empty node, loaded with `load(Entry*)` and kept with `releaser`
  // as the releaser of the whole cache. An entry whose load throws is removed
  // again (and the exception goes on). Never evicts.
  template <class Load>
  MemCacheSlot<Node> FindOrLoad(const std::string& key, IMemCached_Freemem* releaser, Load load) {
    MemCacheDigest digest;
    if (ParseDigestKey(key, &digest)) return FindOrLoadIn(digests_, digest, releaser, load);
    return FindOrLoadIn(texts_, key, releaser, load);
  }

  // The entry of `key` when the cache holds it (its recency unchanged), else
  // null.
  Entry* Find(const std::string& key) {
    MemCacheDigest digest;
    if (ParseDigestKey(key, &digest)) {
      auto found = digests_.find(digest);
      return found == digests_.end() ? nullptr : &found->second;
    }
    auto found = texts_.find(key);
    return found == texts_.end() ? nullptr : &found->second;
  }

  // Counts `entry`'s bytes again after its node changed.
  void Recharge(Entry* entry) {
    bytes_ -= entry->charged;
    entry->charged = static_cast<uint32_t>(Cost(*entry));
    bytes_ += entry->charged;
  }

  // The record key of `entry` as the database knows it.
  static std::string RecordKeyOf(const Entry& entry) {
    return entry.text_key ? *static_cast<const std::string*>(entry.key)
                          : FormatDigestKey(*static_cast<const MemCacheDigest*>(entry.key));
  }

  // Drops least recently used entries while the cache's bytes exceed its
  // budget. `spill(entry)` is called for each before it goes and
  // returns false when the entry must stay (its state could not be kept):
  // it then counts as recently used. At most size() entries are looked at.
  // No access object may be alive (their slots point into the entries).
  template <class Spill>
  void Trim(Spill spill) {
    size_t looked = 0;
    const size_t limit = size();
    while (bytes_ > budget_ && oldest_ != nullptr && looked++ < limit) {
      Entry* entry = oldest_;
      if (!spill(*entry)) {
        Unlink(entry);
        LinkNewest(entry);
        continue;
      }
      Unlink(entry);
      bytes_ -= entry->charged;
      if (releaser_ != nullptr) releaser_->Freemem(&entry->node);
      if (entry->text_key) {
        texts_.erase(*static_cast<const std::string*>(entry->key));
      } else {
        digests_.erase(*static_cast<const MemCacheDigest*>(entry->key));
      }
    }
  }

  // Releases every node through the cache's releaser and empties the cache,
  // giving back its bucket arrays too.
  void Release() {
    if (releaser_ != nullptr) {
      for (auto& entry : digests_) releaser_->Freemem(&entry.second.node);
      for (auto& entry : texts_) releaser_->Freemem(&entry.second.node);
    }
    std::unordered_map<MemCacheDigest, Entry, MemCacheDigestHash>().swap(digests_);
    std::unordered_map<std::string, Entry>().swap(texts_);
    oldest_ = newest_ = nullptr;
    bytes_ = 0;
  }

 private:
  // The map element (a node of the map's list: key, entry, next pointer,
  // malloc's header) and its share of the bucket array.
  static size_t Cost(const Entry& entry) {
    size_t bytes = (sizeof(void*) + sizeof(MemCacheDigest) + sizeof(Entry) + 8 + 15) / 16 * 16 +
                   2 * sizeof(void*);
    if (entry.text_key) {
      const std::string& text = *static_cast<const std::string*>(entry.key);
      bytes += sizeof(std::string);
      if (text.size() > 15) bytes += (text.size() + 1 + 8 + 15) / 16 * 16;
    }
    return bytes + entry.node.HeapBytes();
  }

  void Unlink(Entry* entry) {
    (entry->older != nullptr ? entry->older->newer : oldest_) = entry->newer;
    (entry->newer != nullptr ? entry->newer->older : newest_) = entry->older;
    entry->older = entry->newer = nullptr;
  }
  void LinkNewest(Entry* entry) {
    entry->older = newest_;
    entry->newer = nullptr;
    (newest_ != nullptr ? newest_->newer : oldest_) = entry;
    newest_ = entry;
  }

  static void SetKey(MemCacheSlot<Node>* slot, Entry* entry, const MemCacheDigest& key) {
    slot->digest = &key;
    entry->key = &key;
    entry->text_key = false;
  }
  static void SetKey(MemCacheSlot<Node>* slot, Entry* entry, const std::string& key) {
    slot->text = &key;
    entry->key = &key;
    entry->text_key = true;
  }

  template <class Map, class Key, class Load>
  MemCacheSlot<Node> FindOrLoadIn(Map& map, const Key& key, IMemCached_Freemem* releaser,
                                  Load& load) {
    MemCacheSlot<Node> slot;
    auto found = map.find(key);
    if (found == map.end()) {
      found = map.emplace(key, Entry()).first;
      Entry* entry = &found->second;
      SetKey(&slot, entry, found->first);
      try {
        load(entry);
      } catch (...) {
        if (releaser != nullptr) releaser->Freemem(&entry->node);
        map.erase(found);
        throw;
      }
      releaser_ = releaser;
      LinkNewest(entry);
      entry->charged = static_cast<uint32_t>(Cost(*entry));
      bytes_ += entry->charged;
    } else {
      SetKey(&slot, &found->second, found->first);
      if (newest_ != &found->second) {
        Unlink(&found->second);
        LinkNewest(&found->second);
      }
    }
    slot.entry = &found->second;
    slot.node = &found->second.node;
    return slot;
  }

  IMemCached_Freemem* releaser_ = nullptr;
  std::unordered_map<MemCacheDigest, Entry, MemCacheDigestHash> digests_;
  std::unordered_map<std::string, Entry> texts_;
  Entry* oldest_ = nullptr;
  Entry* newest_ = nullptr;
  size_t bytes_ = 0;
  size_t budget_ = kUnbounded;
};

using CValueCache = CMemCache<CDBValue_MemCached>;
using CKeySetCache = CMemCache<CDBKeySet_MemCached>;

// Releases every node of `cache` through its releaser and empties the cache.
template <class Cache>
void ReleaseMemCache(Cache& cache) {
  cache.Release();
}

// The form in which an evicted key set that the store does not hold is kept
// (every key with its unsaved flag), and back. Decode false: not of that form
// (`keys` then holds what was read before the fault).
std::string EncodeEvictedKeySet(const FlatKeySet& keys);
bool DecodeEvictedKeySet(const std::string& text, FlatKeySet* keys);
