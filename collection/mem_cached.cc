/*
 * Reads and writes baseline records through cached nodes, one access class for plain strings and
 * one for JSON key lists. Construction finds the node or fills it, first from state kept at an
 * eviction and otherwise from the database; later calls work on the node through the slot. Each
 * change to a node's size is followed by Recharge, which keeps the cache's byte total right, and
 * the diverged flag records whether the store lacks what the node holds.
 */
#include "collection/mem_cached.h"

#include <new>

#include <json/json.h>

#include "collection/collection_db.h"
#include "frame/json_reader.h"
#include "frame/json_writer.h"

// ---- string records -------------------------------------------------------

CDBNode_MemCached<std::string>::CDBNode_MemCached(CCollectionDB& db, CValueCache& cache,
                                                  const std::string& key)
    : db_(&db),
      cache_(&cache),
      slot_(cache.FindOrLoad(key, Releaser(), [&](CValueCache::Entry* entry) {
        std::string text;
        // State kept at an eviction comes before the database, because it holds what the store
        // does not. The entry is marked diverged again, so that its next eviction keeps that state
        // too.
        if (db.TakeEvicted(CCollectionDB::kEvictedValue, key, &text)) {
          entry->node.value.Assign(text);
          entry->diverged = true;
        } else if (db.Get(key, &text)) {
          entry->node.value.Assign(text);
        }
      })) {}

std::string CDBNode_MemCached<std::string>::Value() const {
  return std::string(slot_.node->value.view());
}

bool CDBNode_MemCached<std::string>::SetValue(const std::string& value) {
  slot_.node->value.Assign(value);
  // The node already holds the new value, so its bytes are counted whether or not the write below
  // succeeds.
  cache_->Recharge(slot_.entry);
  const bool written = db_->PutCached(slot_.RecordKey(), value);
  // A later successful write clears the mark that a failed one left.
  slot_.entry->diverged = !written;
  return written;
}

void CDBNode_MemCached<std::string>::Freemem(CMemCachedNode* node) {
  static_cast<CDBValue_MemCached*>(node)->value.Clear();
}

IMemCached_Freemem* CDBNode_MemCached<std::string>::Releaser() {
  // Never destroyed: caches may be released while statics are torn down. Built
  // in static storage rather than on the heap, so that unloading the module
  // (dlclose) leaves no unreachable allocation behind.
  alignas(CDBNode_MemCached<std::string>) static unsigned char
      storage[sizeof(CDBNode_MemCached<std::string>)];
  // The releaser is built with the private default constructor, so its database, cache and slot
  // pointers are null: only Freemem may be called on it.
  static CDBNode_MemCached<std::string>* const releaser =
      new (storage) CDBNode_MemCached<std::string>();
  return releaser;
}

// ---- key-list records -----------------------------------------------------

void ParseKeyList(const std::string& text, const std::string& member,
                  std::map<std::string, bool>* keys) {
  Json::Value root;
  if (!ParseJsonLenient(text.data(), text.data() + text.size(), &root)) return;
  if (!root.isObject()) return;
  const Json::Value* list = root.find(member.data(), member.data() + member.size());
  if (list == nullptr || !list->isArray()) return;
  for (const Json::Value& element : *list) {
    const char* begin = nullptr;
    const char* end = nullptr;
    // The begin and end pointers keep a key whole even when it contains NUL.
    if (element.isString() && element.getString(&begin, &end)) {
      // A key listed twice is kept once, and a key already in the map keeps its flag.
      keys->emplace(std::string(begin, end), false);
    }
  }
}

void LoadKeyList(CCollectionDB& db, const std::string& key, const std::string& member,
                 std::map<std::string, bool>* keys) {
  std::string text;
  if (db.Get(key, &text)) ParseKeyList(text, member, keys);
}

