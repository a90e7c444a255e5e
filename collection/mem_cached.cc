#include "collection/mem_cached.h"

#include <new>

#include <json/json.h>

#include "collection/collection_db.h"
#include "frame/json_writer.h"

namespace {

// The cache entry of `key`; a missing one is created, loaded with `load` and
// entered with `releaser`. A node whose load or entry throws is destroyed.
template <class Node, class Load>
typename std::unordered_map<std::string, MemCachedEntry<Node>>::iterator FindOrLoad(
    std::unordered_map<std::string, MemCachedEntry<Node>>& cache, const std::string& key,
    IMemCached_Freemem* releaser, Load load) {
  auto found = cache.find(key);
  if (found != cache.end()) return found;
  auto* node = new Node;
  try {
    load(node);
    return cache.emplace(key, MemCachedEntry<Node>{node, releaser}).first;
  } catch (...) {
    delete node;
    throw;
  }
}

}  // namespace

// ---- string records -------------------------------------------------------

CDBNode_MemCached<std::string>::CDBNode_MemCached(CCollectionDB& db, CValueCache& cache,
                                                  const std::string& key)
    : db_(&db) {
  auto found = FindOrLoad(cache, key, Releaser(), [&](CDBValue_MemCached* node) {
    if (!db.Get(key, &node->value)) node->value.clear();
  });
  key_ = &found->first;
  node_ = found->second.node;
}

std::string CDBNode_MemCached<std::string>::Value() const { return node_->value; }

bool CDBNode_MemCached<std::string>::SetValue(const std::string& value) {
  node_->value = value;
  return db_->Put(*key_, node_->value);
}

void CDBNode_MemCached<std::string>::Freemem(CMemCachedNode* node) {
  delete static_cast<CDBValue_MemCached*>(node);
}

IMemCached_Freemem* CDBNode_MemCached<std::string>::Releaser() {
  // Never destroyed: caches may be released while statics are torn down. Built
  // in static storage rather than on the heap, so that unloading the module
  // (dlclose) leaves no unreachable allocation behind.
  alignas(CDBNode_MemCached<std::string>) static unsigned char
      storage[sizeof(CDBNode_MemCached<std::string>)];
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
    if (element.isString() && element.getString(&begin, &end)) {
      keys->emplace(std::string(begin, end), false);
    }
  }
}

void LoadKeyList(CCollectionDB& db, const std::string& key, const std::string& member,
                 std::map<std::string, bool>* keys) {
  std::string text;
  if (db.Get(key, &text)) ParseKeyList(text, member, keys);
}

std::string FormatKeyList(const std::string& member, const std::map<std::string, bool>& keys) {
  Json::Value list(Json::arrayValue);
  for (const auto& entry : keys) {
    list.append(Json::Value(entry.first.data(), entry.first.data() + entry.first.size()));
  }
  Json::Value root(Json::objectValue);
  root[member] = std::move(list);
  return WriteStyledJson(root);
}

CDBJsonOp_MemCached::CDBJsonOp_MemCached(CCollectionDB& db, CKeySetCache& cache,
                                         const std::string& key, const std::string& member)
    : db_(&db), member_(member) {
  auto found = FindOrLoad(cache, key, Releaser(), [&](CDBKeySet_MemCached* node) {
    LoadKeyList(db, key, member, &node->keys);
  });
  key_ = &found->first;
  node_ = found->second.node;
}

bool CDBJsonOp_MemCached::Insert(const std::string& key, size_t* size_after) {
  bool added = node_->keys.emplace(key, true).second;
  if (size_after != nullptr) *size_after = node_->keys.size();
  return added;
}

bool CDBJsonOp_MemCached::Save() {
  bool written = db_->Put(*key_, FormatKeyList(member_, node_->keys));
  for (auto& entry : node_->keys) entry.second = false;
  return written;
}

void CDBJsonOp_MemCached::Clear() { node_->keys.clear(); }

void CDBJsonOp_MemCached::Freemem(CMemCachedNode* node) {
  delete static_cast<CDBKeySet_MemCached*>(node);
}

IMemCached_Freemem* CDBJsonOp_MemCached::Releaser() {
  // As above: never destroyed, and no heap allocation of its own.
  alignas(CDBJsonOp_MemCached) static unsigned char storage[sizeof(CDBJsonOp_MemCached)];
  static CDBJsonOp_MemCached* const releaser = new (storage) CDBJsonOp_MemCached();
  return releaser;
}
