// In-memory caches of baseline records and the short-lived access objects
// that read and write records through them.
//
// Two caches belong to each CCollectionDB: the value cache (string records)
// and the key-set cache (JSON key-list records). A cache entry maps a record
// key to a node and to the IMemCached_Freemem object that releases it. Nodes
// are created on first access, loaded from the database once, and never
// evicted, refreshed or invalidated: a record deleted from the database keeps
// its cached node with the value it had until the caches are released (the
// one exception is CDBJsonOp_MemCached::Clear). The caches grow with the
// number of distinct URLs seen, so a node holds nothing but its data: the
// record key lives once, as the map key; the engine and the member name are
// known to the access object.
//
// Thread safety: none. The caches and the access objects are used by the
// collection receiver's thread only (initialisation and release happen while
// that thread is not running).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>

class CCollectionDB;

// Empty base of every cached node, so that one releaser interface serves both
// kinds. Nodes are destroyed only through their releaser.
struct CMemCachedNode {};

// Releases a cached node of the kind its implementation stands for.
class IMemCached_Freemem {
 public:
  // Destroys `node`, which must be of the implementation's node kind and must
  // not be used afterwards.
  virtual void Freemem(CMemCachedNode* node) = 0;

 protected:
  ~IMemCached_Freemem() = default;
};

// The cached form of a string record: its current value.
struct CDBValue_MemCached : CMemCachedNode {
  std::string value;
};

// The cached form of a key-list record: its keys in ascending byte order,
// each with its unsaved flag (true: added since the last save or load).
struct CDBKeySet_MemCached : CMemCachedNode {
  std::map<std::string, bool> keys;
};

template <class Node>
struct MemCachedEntry {
  Node* node;
  IMemCached_Freemem* releaser;
};

// Record key -> node. unordered_map keeps its elements (and so the keys that
// access objects point at) in place when it grows.
using CValueCache = std::unordered_map<std::string, MemCachedEntry<CDBValue_MemCached>>;
using CKeySetCache = std::unordered_map<std::string, MemCachedEntry<CDBKeySet_MemCached>>;

// Releases every node of `cache` through its releaser and empties the cache.
template <class Cache>
void ReleaseMemCache(Cache& cache) {
  for (auto& entry : cache) entry.second.releaser->Freemem(entry.second.node);
  cache.clear();
}

template <class T>
class CDBNode_MemCached;

// Access object for one string record. Construct it for one record, use it,
// drop it; the node it reaches stays in the cache.
template <>
class CDBNode_MemCached<std::string> : public IMemCached_Freemem {
 public:
  // Finds the node of `key` in `cache`, or creates it, loads it (Get; an
  // empty value when the record is missing or the database is not open) and
  // enters it with this kind's releaser. `db` and `cache` must outlive the
  // object.
  CDBNode_MemCached(CCollectionDB& db, CValueCache& cache, const std::string& key);

  // A copy of the node's current value.
  std::string Value() const;
  // Sets the node's value and writes it through (Put); returns Put's result.
  // The node keeps the new value when the write fails.
  bool SetValue(const std::string& value);

  // Destroys a CDBValue_MemCached.
  void Freemem(CMemCachedNode* node) override;

  // The releaser entered with every node of this kind; lives until the
  // process ends.
  static IMemCached_Freemem* Releaser();

 private:
  CDBNode_MemCached() = default;

  CCollectionDB* db_ = nullptr;
  const std::string* key_ = nullptr;  // the cache's copy of the record key
  CDBValue_MemCached* node_ = nullptr;
};

// Access object for one key-list record: a JSON object whose member `member`
// is an array of strings. Same lifetime rules as CDBNode_MemCached.
class CDBJsonOp_MemCached : public IMemCached_Freemem {
 public:
  // Finds or creates (and loads) the node of `key`. Loading keeps the string
  // elements of the member's array, unsaved flags clear; a missing record,
  // invalid JSON, a root that is not an object or a member that is not an
  // array give an empty set.
  CDBJsonOp_MemCached(CCollectionDB& db, CKeySetCache& cache, const std::string& key,
                      const std::string& member);

  // Adds `key` with its unsaved flag when absent; true when it was added.
  // `size_after` (optional) receives the set's size after the call.
  bool Insert(const std::string& key, size_t* size_after = nullptr);
  // Writes the whole set as the record (styled JSON, keys ascending) and
  // clears every unsaved flag; returns Put's result.
  bool Save();
  // Empties the set; the database is not touched.
  void Clear();
  const std::map<std::string, bool>& Keys() const { return node_->keys; }

  // Destroys a CDBKeySet_MemCached.
  void Freemem(CMemCachedNode* node) override;
  static IMemCached_Freemem* Releaser();

 private:
  CDBJsonOp_MemCached() = default;

  CCollectionDB* db_ = nullptr;
  const std::string* key_ = nullptr;
  std::string member_;
  CDBKeySet_MemCached* node_ = nullptr;
};

// Loads the key list under `member` of the record `key` straight from the
// database into `keys` (no cache involved); the same rules as loading a node.
void LoadKeyList(CCollectionDB& db, const std::string& key, const std::string& member,
                 std::map<std::string, bool>* keys);
// Parses a key-list record text: the string elements of the array `member`.
void ParseKeyList(const std::string& text, const std::string& member,
                  std::map<std::string, bool>* keys);
// The record text of a key list: styled JSON, keys in ascending byte order.
std::string FormatKeyList(const std::string& member, const std::map<std::string, bool>& keys);
