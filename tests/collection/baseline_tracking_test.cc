// Baseline tracking: new keys and the 100-key limit, the start time, the
// page-file check against the stored mark, and the reset.
#include "collection/baseline_tracking.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <climits>

#include "collection/mem_cached.h"
#include "frame/json_reader.h"
#include "frame/json_writer.h"
#include "platform/local_time.h"
#include "tests/support/collection_test_env.h"

namespace {

using coll_test::MakeRequest;
using coll_test::Param;
using coll_test::TempDir;

// Runs key tracking and the study-state step against a real store in a temporary directory. A test
// builds a request, derives its BaselineKeys, calls TrackNewKeys or UpdateStudyState, and reads
// the raw records back to see what was saved or deleted. Cached values matter as much as stored
// ones: a key set or mark already in memory can decide a result, so cases take a fresh URL or
// release the caches where that would blur them. The last two tests check the mark parser and the
// file size without a store.
class TrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before Open, which fails when the parent directories of the database are missing.
    coll_test::MakeInstallDir(dir_.path());
    db_.SetPaths(dir_.path());
    ASSERT_TRUE(db_.Open());
  }

  // The request's keys; the request must outlive them.
  BaselineKeys KeysFor(const CollectionRequest& request) {
    BaselineKeys keys;
    BuildBaselineKeys(request, keys);
    return keys;
  }

  // The requests share host, port and path, so whatever the names are, they work on the one key
  // set of h_80_/a.
  CollectionRequest WithKeys(std::vector<std::string> names) {
    std::vector<RequestParam> params;
    for (const std::string& name : names) params.push_back(Param("urlquery", name));
    return MakeRequest("h", "80", "/a", params);
  }

  // The stored "allkeyvalue" list of h/80//a, in stored order.
  std::vector<std::string> StoredKeys() {
    std::string text;
    // A missing record gives the same empty list as a record without keys; use Stored to tell the
    // two apart.
    if (!db_.Get(UrlSlotKey("h_80_/a", kSlotFirstScan), &text)) return {};
    Json::Value root;
    EXPECT_TRUE(ParseJsonLenient(text.data(), text.data() + text.size(), &root));
    std::vector<std::string> keys;
    for (const Json::Value& element : root["allkeyvalue"]) keys.push_back(element.asString());
    return keys;
  }

  // The marker text keeps a record with an empty value distinct from no record.
  std::string Stored(const std::string& key) {
    std::string value;
    return db_.Get(key, &value) ? value : "<missing>";
  }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first, while the directory under the open database
  // still belongs to the fixture.
  CCollectionDB db_;
};

TEST_F(TrackingTest, ReportsNewKeysOnceAndStoresTheSet) {
  struct Step {
    std::vector<std::string> keys;
    bool is_new;
    std::vector<std::string> stored;
  };
  // The steps share one store and build on each other, so their order matters. Repeats and request
  // order have no effect: b, a, a adds nothing to {a, b}. The stored order is by byte value, which
  // puts "ID" before "a" and "id" after "c".
  const Step steps[] = {
      {{"a", "b"}, true, {"a", "b"}},
      {{"a", "b"}, false, {"a", "b"}},
      {{"b", "a", "a"}, false, {"a", "b"}},
      {{"a", "c"}, true, {"a", "b", "c"}},
      {{"ID", "id"}, true, {"ID", "a", "b", "c", "id"}},  // letter case kept in the set
      {{}, false, {"ID", "a", "b", "c", "id"}},
  };
  for (const Step& step : steps) {
    CollectionRequest request = WithKeys(step.keys);
    EXPECT_EQ(TrackNewKeys(db_, KeysFor(request)), step.is_new)
        << ::testing::PrintToString(step.keys);
    EXPECT_EQ(StoredKeys(), step.stored);
  }
}

