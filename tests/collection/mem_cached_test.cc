// The record caches and their access objects: load once, write through,
// never refreshed (a deleted record keeps its cached value), key-list order
// and bytes, invalid key-list records, release.
#include "collection/mem_cached.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <memory>

#include "collection/collection_db.h"
#include "frame/json_reader.h"
#include "tests/support/collection_test_env.h"

namespace {

using coll_test::TempDir;

std::vector<std::string> KeysOf(const std::map<std::string, bool>& set) {
  std::vector<std::string> keys;
  for (const auto& entry : set) keys.push_back(entry.first);
  return keys;
}

// The array under `member` of a stored key-list record, in stored order.
std::vector<std::string> StoredList(CCollectionDB& db, const std::string& key,
                                    const std::string& member) {
  std::string text;
  if (!db.Get(key, &text)) return {};
  Json::Value root;
  if (!ParseJsonLenient(text.data(), text.data() + text.size(), &root)) return {"<invalid>"};
  std::vector<std::string> keys;
  for (const Json::Value& element : root[member]) keys.push_back(element.asString());
  return keys;
}

class MemCachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coll_test::MakeInstallDir(dir_.path());
    db_.SetPaths(dir_.path());
    ASSERT_TRUE(db_.Open());
  }
  TempDir dir_;
  CCollectionDB db_;
};

TEST_F(MemCachedTest, ValueIsLoadedOnceAndKeptAfterTheRecordIsDeleted) {
  ASSERT_TRUE(db_.Put("k", "1545188400"));
  EXPECT_EQ(CDBNode_MemCached<std::string>(db_, db_.value_cache(), "k").Value(), "1545188400");
  ASSERT_TRUE(db_.Delete("k"));
  ASSERT_TRUE(db_.Put("other", "x"));
  // Cached: the database is not read again.
  EXPECT_EQ(CDBNode_MemCached<std::string>(db_, db_.value_cache(), "k").Value(), "1545188400");
  EXPECT_EQ(db_.value_cache().size(), 1u);
  // A key never seen loads as empty when the record is missing.
  EXPECT_EQ(CDBNode_MemCached<std::string>(db_, db_.value_cache(), "absent").Value(), "");

  // Released (as at unload): the next access reads the database again.
  db_.ReleaseCaches();
  EXPECT_TRUE(db_.value_cache().empty());
  EXPECT_EQ(CDBNode_MemCached<std::string>(db_, db_.value_cache(), "k").Value(), "");
}

TEST_F(MemCachedTest, ValueWriteGoesThroughAtOnce) {
  CDBNode_MemCached<std::string> node(db_, db_.value_cache(), "k");
  EXPECT_TRUE(node.SetValue("v1"));
  std::string stored;
  ASSERT_TRUE(db_.Get("k", &stored));
  EXPECT_EQ(stored, "v1");
  EXPECT_EQ(CDBNode_MemCached<std::string>(db_, db_.value_cache(), "k").Value(), "v1");
}

TEST(MemCachedClosed, ValueWriteFailsButTheNodeKeepsTheNewValue) {
  CCollectionDB db;  // never opened
  CDBNode_MemCached<std::string> node(db, db.value_cache(), "k");
  EXPECT_EQ(node.Value(), "");
  EXPECT_FALSE(node.SetValue("v"));
  EXPECT_EQ(CDBNode_MemCached<std::string>(db, db.value_cache(), "k").Value(), "v");

  CDBJsonOp_MemCached list(db, db.keyset_cache(), "l", "allkeyvalue");
  EXPECT_TRUE(list.Insert("a"));
  EXPECT_FALSE(list.Save());
  EXPECT_EQ(KeysOf(list.Keys()), std::vector<std::string>{"a"});
}

