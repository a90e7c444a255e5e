// Record keys in the caches: a key of the store's form (32 lower-case hex
// digits) is cached as its digest bytes, every other text as it is. Either
// way a node belongs to exactly one key text, and the database sees that
// text byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "collection/collection_db.h"
#include "collection/mem_cached.h"
#include "tests/support/collection_test_env.h"

namespace {

using coll_test::TempDir;

const std::string kDigest = "0123456789abcdef0123456789abcdef";

class MemCachedKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coll_test::MakeInstallDir(dir_.path());
    db_.SetPaths(dir_.path());
    ASSERT_TRUE(db_.Open());
  }
  std::string Stored(const std::string& key) {
    std::string text;
    return db_.Get(key, &text) ? text : "<missing>";
  }
  TempDir dir_;
  CCollectionDB db_;
};

// Keys that look alike must not share a node: each gets its own value and
// record, and the value written is found again under the same text only.
TEST_F(MemCachedKeyTest, NearDigestKeysKeepTheirOwnNodesAndRecords) {
  const std::string keys[] = {
      kDigest,
      "0123456789ABCDEF0123456789ABCDEF",   // upper case: another record
      "0123456789abcdef0123456789abcde",    // 31 digits
      "0123456789abcdef0123456789abcdef0",  // 33 digits
      "0123456789abcdef0123456789abcdeg",   // not hex
      std::string("0123456789abcdef0123456789abcde\0", 32),
      "ffffffffffffffffffffffffffffffff",
      "00000000000000000000000000000000",
  };
  int n = 0;
  for (const std::string& key : keys) {
    CDBNode_MemCached<std::string> node(db_, db_.value_cache(), key);
    EXPECT_EQ(node.Value(), "") << n;
    EXPECT_TRUE(node.SetValue("v" + std::to_string(n++)));
  }
  EXPECT_EQ(db_.value_cache().size(), sizeof keys / sizeof keys[0]);
  n = 0;
  for (const std::string& key : keys) {
    const std::string expected = "v" + std::to_string(n++);
    EXPECT_EQ(Stored(key), expected) << key;
    EXPECT_EQ(CDBNode_MemCached<std::string>(db_, db_.value_cache(), key).Value(), expected);
  }
}

TEST_F(MemCachedKeyTest, DigestKeyedNodesAreCachedSavedUnderTheirTextAndReleased) {
  ASSERT_TRUE(db_.Put(kDigest, "{\"allkeyvalue\": [\"b\"]}"));
  {
    CDBJsonOp_MemCached list(db_, db_.keyset_cache(), kDigest, "allkeyvalue");
    EXPECT_TRUE(list.Insert("a"));
    ASSERT_TRUE(list.Save());
  }
  ASSERT_TRUE(db_.Delete(kDigest));
  // Cached: the deleted record's keys are still served.
  EXPECT_EQ(CDBJsonOp_MemCached(db_, db_.keyset_cache(), kDigest, "allkeyvalue").Keys().size(), 2u);
  EXPECT_EQ(db_.keyset_cache().size(), 1u);

  ASSERT_TRUE(db_.Put(kDigest, "{\"allkeyvalue\": [\"c\"]}"));
  db_.ReleaseCaches();
  EXPECT_TRUE(db_.keyset_cache().empty());
  CDBJsonOp_MemCached reloaded(db_, db_.keyset_cache(), kDigest, "allkeyvalue");
  ASSERT_EQ(reloaded.Keys().size(), 1u);
  EXPECT_EQ(reloaded.Keys().begin()->first, "c");
}

TEST(MemCacheDigest, ParsesOnlyTheStoresFormAndFormatsBackTheSameText) {
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {kDigest, true},
      {"d41d8cd98f00b204e9800998ecf8427e", true},
      {"D41D8CD98F00B204E9800998ECF8427E", false},
      {"d41d8cd98f00b204e9800998ecf8427", false},
      {"", false},
      {"d41d8cd98f00b204e9800998ecf8427e ", false},
      {"z41d8cd98f00b204e9800998ecf8427e", false},
  };
  for (const Case& c : cases) {
    MemCacheDigest digest{};
    EXPECT_EQ(ParseDigestKey(c.text, &digest), c.parses) << c.text;
    if (c.parses) {
      EXPECT_EQ(FormatDigestKey(digest), c.text);
    }
  }
}

}  // namespace