namespace {

// The record text of the keys that `for_each_key(append)` hands to `append`
// in ascending order.
template <class ForEachKey>
std::string FormatKeys(const std::string& member, ForEachKey for_each_key) {
  Json::Value list(Json::arrayValue);
  // Keys are appended in the order they are handed over, so the ascending order of the record
  // comes from the caller's container.
  for_each_key(
      [&](std::string_view key) { list.append(Json::Value(key.data(), key.data() + key.size())); });
  Json::Value root(Json::objectValue);
  root[member] = std::move(list);
  return WriteStyledJson(root);
}

}  // namespace

std::string FormatKeyList(const std::string& member, const std::map<std::string, bool>& keys) {
  return FormatKeys(member, [&](auto append) {
    for (const auto& entry : keys) append(entry.first);
  });
}

std::string FormatKeyList(const std::string& member, const FlatKeySet& keys) {
  return FormatKeys(
      member, [&](auto append) { keys.ForEach([&](std::string_view key, bool) { append(key); }); });
}

CDBJsonOp_MemCached::CDBJsonOp_MemCached(CCollectionDB& db, CKeySetCache& cache,
                                         const std::string& key, const std::string& member)
    : db_(&db),
      cache_(&cache),
      member_(member),
      slot_(cache.FindOrLoad(key, Releaser(), [&](CKeySetCache::Entry* entry) {
        std::string text;
        if (db.TakeEvicted(CCollectionDB::kEvictedKeySet, key, &text)) {
          // A failed decode can leave the keys read before the fault, so the partial set is
          // dropped and the node starts empty.
          if (!DecodeEvictedKeySet(text, &entry->node.keys)) entry->node.keys.Clear();
          entry->diverged = true;
          return;
        }
        // The map sorts the keys and removes duplicates, so they reach the node's set once each
        // and in ascending order, whatever the order in the record.
        std::map<std::string, bool> loaded;
        LoadKeyList(db, key, member, &loaded);
        for (const auto& listed : loaded) entry->node.keys.Insert(listed.first, false);
      })) {}

bool CDBJsonOp_MemCached::Insert(const std::string& key, size_t* size_after) {
  // This changes memory only; the record gets the new key at the next successful Save.
  bool added = slot_.node->keys.Insert(key, true);
  if (added) cache_->Recharge(slot_.entry);
  if (size_after != nullptr) *size_after = slot_.node->keys.size();
  return added;
}

bool CDBJsonOp_MemCached::Save() {
  bool written = db_->PutCached(slot_.RecordKey(), FormatKeyList(member_, slot_.node->keys));
  // The unsaved flags are cleared even when the write failed; from then on the diverged mark alone
  // tells that the store lacks this set.
  slot_.node->keys.MarkSaved();
  slot_.entry->diverged = !written;
  return written;
}

void CDBJsonOp_MemCached::Clear() {
  slot_.node->keys.Clear();
  cache_->Recharge(slot_.entry);
  // The reset clears the set after deleting its record: both are empty now.
  slot_.entry->diverged = false;
}

std::map<std::string, bool> CDBJsonOp_MemCached::Keys() const {
  std::map<std::string, bool> keys;
  slot_.node->keys.ForEach([&](std::string_view key, bool unsaved) {
    // Keys arrive in ascending order, so the end is the right hint for each and no search of the
    // map is needed.
    keys.emplace_hint(keys.end(), std::string(key), unsaved);
  });
  return keys;
}

void CDBJsonOp_MemCached::Freemem(CMemCachedNode* node) {
  // The cast relies on this releaser being handed key-set nodes only, which holds because the
  // constructor passes it to a CKeySetCache.
  static_cast<CDBKeySet_MemCached*>(node)->keys.Clear();
}

IMemCached_Freemem* CDBJsonOp_MemCached::Releaser() {
  // As above: never destroyed, and no heap allocation of its own.
  alignas(CDBJsonOp_MemCached) static unsigned char storage[sizeof(CDBJsonOp_MemCached)];
  static CDBJsonOp_MemCached* const releaser = new (storage) CDBJsonOp_MemCached();
  return releaser;
}