TEST_F(MemCachedTest, KeyListLoadsSortedWithoutDuplicatesAndSavesInOrder) {
  ASSERT_TRUE(db_.Put("l", "/* stored elsewhere */ {\"allkeyvalue\": [\"b\", \"a\", \"b\"]}"));
  CDBJsonOp_MemCached list(db_, db_.keyset_cache(), "l", "allkeyvalue");
  EXPECT_EQ(KeysOf(list.Keys()), (std::vector<std::string>{"a", "b"}));
  for (const auto& entry : list.Keys()) EXPECT_FALSE(entry.second) << "loaded keys are saved";

  size_t size = 0;
  EXPECT_FALSE(list.Insert("a", &size));
  EXPECT_EQ(size, 2u);
  EXPECT_TRUE(list.Insert("C", &size));
  EXPECT_EQ(size, 3u);
  EXPECT_TRUE(list.Keys().at("C")) << "an added key is unsaved";
  EXPECT_TRUE(list.Save());
  EXPECT_FALSE(list.Keys().at("C"));
  // Ascending bytes: upper-case letters before lower-case ones.
  EXPECT_EQ(StoredList(db_, "l", "allkeyvalue"), (std::vector<std::string>{"C", "a", "b"}));

  list.Clear();
  EXPECT_TRUE(CDBJsonOp_MemCached(db_, db_.keyset_cache(), "l", "allkeyvalue").Keys().empty());
  EXPECT_EQ(StoredList(db_, "l", "allkeyvalue").size(), 3u) << "clear leaves the database alone";
}

// GBK keys are stored as their bytes: jsoncpp's own writer would store
// escapes that read back as a different key.
TEST_F(MemCachedTest, KeyListKeepsNonAsciiKeyBytesAcrossSaveAndLoad) {
  const std::string gbk_key = "\xc4\xe3\xba\xc3";  // 你好
  {
    CDBJsonOp_MemCached list(db_, db_.keyset_cache(), "l", "allkeyvalue");
    list.Insert(gbk_key);
    ASSERT_TRUE(list.Save());
  }
  std::string text;
  ASSERT_TRUE(db_.Get("l", &text));
  EXPECT_NE(text.find("\"" + gbk_key + "\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\\u"), std::string::npos) << text;

  db_.ReleaseCaches();
  CDBJsonOp_MemCached reloaded(db_, db_.keyset_cache(), "l", "allkeyvalue");
  EXPECT_EQ(KeysOf(reloaded.Keys()), std::vector<std::string>{gbk_key});
  EXPECT_FALSE(reloaded.Insert(gbk_key)) << "a stored GBK key is not new after a restart";
}

TEST_F(MemCachedTest, InvalidKeyListRecordsLoadAsAnEmptyOrPartialSet) {
  struct Case {
    const char* what;
    std::string record;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"not JSON", "{\"allkeyvalue\": [\"a\"", {}},
      {"binary garbage", std::string("\x00\xff\x01", 3), {}},
      {"root is an array", "[\"a\"]", {}},
      {"member missing", "{\"urlquery\": [\"a\"]}", {}},
      {"member not an array", "{\"allkeyvalue\": \"a\"}", {}},
      {"non-string elements ignored",
       "{\"allkeyvalue\": [1, \"a\", null, [\"b\"], {}, true, \"c\"]}",
       {"a", "c"}},
      {"deep nesting", std::string(100000, '['), {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "bad" + std::to_string(n++);
    ASSERT_TRUE(db_.Put(key, c.record));
    CDBJsonOp_MemCached list(db_, db_.keyset_cache(), key, "allkeyvalue");
    EXPECT_EQ(KeysOf(list.Keys()), c.keys) << c.what;
    // The set stays usable: a key can be added and saved over the bad record.
    EXPECT_TRUE(list.Insert("z"));
    EXPECT_TRUE(list.Save());
    std::vector<std::string> expected = c.keys;
    expected.push_back("z");
    EXPECT_EQ(StoredList(db_, key, "allkeyvalue"), expected) << c.what;
  }
}

TEST_F(MemCachedTest, DirectLoadBypassesTheCache) {
  ASSERT_TRUE(db_.Put("q", "{\"urlquery\": [\"id\"]}"));
  std::map<std::string, bool> keys;
  LoadKeyList(db_, "q", "urlquery", &keys);
  EXPECT_EQ(KeysOf(keys), std::vector<std::string>{"id"});
  EXPECT_TRUE(db_.keyset_cache().empty());
}

// Under a budget the least recently used entries go first; the cache's
// bytes end within the budget and a dropped entry reloads from the store.
TEST_F(MemCachedTest, TrimDropsTheLeastRecentlyUsedEntriesUntilWithinTheBudget) {
  const size_t budget = 16 * 1024;
  db_.value_cache().set_budget(budget);
  const auto key = [](int i) { return "key" + std::to_string(i); };
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(CDBNode_MemCached<std::string>(db_, db_.value_cache(), key(i))
                    .SetValue("a value longer than fifteen bytes " + std::to_string(i)));
    // key0 is used with every record: it stays the most recently used.
    EXPECT_EQ(CDBNode_MemCached<std::string>(db_, db_.value_cache(), key(0)).Value().size(), 35u);
    db_.TrimCaches();
    EXPECT_LE(db_.value_cache().bytes(), budget) << i;
  }
  EXPECT_LT(db_.value_cache().size(), 1000u);
  EXPECT_GT(db_.value_cache().size(), 10u);
  EXPECT_NE(db_.value_cache().Find(key(0)), nullptr);
  EXPECT_NE(db_.value_cache().Find(key(999)), nullptr);
  EXPECT_EQ(db_.value_cache().Find(key(1)), nullptr);
  EXPECT_EQ(db_.evicted_records(), 0u) << "entries the store holds are simply dropped";
  EXPECT_EQ(CDBNode_MemCached<std::string>(db_, db_.value_cache(), key(1)).Value(),
            "a value longer than fifteen bytes 1");
}

