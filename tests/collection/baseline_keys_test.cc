// Record keys of the baseline store: the digest names, slot order, and the
// ASCII-only case folding that lets letter-case variants share records.
#include "collection/baseline_keys.h"

#include <gtest/gtest.h>

#include "tests/support/collection_test_env.h"

namespace {

using coll_test::MakeRequest;
using coll_test::Param;

// Digests computed independently (md5sum of the names).
TEST(BaselineKeys, KeysAreDigestsOfTheLowerCasedNames) {
  struct Case {
    const char* what;
    std::string key;
    const char* digest;
  };
  const Case cases[] = {
      {"url slot 0 of h/80//a", UrlSlotKey("h_80_/a", kSlotStartStudyTime),
       "851fd0653c59ce79ee4cfede3e8ca1ae"},
      {"param slot 3 of urlquery ID", ParamSlotKey("h_80_/a", "urlquery", "ID", 3),
       "5f64da46efa01e4d3826a2996dc98252"},
      {"url slot 11 of Example/80//Login", UrlSlotKey("Example_80_/Login", kSlotFirstScan),
       "26f1cead004584da7619610bdf52b52e"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.key, c.digest) << c.what;
}

// Every slot's key for one URL and one parameter, against digests computed
// with md5sum of the lower-cased texts (for example
// printf '%s' 'host_80_/path_start_study_time' | md5sum), so that a slot
// name misspelt in the code's table cannot pass.
TEST(BaselineKeys, EverySlotNameGivesItsIndependentDigest) {
  struct Slot {
    const char* name;  // for messages only
    const char* digest;
  };
  const Slot url_slots[kUrlSlotCount] = {
      {"_start_study_time", "32e5042dc6f5620978c68bdb6a39a8f3"},
      {"_querys_min", "7f5d5c6223ee235bed20856205857b52"},
      {"_querys_max", "ae1e19994a72ad921dfafd2a39428db0"},
      {"_querys_db", "caa51553e085919b652f5a6edcee4079"},
      {"_cookies_min", "97d1f8ef9f06f7021eea481e639ac63a"},
      {"_cookies_max", "9abed65ca22399445171e25be28e7e9f"},
      {"_cookies_db", "32fee5c45033a2d747f57ac42ddef2e0"},
      {"_posts_min", "1a15f9a96fb0c44e8271a9faf9d3e80d"},
      {"_posts_max", "32c10a0e3f58057d77f84ebb23f155be"},
      {"_posts_db", "4c1a58d7b34a04d3463cb15fed2fbe79"},
      {"_file_mark", "9ce5eaa3ac3a46c1930cd18bd0a4e75d"},
      {"_first_scan", "66c8829fb74ccfc7c976824eab5324ef"},
  };
  const Slot param_slots[kParamSlotCount] = {
      {"_value_len_min", "19534157fb09dcc17685fad5bcd930f5"},
      {"_value_len_max", "900d2a34e6d40f0c8c510ed14ef91554"},
      {"_value_len_ave", "543b226a7c5db99c26f542aad528906b"},
      {"_value_sqlkey", "851f3271bc51a509b91421f53a02658f"},
      {"_value_cdtype_paths", "348eb45e03878687bfa1e2c7486c5be5"},
      {"_value_dbtypes", "befef3cf904d6c3d214085d41d077c04"},
  };
  for (int i = 0; i < kUrlSlotCount; ++i)
    EXPECT_EQ(UrlSlotKey("Host_80_/Path", i), url_slots[i].digest) << url_slots[i].name;
  for (int j = 0; j < kParamSlotCount; ++j)
    EXPECT_EQ(ParamSlotKey("Host_80_/Path", "urlquery", "ID", j), param_slots[j].digest)
        << param_slots[j].name;
}

TEST(BaselineKeys, BuildFillsEverySlotInOrderAndOneEntryPerParameter) {
  CollectionRequest request = MakeRequest(
      "h", "80", "/a", {Param("urlquery", "ID"), Param("cookie", "s"), Param("urlquery", "ID")});
  BaselineKeys keys;
  BuildBaselineKeys(request, keys);
  EXPECT_EQ(keys.request, &request);
  for (int slot = 0; slot < kUrlSlotCount; ++slot) {
    EXPECT_EQ(keys.url_keys[slot], UrlSlotKey("h_80_/a", slot)) << slot;
    EXPECT_EQ(keys.url_keys[slot].size(), 32u);
  }
  EXPECT_EQ(keys.url_keys[0], "851fd0653c59ce79ee4cfede3e8ca1ae");
  ASSERT_EQ(keys.params.size(), 3u);
  for (size_t i = 0; i < keys.params.size(); ++i) {
    EXPECT_EQ(keys.params[i].param, &request.params[i]);
    for (int slot = 0; slot < kParamSlotCount; ++slot) {
      EXPECT_EQ(keys.params[i].keys[slot],
                ParamSlotKey("h_80_/a", request.params[i].kind, request.params[i].key, slot));
    }
  }
  EXPECT_EQ(keys.params[0].keys[3], "5f64da46efa01e4d3826a2996dc98252");
  // Repeated keys get their own entry; the kind is part of the name.
  EXPECT_EQ(keys.params[0].keys[0], keys.params[2].keys[0]);
  EXPECT_NE(keys.params[0].keys[0], keys.params[1].keys[0]);
}

// The flow forms only the URL slots it reads outside a reset (the page-file
// mark only with a page path), each equal to the full set's, and one entry
// per parameter without keys.
TEST(BaselineKeys, ReadKeysAreTheFullSetsSlotsTheFlowReads) {
  for (const char* page : {"", "/var/www/a.php"}) {
    CollectionRequest request =
        MakeRequest("h", "80", "/a", {Param("urlquery", "ID"), Param("cookie", "s")});
    request.urlfilepath = page;
    BaselineKeys all;
    BuildBaselineKeys(request, all);
    BaselineKeys read;
    BuildReadBaselineKeys(request, read);
    EXPECT_EQ(read.request, &request);
    for (int slot = 0; slot < kUrlSlotCount; ++slot) {
      const bool formed = slot == kSlotStartStudyTime || slot == kSlotFirstScan ||
                          (slot == kSlotFileMark && *page != '\0');
      EXPECT_EQ(read.url_keys[slot], formed ? all.url_keys[slot] : "") << page << " " << slot;
    }
    ASSERT_EQ(read.params.size(), 2u);
    for (size_t i = 0; i < read.params.size(); ++i) {
      EXPECT_EQ(read.params[i].param, &request.params[i]);
      for (const std::string& key : read.params[i].keys) EXPECT_EQ(key, "");
    }
  }
}

TEST(BaselineKeys, AsciiCaseVariantsShareRecordsOtherBytesDoNot) {
  auto keys_of = [](const CollectionRequest& request) {
    BaselineKeys keys;
    BuildBaselineKeys(request, keys);
    return keys;
  };
  CollectionRequest upper = MakeRequest("Example", "80", "/Login", {Param("URLQUERY", "ID")});
  CollectionRequest lower = MakeRequest("example", "80", "/login", {Param("urlquery", "id")});
  BaselineKeys a = keys_of(upper);
  BaselineKeys b = keys_of(lower);
  for (int slot = 0; slot < kUrlSlotCount; ++slot) EXPECT_EQ(a.url_keys[slot], b.url_keys[slot]);
  for (int slot = 0; slot < kParamSlotCount; ++slot)
    EXPECT_EQ(a.params[0].keys[slot], b.params[0].keys[slot]);

  // Bytes above 0x7F are hashed as they are: 0xC4 and 0xE4 are a case pair
  // in Latin-1, not here; a different port is a different URL.
  EXPECT_NE(keys_of(MakeRequest("h\xc4", "80", "/a")).url_keys[0],
            keys_of(MakeRequest("h\xe4", "80", "/a")).url_keys[0]);
  EXPECT_NE(keys_of(MakeRequest("h", "81", "/a")).url_keys[0], a.url_keys[0]);
  EXPECT_EQ(LowerAscii("AZaz09@[`{\xc1\xff"), "azaz09@[`{\xc1\xff");
}

TEST(BaselineKeys, IdentityJoinsFieldsAsTheyArrive) {
  EXPECT_EQ(UrlIdentity(MakeRequest("h", "80", "/a%20b")), "h_80_/a%20b");
  EXPECT_EQ(UrlIdentity(MakeRequest("", "", "")), "__");
}

}  // namespace
