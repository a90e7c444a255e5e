#include "collection/baseline_keys.h"

#include "text/text_helpers.h"

// Indexed by UrlSlot, so the order must follow that enum. The text goes into the hash: changing a
// name leaves records stored under the old one unreachable.
const char* const kUrlSlotNames[kUrlSlotCount] = {
    "_start_study_time", "_querys_min", "_querys_max", "_querys_db", "_cookies_min", "_cookies_max",
    "_cookies_db",       "_posts_min",  "_posts_max",  "_posts_db",  "_file_mark",   "_first_scan",
};

const char* const kParamSlotNames[kParamSlotCount] = {
    "_value_len_min", "_value_len_max",      "_value_len_ave",
    "_value_sqlkey",  "_value_cdtype_paths", "_value_dbtypes",
};

std::string LowerAscii(const std::string& text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Host "Example.com", port "80" and url "/A.php" give "Example.com_80_/A.php"; letter case is
// folded later, when a key is hashed.
std::string UrlIdentity(const CollectionRequest& request) {
  std::string identity;
  identity.reserve(request.hostname.size() + request.port.size() + request.url.size() + 2);
  identity.append(request.hostname).append(1, '_').append(request.port).append(1, '_');
  identity.append(request.url);
  return identity;
}

std::string UrlSlotKey(const std::string& identity, int slot) {
  return Md5Hex(LowerAscii(identity + kUrlSlotNames[slot]));
}

std::string ParamSlotKey(const std::string& identity, const std::string& kind,
                         const std::string& key, int slot) {
  std::string name;
  // 24 covers the two underscores and the longest slot name (19 characters), so the appends need
  // no reallocation.
  name.reserve(identity.size() + kind.size() + key.size() + 24);
  name.append(identity).append(1, '_').append(kind).append(1, '_').append(key);
  name.append(kParamSlotNames[slot]);
  return Md5Hex(LowerAscii(name));
}

namespace {

// Whether a record's tracking reads the URL slot outside a reset.
bool ReadSlot(const CollectionRequest& request, int slot) {
  // Must match what TrackNewKeys and UpdateStudyState read: a slot they read but missing here
  // would be looked up under an empty key.
  return slot == kSlotStartStudyTime || slot == kSlotFirstScan ||
         (slot == kSlotFileMark && !request.urlfilepath.empty());
}

// Every key (`all`), or only the URL slots ReadSlot names; one entry per
// parameter either way, with its keys only when `all`.
void FillKeys(const CollectionRequest& request, bool all, BaselineKeys& keys) {
  keys.request = &request;
  const std::string identity = UrlIdentity(request);
  for (int slot = 0; slot < kUrlSlotCount; ++slot) {
    // A skipped slot keeps what `keys` already held, hence the need for an empty one on entry.
    if (all || ReadSlot(request, slot)) keys.url_keys[slot] = UrlSlotKey(identity, slot);
  }
  keys.params.clear();
  keys.params.reserve(request.params.size());
  for (const RequestParam& param : request.params) {
    keys.params.emplace_back();
    ParamBaselineKeys& entry = keys.params.back();
    entry.param = &param;
    // The entry stays even without keys, because TrackNewKeys takes the parameter's name from it.
    if (!all) continue;
    for (int slot = 0; slot < kParamSlotCount; ++slot) {
      entry.keys[slot] = ParamSlotKey(identity, param.kind, param.key, slot);
    }
  }
}

}  // namespace

void BuildBaselineKeys(const CollectionRequest& request, BaselineKeys& keys) {
  FillKeys(request, true, keys);
}

void BuildReadBaselineKeys(const CollectionRequest& request, BaselineKeys& keys) {
  FillKeys(request, false, keys);
}