// A node that holds what the store does not is kept beside it while evicted,
// taken back on its next use, and forgotten at the next open.
TEST(MemCachedEviction, DivergedEntriesAreKeptWhileEvictedAndForgottenAtTheNextOpen) {
  TempDir dir;
  coll_test::MakeInstallDir(dir.path());
  auto open = [&] {
    auto db = std::make_unique<CCollectionDB>();
    db->SetPaths(dir.path());
    EXPECT_TRUE(db->Open());
    db->value_cache().set_budget(0);
    db->keyset_cache().set_budget(0);
    return db;
  };
  std::unique_ptr<CCollectionDB> db = open();
  ASSERT_TRUE(CDBNode_MemCached<std::string>(*db, db->value_cache(), "k").SetValue("kept"));
  {
    CDBJsonOp_MemCached list(*db, db->keyset_cache(), "s", "allkeyvalue");
    list.Insert("unsaved");
    CDBNode_MemCached<std::string> node(*db, db->value_cache(), "k");
    ASSERT_TRUE(db->Delete("k"));  // the node keeps "kept"
  }
  db->TrimCaches();
  EXPECT_TRUE(db->value_cache().empty());
  EXPECT_TRUE(db->keyset_cache().empty());
  EXPECT_EQ(db->evicted_records(), 2u);
  EXPECT_EQ(CDBNode_MemCached<std::string>(*db, db->value_cache(), "k").Value(), "kept");
  EXPECT_EQ((CDBJsonOp_MemCached(*db, db->keyset_cache(), "s", "allkeyvalue").Keys()),
            (std::map<std::string, bool>{{"unsaved", true}}));
  EXPECT_EQ(db->evicted_records(), 0u) << "taken back";
  db->TrimCaches();
  EXPECT_EQ(db->evicted_records(), 2u) << "still diverged: evicted again";

  db.reset();  // the store is locked while open
  db = open();
  EXPECT_EQ(db->evicted_records(), 0u);
  EXPECT_EQ(CDBNode_MemCached<std::string>(*db, db->value_cache(), "k").Value(), "");
  EXPECT_TRUE(CDBJsonOp_MemCached(*db, db->keyset_cache(), "s", "allkeyvalue").Keys().empty());
  db.reset();
  EXPECT_TRUE(coll_test::StoreContents(dir.path() + "/data/collection2/dccdb").empty())
      << "no evicted record is left after an open";
}

}  // namespace