TEST_F(TrackingTest, RequestWithoutParametersIsNeverNew) {
  CollectionRequest request = WithKeys({});
  EXPECT_FALSE(TrackNewKeys(db_, KeysFor(request)));
  // Not even an empty list is written for such a request.
  EXPECT_EQ(Stored(UrlSlotKey("h_80_/a", kSlotFirstScan)), "<missing>");
}

// A set that already holds the most keys: a new key makes it exceed the
// limit, so nothing is saved or announced, and the key is not new again.
TEST_F(TrackingTest, KeySetAboveOneHundredKeysIsNeitherSavedNorAnnounced) {
  struct Case {
    size_t stored_before;
    bool is_new;
    size_t stored_after;
  };
  // Both sides of the limit: 99 stored keys plus "new" make 100, which is saved and announced; 100
  // plus "new" make 101, which is neither.
  const Case cases[] = {{99, true, 100}, {100, false, 100}};
  for (const Case& c : cases) {
    // The set cached by the first case already holds "new". Without this call the second case
    // could find the key known for that reason, and not because of the limit.
    db_.ReleaseCaches();
    std::map<std::string, bool> keys;
    for (size_t i = 0; i < c.stored_before; ++i)
      keys.emplace("k" + std::to_string(1000 + i), false);
    ASSERT_TRUE(db_.Put(UrlSlotKey("h_80_/a", kSlotFirstScan), FormatKeyList("allkeyvalue", keys)));
    // The raw text is compared later, since a count of 100 alone would not show a record rewritten
    // with other keys.
    const std::string before = Stored(UrlSlotKey("h_80_/a", kSlotFirstScan));

    CollectionRequest request = WithKeys({"new"});
    EXPECT_EQ(TrackNewKeys(db_, KeysFor(request)), c.is_new) << c.stored_before;
    EXPECT_EQ(StoredKeys().size(), c.stored_after) << c.stored_before;
    if (!c.is_new) {
      EXPECT_EQ(Stored(UrlSlotKey("h_80_/a", kSlotFirstScan)), before) << "nothing written";
      EXPECT_FALSE(TrackNewKeys(db_, KeysFor(request))) << "the key stays known while running";
      // A second unknown key meets a set that is already over the limit, so it is not announced
      // either.
      CollectionRequest other = WithKeys({"other"});
      EXPECT_FALSE(TrackNewKeys(db_, KeysFor(other)));
    }
  }
}

TEST(TrackingClosed, FailedSaveStillAnnouncesTheNewKey) {
  CCollectionDB db;  // not open: the save fails
  CollectionRequest request = MakeRequest("h", "80", "/a", {Param("urlquery", "a")});
  BaselineKeys keys;
  BuildBaselineKeys(request, keys);
  // The first call adds the key to the cached set although the save fails; the second call finds
  // it there and reports nothing new.
  EXPECT_TRUE(TrackNewKeys(db, keys));
  EXPECT_FALSE(TrackNewKeys(db, keys));
  QuestionableItemList items;
  EXPECT_FALSE(UpdateStudyState(db, keys, items)) << "the start time cannot be stored";
  EXPECT_TRUE(items.empty());
}

TEST_F(TrackingTest, StartTimeIsWrittenOnceWithTheCurrentTime) {
  CollectionRequest request = WithKeys({"a"});
  BaselineKeys keys = KeysFor(request);
  QuestionableItemList items;
  // The two clock readings enclose the call, so the test holds even if the second changes while it
  // runs.
  const int64_t before = platform::NowSeconds();
  ASSERT_TRUE(UpdateStudyState(db_, keys, items));
  const int64_t after = platform::NowSeconds();
  const std::string written = Stored(UrlSlotKey("h_80_/a", kSlotStartStudyTime));
  ASSERT_NE(written, "<missing>");
  const long long seconds = std::stoll(written);
  // stoll skips leading blanks and stops at the first character that is no digit; turning the
  // number back into text shows that the record holds nothing else.
  EXPECT_EQ(std::to_string(seconds), written) << "plain decimal text";
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_TRUE(items.empty());

  // A URL that already has a start time keeps it.
  CollectionRequest other = MakeRequest("h", "80", "/b");
  // Stored before the first UpdateStudyState for this URL, so the call meets an existing start
  // time.
  ASSERT_TRUE(db_.Put(UrlSlotKey("h_80_/b", kSlotStartStudyTime), "1545188400"));
  ASSERT_TRUE(UpdateStudyState(db_, KeysFor(other), items));
  EXPECT_EQ(Stored(UrlSlotKey("h_80_/b", kSlotStartStudyTime)), "1545188400");
}

