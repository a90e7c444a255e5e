// The record caches under a memory budget: the analysis gives the same
// results, events and store records whether every entry stays cached or
// every entry is dropped after each record (a budget of zero), including the
// entries that hold what the store does not: a URL's key set past the
// tracked limit, and the start time and page mark that a reset deleted from
// the store while their nodes kept them.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collection/baseline_keys.h"
#include "collection/collection_analyzer.h"
#include "collection/mem_cached.h"
#include "frame/json_writer.h"
#include "tests/support/collection_test_env.h"
#include "tests/support/fake_framework.h"

namespace {

using coll_test::TempDir;
using testing_support::FakeCloudCenter;

// One analysis with its installation directory and outputs.
struct AnalysisRun {
  explicit AnalysisRun(bool evict_all) : analysis(new CCollectionAnalyzer) {
    coll_test::MakeInstallDir(dir.path());
    EXPECT_TRUE(analysis->InitAnalyzer(dir.path(), &cloud, nullptr));
    if (evict_all) {
      db().value_cache().set_budget(0);
      db().keyset_cache().set_budget(0);
    }
  }
  CCollectionDB& db() { return analysis->db(); }
  // The store's records but the evicted ones; stops the analysis.
  std::map<std::string, std::string> StopAndReadStore() {
    const std::string path = db().db_path();
    analysis.reset();
    std::map<std::string, std::string> store = coll_test::StoreContents(path);
    for (auto it = store.begin(); it != store.end();) {
      it = it->first.compare(0, 9, std::string("\0evicted/", 9)) == 0 ? store.erase(it) : ++it;
    }
    return store;
  }
  // The record's items as "code text" lines.
  std::vector<std::string> Process(const std::string& record) {
    QuestionableItemList items;
    analysis->ProcessRecord(record, items);
    std::vector<std::string> lines;
    for (const QuestionableItem& item : items)
      lines.push_back(std::to_string(item.code) + " " + item.text);
    return lines;
  }
  TempDir dir;
  FakeCloudCenter cloud;
  std::unique_ptr<CCollectionAnalyzer> analysis;
};

std::string Record(const std::string& url, const std::string& query, const std::string& page) {
  Json::Value record(Json::objectValue);
  record["hostname"] = "h";
  record["port"] = "80";
  record["url"] = url;
  record["method"] = "GET";
  record["ip"] = "1.2.3.4";
  record["peerip"] = "10.0.0.5";
  record["query"] = query;
  if (!page.empty()) record["urlfilepath"] = page;
  return WriteFastJson(record);
}

// "k<from>=1&...&k<to - 1>=1"
std::string Keys(int from, int to) {
  std::string query;
  for (int k = from; k < to; ++k) query += (query.empty() ? "k" : "&k") + std::to_string(k) + "=1";
  return query;
}

TEST(CacheEviction, EvictingEveryEntryAfterEachRecordChangesNothingTheAnalysisGives) {
  AnalysisRun kept(false);
  AnalysisRun evicted(true);
  // Each run's page file: 2000 bytes against a mark of 1000, so every request
  // for /p resets its baseline and, with the mark kept by its node, again.
  std::vector<std::string> pages;
  for (AnalysisRun* run : {&kept, &evicted}) {
    pages.push_back(run->dir.path() + "/index.php");
    coll_test::WriteFile(pages.back(), std::string(2000, 'x'));
  }
  // Records of run `r`: the same but for the page path, which is the run's.
  std::vector<std::function<std::string(const std::string&)>> script = {
      [](const std::string&) { return Record("/a", "id=1&page=2", ""); },
      [](const std::string&) { return Record("/a", "id=3&page=4", ""); },
      [](const std::string&) { return Record("/a", "id=5&more=6", ""); },
      // 99 keys, then three more (past the limit, unsaved), then one of the
      // three again, then one new: with the key set reloaded from the store
      // the repeat would be announced as new.
      [](const std::string&) { return Record("/wide", Keys(0, 99), ""); },
      [](const std::string&) { return Record("/wide", Keys(99, 102), ""); },
      [](const std::string&) { return Record("/wide", Keys(100, 101), ""); },
      [](const std::string&) { return Record("/wide", Keys(0, 1), ""); },
      [](const std::string&) { return Record("/wide", Keys(102, 103), ""); },
      [](const std::string& page) { return Record("/p", "x=1", page); },
      [](const std::string& page) { return Record("/p", "x=1&y=2", page); },
      [](const std::string&) { return Record("/a", "id=-1' union select 1,2,3--", ""); },
      [](const std::string& page) { return Record("/p", "y=2", page); },
      [](const std::string&) { return Record("/a", "id=7&page=8&new=9", ""); },
  };
  ASSERT_TRUE(kept.db().Put(UrlSlotKey("h_80_/p", kSlotFileMark), "1000"));
  ASSERT_TRUE(evicted.db().Put(UrlSlotKey("h_80_/p", kSlotFileMark), "1000"));
  for (size_t i = 0; i < script.size(); ++i) {
    std::vector<std::string> kept_items = kept.Process(script[i](pages[0]));
    std::vector<std::string> evicted_items = evicted.Process(script[i](pages[1]));
    for (std::string& line : evicted_items) {
      const size_t at = line.find(pages[1]);
      if (at != std::string::npos) line.replace(at, pages[1].size(), pages[0]);
    }
    EXPECT_EQ(evicted_items, kept_items) << "record " << i;
    EXPECT_EQ(evicted.db().value_cache().size(), 0u) << "record " << i;
    EXPECT_EQ(evicted.db().keyset_cache().size(), 0u) << "record " << i;
  }
  ASSERT_EQ(evicted.cloud.samples().size(), kept.cloud.samples().size());
  for (size_t i = 0; i < kept.cloud.samples().size(); ++i) {
    EXPECT_EQ(evicted.cloud.samples()[i].address, kept.cloud.samples()[i].address) << i;
  }
  EXPECT_EQ(evicted.cloud.texts().size(), kept.cloud.texts().size());
  EXPECT_GT(evicted.db().evicted_records(), 0u)
      << "the diverged entries were kept beside the store";

  // The store's own records are the same. A record that holds a time (Unix
  // seconds, of the record that reset it) may be a second later in the run
  // that processed the same record a moment after: the two runs share no
  // clock, and a second may begin between them.
  const std::map<std::string, std::string> kept_store = kept.StopAndReadStore();
  EXPECT_FALSE(kept_store.empty());
  const std::map<std::string, std::string> evicted_store = evicted.StopAndReadStore();
  ASSERT_EQ(evicted_store.size(), kept_store.size());
  auto is_time = [](const std::string& v) {
    return v.size() == 10 && v.find_first_not_of("0123456789") == std::string::npos;
  };
  for (const auto& [key, value] : kept_store) {
    const auto it = evicted_store.find(key);
    ASSERT_NE(it, evicted_store.end()) << key;
    if (is_time(value) && is_time(it->second)) {
      const long long d = std::stoll(it->second) - std::stoll(value);
      EXPECT_TRUE(d == 0 || d == 1) << key << ": " << value << " vs " << it->second;
    } else {
      EXPECT_EQ(it->second, value) << key;
    }
  }
}

}  // namespace
