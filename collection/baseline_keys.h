// Record keys of the baseline store. Every key is the MD5 (lower-case hex) of
// a name lower-cased byte by byte (only "A"-"Z" change), so URL identities,
// parameter kinds and keys that differ only in ASCII letter case share their
// records. The URL identity is hostname + "_" + port + "_" + url, as they
// arrive. Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "collection/collection_request.h"

constexpr int kUrlSlotCount = 12;
constexpr int kParamSlotCount = 6;

// URL-level slots.
enum UrlSlot {
  kSlotStartStudyTime = 0,
  kSlotQuerysMin = 1,
  kSlotQuerysMax = 2,
  kSlotQuerysDb = 3,
  kSlotCookiesMin = 4,
  kSlotCookiesMax = 5,
  kSlotCookiesDb = 6,
  kSlotPostsMin = 7,
  kSlotPostsMax = 8,
  kSlotPostsDb = 9,
  kSlotFileMark = 10,
  kSlotFirstScan = 11,
};

extern const char* const kUrlSlotNames[kUrlSlotCount];      // "_start_study_time", ...
extern const char* const kParamSlotNames[kParamSlotCount];  // "_value_len_min", ...

struct ParamBaselineKeys {
  const RequestParam* param = nullptr;  // borrowed from the request
  std::string keys[kParamSlotCount];
};

// The keys of one request; lives no longer than the request it points at. An
// empty key is one that was not formed (BuildReadBaselineKeys).
struct BaselineKeys {
  const CollectionRequest* request = nullptr;
  std::string url_keys[kUrlSlotCount];
  std::vector<ParamBaselineKeys> params;  // one per parameter, request order
};

// "A"-"Z" -> "a"-"z"; every other byte unchanged.
std::string LowerAscii(const std::string& text);
std::string UrlIdentity(const CollectionRequest& request);
// Md5Hex(lower(identity + slot name)).
std::string UrlSlotKey(const std::string& identity, int slot);
// Md5Hex(lower(identity + "_" + kind + "_" + key + slot name)).
std::string ParamSlotKey(const std::string& identity, const std::string& kind,
                         const std::string& key, int slot);

// Fills `keys` (expected empty) for `request`; always succeeds.
void BuildBaselineKeys(const CollectionRequest& request, BaselineKeys& keys);
// Fills only what a record's tracking reads outside a reset: the URL slots 0
// (start time), 11 (key set) and, with a page path, 10 (file mark), and one
// entry per parameter without its keys. ResetBaseline forms the rest itself.
// Each key costs an MD5 over a name, and a harmless ten-parameter request
// would otherwise form 72 of them for the three it reads.
void BuildReadBaselineKeys(const CollectionRequest& request, BaselineKeys& keys);