// The page-file check against a stored mark of 1000 bytes.
TEST_F(TrackingTest, PageFileOfAnotherSizeThanTheMarkResetsTheBaseline) {
  struct Case {
    const char* what;
    std::string file_bytes;  // "<none>": no file; "<dir>": a directory
    bool reset;
  };
  // A reset needs a file size other than 0 that differs from the mark. The last three cases yield
  // no usable size and leave the baseline alone, although 0 also differs from 1000.
  const Case cases[] = {
      {"same size", std::string(1000, 'x'), false},
      {"other size", std::string(2000, 'x'), true},
      {"missing file", "<none>", false},
      {"empty file (size 0)", "", false},
      {"a directory", "<dir>", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A URL and page of its own for each case: a mark cached for an earlier URL cannot affect the
    // next. The number is raised in the next line, after both names have used the same value.
    const std::string url = "/page" + std::to_string(n);
    const std::string page = dir_.path() + "/page" + std::to_string(n++) + ".php";
    if (c.file_bytes == "<dir>") {
      boost::filesystem::create_directories(page);
    } else if (c.file_bytes != "<none>") {
      coll_test::WriteFile(page, c.file_bytes);
    }
    CollectionRequest request = MakeRequest("h", "80", url, {Param("urlquery", "id")});
    request.urlfilepath = page;
    BaselineKeys keys = KeysFor(request);
    ASSERT_TRUE(db_.Put(keys.url_keys[kSlotFileMark], "1000"));
    // Puts a first-scan record in the store, so that the checks below can see it survive or go.
    ASSERT_TRUE(TrackNewKeys(db_, keys));

    QuestionableItemList items;
    // The result is true with or without a reset; the item list is what tells them apart.
    EXPECT_TRUE(UpdateStudyState(db_, keys, items)) << c.what;
    if (!c.reset) {
      EXPECT_TRUE(items.empty()) << c.what;
      EXPECT_EQ(Stored(keys.url_keys[kSlotFileMark]), "1000") << c.what;
      EXPECT_NE(Stored(keys.url_keys[kSlotFirstScan]), "<missing>") << c.what;
      continue;
    }
    ASSERT_EQ(items.size(), 1u) << c.what;
    EXPECT_EQ(items[0].code, 2);
    Json::Value item;
    ASSERT_TRUE(
        ParseJsonLenient(items[0].text.data(), items[0].text.data() + items[0].text.size(), &item));
    EXPECT_EQ(item["type"].asString(), "baseline_reset");
    EXPECT_EQ(item["urlpath"].asString(), page);
    EXPECT_EQ(item["why"].asString(), "filesizeChange");
    EXPECT_EQ(item.size(), 3u);
    EXPECT_EQ(items[0].text, WriteStyledJson(item)) << "styled layout";
    // Includes the start-time slot: after a reset no start time is left behind by the same call.
    for (int slot = 0; slot < kUrlSlotCount; ++slot) {
      EXPECT_EQ(Stored(keys.url_keys[slot]), "<missing>") << c.what << " slot " << slot;
    }
  }
}

TEST_F(TrackingTest, EmptyPagePathOrEmptyMarkSkipsTheCheck) {
  const std::string page = dir_.path() + "/p.php";
  coll_test::WriteFile(page, std::string(2000, 'x'));
  // Here the mark exists but the request names no page; the second half has a page of 2000 bytes
  // but no stored mark.
  CollectionRequest no_path = MakeRequest("h", "80", "/np");
  BaselineKeys keys = KeysFor(no_path);
  ASSERT_TRUE(db_.Put(keys.url_keys[kSlotFileMark], "1000"));
  QuestionableItemList items;
  EXPECT_TRUE(UpdateStudyState(db_, keys, items));
  EXPECT_TRUE(items.empty());

  CollectionRequest no_mark = MakeRequest("h", "80", "/nm");
  no_mark.urlfilepath = page;
  EXPECT_TRUE(UpdateStudyState(db_, KeysFor(no_mark), items));
  EXPECT_TRUE(items.empty());
}

// The page path arrives in the local code page (GBK) and must name the file
// whose name the file system holds in UTF-8.
TEST_F(TrackingTest, GbkPagePathIsConvertedBeforeAskingTheFileSystem) {
  coll_test::WriteFile(dir_.path() + "/\xe9\xa1\xb5.php",
                       std::string(2000, 'x'));  // 页.php in UTF-8
  CollectionRequest request = MakeRequest("h", "80", "/gbk");
  request.urlfilepath = dir_.path() + "/\xd2\xb3.php";  // 页.php in GBK
  // Without the conversion no file of that name would be found, the size would be 0 and the reset
  // below would not happen.
  EXPECT_EQ(PageFileSize(request.urlfilepath), 2000);
  BaselineKeys keys = KeysFor(request);
  ASSERT_TRUE(db_.Put(keys.url_keys[kSlotFileMark], "1000"));
  QuestionableItemList items;
  ASSERT_TRUE(UpdateStudyState(db_, keys, items));
  ASSERT_EQ(items.size(), 1u);
  Json::Value item;
  ASSERT_TRUE(
      ParseJsonLenient(items[0].text.data(), items[0].text.data() + items[0].text.size(), &item));
  EXPECT_EQ(item["urlpath"].asString(), request.urlfilepath) << "the item keeps the GBK bytes";
}

// The reset deletes what the three kind lists name, the URL records and the
// key list, and clears the cached key set; cached string values (the mark
// among them) survive, so the next request resets again. The same with the
// keys the flow forms (only the ones read outside a reset).
TEST_F(TrackingTest, ResetDeletesTheWholeBaselineOfTheUrl) {
  for (auto build : {BuildBaselineKeys, BuildReadBaselineKeys}) {
    const std::string page = dir_.path() + "/r.php";
    coll_test::WriteFile(page, std::string(2000, 'x'));
    CollectionRequest request = MakeRequest("h", "80", "/a", {Param("urlquery", "a")});
    request.urlfilepath = page;
    // The full key set is used for preparing and checking records, whichever builder made the keys
    // handed to the code under test.
    const BaselineKeys all = KeysFor(request);
    BaselineKeys keys;
    build(request, keys);

    const std::string identity = "h_80_/a";
    // The reset learns the parameter names from these three lists, so a parameter record is
    // deleted if its kind and name appear here. "Name" checks that a capital letter still leads to
    // the right record.
    ASSERT_TRUE(db_.Put(all.url_keys[kSlotQuerysDb], "{\"urlquery\":[\"id\",\"Name\"]}"));
    ASSERT_TRUE(db_.Put(all.url_keys[kSlotCookiesDb], "{\"cookie\":[\"sid\"]}"));
    ASSERT_TRUE(db_.Put(all.url_keys[kSlotPostsDb], "{\"postdata\":[\"body\"]}"));
    std::vector<std::string> param_records;
    for (auto kind_key : {std::make_pair("urlquery", "id"), std::make_pair("urlquery", "Name"),
                          std::make_pair("cookie", "sid"), std::make_pair("postdata", "body")}) {
      for (int slot = 0; slot < kParamSlotCount; ++slot) {
        param_records.push_back(ParamSlotKey(identity, kind_key.first, kind_key.second, slot));
        // The values "9" and "5" are filler; the checks ask whether a record is still there.
        ASSERT_TRUE(db_.Put(param_records.back(), "9"));
      }
    }
    // A parameter record of a key that no kind list names stays.
    const std::string unlisted = ParamSlotKey(identity, "urlquery", "unlisted", 0);
    ASSERT_TRUE(db_.Put(unlisted, "9"));
    for (int slot : {1, 2, 4, 5, 7, 8}) ASSERT_TRUE(db_.Put(all.url_keys[slot], "5"));
    ASSERT_TRUE(db_.Put(all.url_keys[kSlotFileMark], "1000"));
    // Also holds in the second round, because the reset that ended the first one cleared the
    // cached key set and "a" is new again.
    ASSERT_TRUE(TrackNewKeys(db_, keys));

    QuestionableItemList items;
    ASSERT_TRUE(UpdateStudyState(db_, keys, items));
    ASSERT_EQ(items.size(), 1u);
    for (int slot = 0; slot < kUrlSlotCount; ++slot) {
      EXPECT_EQ(Stored(all.url_keys[slot]), "<missing>") << "url slot " << slot;
    }
    for (const std::string& key : param_records) EXPECT_EQ(Stored(key), "<missing>");
    EXPECT_EQ(Stored(unlisted), "9");
    // The reset left this record in place, so it is removed here before the next round.
    ASSERT_TRUE(db_.Delete(unlisted));

    // The key set was cleared: the key is new again and stored anew.
    EXPECT_TRUE(TrackNewKeys(db_, keys));
    EXPECT_EQ(StoredKeys(), std::vector<std::string>{"a"});
    // The cached mark still differs from the file: another reset, another item.
    ASSERT_TRUE(UpdateStudyState(db_, keys, items));
    // The list is not emptied between the calls: the second reset appends its item to the first.
    EXPECT_EQ(items.size(), 2u);
    EXPECT_EQ(Stored(all.url_keys[kSlotFirstScan]), "<missing>");
  }
}

TEST(PageFileMark, ReadsLikeADecimal32BitInteger) {
  struct Case {
    std::string text;
    int32_t value;
  };
  // Leading blanks and one sign are accepted, and reading stops at the first character that is no
  // digit. Text without a leading number gives 0, as in "- 5", where a blank parts sign and digit.
  // Values beyond 32 bits stop at the nearest limit. The explicit length 6 in the last case keeps
  // the NUL and what follows it in the string; the result is still 12.
  const Case cases[] = {
      {"1000", 1000},
      {"  \t42abc", 42},
      {"-7", -7},
      {"+7", 7},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"2147483647", INT_MAX},
      {"99999999999999999999", INT_MAX},
      {"-99999999999", INT_MIN},
      {std::string("12\0 34", 6), 12},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseFileMark(c.text), c.value) << c.text;
}

TEST(PageFileSize, CountsTheLowThirtyTwoBitsAsSigned) {
  TempDir dir;
  const std::string big = dir.path() + "/big";
  {
    // The inner block closes the stream, so the size is final before it is asked for.
    std::ofstream out(big, std::ios::binary);
    // The byte lands at offset 0x100000004, which makes the file 0x100000005 bytes long; the low
    // 32 bits are 5.
    out.seekp(0x100000005LL - 1);  // sparse: 4 GiB + 5 bytes
    out.put('x');
  }
  EXPECT_EQ(PageFileSize(big), 5);
  const std::string neg = dir.path() + "/neg";
  {
    std::ofstream out(neg, std::ios::binary);
    // The size becomes 0x80000001, which read as a signed 32-bit number is -2147483647, or INT_MIN
    // + 1.
    out.seekp(0x80000000LL);  // 2 GiB + 1 byte
    out.put('x');
  }
  EXPECT_EQ(PageFileSize(neg), INT_MIN + 1);
  // An empty path and a missing file give the same 0 as an empty file, the value that skips the
  // page check.
  EXPECT_EQ(PageFileSize(""), 0);
  EXPECT_EQ(PageFileSize(dir.path() + "/none"), 0);
}

}  // namespace
