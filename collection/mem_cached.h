// The short-lived access objects that read and write baseline records
// through the caches of mem_cache.h.
//
// Nodes are created on first access and loaded from the database once; they
// are not refreshed or invalidated: a record deleted from the database keeps
// its cached node with the value it had (the one exception is
// CDBJsonOp_MemCached::Clear). The engine and the member name are known to
// the access object, not kept in the entry; the record key given to the
// database is always the original text.
//
// Thread safety: none. The access objects are used by the collection
// receiver's thread only.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "collection/flat_key_set.h"
#include "collection/mem_cache.h"

class CCollectionDB;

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
  // object; `key` need not.
  CDBNode_MemCached(CCollectionDB& db, CValueCache& cache, const std::string& key);

  // A copy of the node's current value.
  std::string Value() const;
  // Sets the node's value and writes it through (Put); returns Put's result.
  // The node keeps the new value when the write fails.
  bool SetValue(const std::string& value);

  // Frees the value of a CDBValue_MemCached.
  void Freemem(CMemCachedNode* node) override;

  // The releaser of every node of this kind; lives until the process ends.
  static IMemCached_Freemem* Releaser();

 private:
  CDBNode_MemCached() = default;

  CCollectionDB* db_ = nullptr;
  CValueCache* cache_ = nullptr;
  MemCacheSlot<CDBValue_MemCached> slot_;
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
  // A copy of the set, key -> unsaved flag (tests and diagnostics: it builds
  // a map).
  std::map<std::string, bool> Keys() const;

  // Frees the key set of a CDBKeySet_MemCached.
  void Freemem(CMemCachedNode* node) override;
  static IMemCached_Freemem* Releaser();

 private:
  CDBJsonOp_MemCached() = default;

  CCollectionDB* db_ = nullptr;
  CKeySetCache* cache_ = nullptr;
  std::string member_;
  MemCacheSlot<CDBKeySet_MemCached> slot_;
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
std::string FormatKeyList(const std::string& member, const FlatKeySet& keys);
