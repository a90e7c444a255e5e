// The per-record flow against a real LevelDB store in a temporary
// installation directory: dump, high-risk report, baseline steps, new-key
// samples, and what happens when the store cannot be opened.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "collection/baseline_keys.h"
#include "collection/collection_analyzer.h"
#include "frame/json_reader.h"
#include "frame/json_writer.h"
#include "tests/support/collection_test_env.h"
#include "tests/support/fake_framework.h"

namespace {

using coll_test::TempDir;
using testing_support::FakeCloudCenter;

// Feeds JSON records through CCollectionAnalyzer and observes three outputs: the item list, what
// the fake cloud center received, and the store's contents. A record that parses may be dumped, is
// then checked for high-risk values, and goes on to key tracking and the baseline steps if none is
// found. New keys show up as samples, findings as texts. The store can be read after the analyzer
// has been destroyed, because it holds the database lock. The first two records share the URL /a
// and differ in the query; the third uses /b and has no peerip.
const char kHarmless[] =
    R"({"hostname":"h","port":"80","url":"/a","method":"GET","ip":"1.2.3.4","peerip":"10.0.0.5",)"
    R"("query":"id=1&page=2"})";
const char kSqlInjection[] =
    R"({"hostname":"h","port":"80","url":"/a","method":"GET","ip":"1.2.3.4","peerip":"10.0.0.5",)"
    R"("query":"id=-1' union select 1,2,3--"})";
const char kPasswd[] =
    R"({"hostname":"h","port":"80","url":"/b","method":"GET","ip":"1.2.3.4","query":"f=/etc/passwd"})";

// Text that does not parse marks the test as failed but does not stop it, so callers still get a
// value to look into.
Json::Value Parse(const std::string& text) {
  Json::Value root;
  EXPECT_TRUE(ParseJsonLenient(text.data(), text.data() + text.size(), &root)) << text;
  return root;
}

class FlowTest : public ::testing::Test {
 protected:
  // Start is left to the tests, because the settings are read in InitAnalyzer and a dump.xml has
  // to be written before that.
  void SetUp() override { coll_test::MakeInstallDir(dir_.path()); }

  void WriteDumpXml(const std::string& body) {
    coll_test::WriteFile(
        dir_.path() + "/config/other/dump.xml",
        "<?xml version=\"1.0\"?>\n<halvex_config>\n" + body + "</halvex_config>\n");
  }

  bool Start() {
    analysis_.reset(new CCollectionAnalyzer);
    return analysis_->InitAnalyzer(dir_.path(), &cloud_, nullptr);
  }

  // Takes a fresh list for each record, so the returned items come from this call alone.
  QuestionableItemList Process(const std::string& record, bool expect_parsed = true) {
    QuestionableItemList items;
    EXPECT_EQ(analysis_->ProcessRecord(record, items), expect_parsed) << record;
    return items;
  }

  // Every record of the store; stops the analysis first (the store is locked
  // while it runs).
  std::map<std::string, std::string> StopAndReadStore() {
    // Leaves the pointer null; Process must not be called again unless Start has run.
    analysis_.reset();
    return coll_test::StoreContents(dir_.path() + "/data/collection2/dccdb");
  }

  static std::string UrlKey(const std::string& identity, int slot) {
    return UrlSlotKey(identity, slot);
  }

  TempDir dir_;
  FakeCloudCenter cloud_;
  // Declared last so that it is destroyed first: it works with a pointer to cloud_ and a store
  // below dir_.
  std::unique_ptr<CCollectionAnalyzer> analysis_;
};

TEST_F(FlowTest, NewKeysAreAnnouncedAndStoredWithoutAnEvent) {
  ASSERT_TRUE(Start());
  EXPECT_TRUE(Process(kHarmless).empty());
  ASSERT_EQ(cloud_.samples().size(), 1u);
  // Host, port, path and query joined into one address.
  EXPECT_EQ(cloud_.samples()[0].address, "h:80/a?id=1&page=2");
  EXPECT_EQ(cloud_.samples()[0].method, "GET");
  EXPECT_EQ(cloud_.samples()[0].body, "");
  EXPECT_TRUE(cloud_.texts().empty()) << "no questionable value, no collection event";

  Process(kHarmless);
  EXPECT_EQ(cloud_.samples().size(), 1u) << "known keys are not announced again";

  const auto store = StopAndReadStore();
  ASSERT_TRUE(store.count(UrlKey("h_80_/a", kSlotStartStudyTime)));
  ASSERT_TRUE(store.count(UrlKey("h_80_/a", kSlotFirstScan)));
  const Json::Value list = Parse(store.at(UrlKey("h_80_/a", kSlotFirstScan)))["allkeyvalue"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].asString(), "id");
  EXPECT_EQ(list[1].asString(), "page");
  // A harmless record leaves just the start time and the key list behind.
  EXPECT_EQ(store.size(), 2u);
}

TEST_F(FlowTest, HighRiskRequestIsReportedAndLeavesNoBaseline) {
  ASSERT_TRUE(Start());
  for (const char* record : {kSqlInjection, kPasswd}) {
    const size_t sent_before = cloud_.texts().size();
    const QuestionableItemList items = Process(record);
    ASSERT_EQ(items.size(), 1u) << record;
    EXPECT_EQ(items[0].code, 0);
    ASSERT_EQ(cloud_.texts().size(), sent_before + 1) << record;
    // The report is JSON text held in a string field of the event, so it takes a second parse to
    // reach its fields.
    const Json::Value event = Parse(cloud_.texts().back());
    EXPECT_EQ(event["operation"].asString(), "data_collection");
    const std::string extra = event["operationExtra"].asString();
    // The report is compared byte by byte because its layout is fixed text around the item, which
    // goes in unchanged.
    EXPECT_EQ(extra, "{\n \"Array\" : [" + items[0].text +
                         "],\n\"ArrayCount\" : 1,\n"
                         "\"QuestionableValue\" : 100\n}");
    const Json::Value report = Parse(extra);
    EXPECT_EQ(report["Array"][0]["from"].asString(), "urlquery");
  }
  // Index 1 is the event of kPasswd, the second record of the loop. The matched text is followed
  // by "||".
  EXPECT_EQ(
      Parse(Parse(cloud_.texts()[1])["operationExtra"].asString())["Array"][0]["why"].asString(),
      "/etc/passwd||");
  EXPECT_TRUE(cloud_.samples().empty()) << "no key tracking for a high-risk request";
  // The high-risk result ends the record before the baseline steps, so not even a start time is
  // stored.
  EXPECT_TRUE(StopAndReadStore().empty());
}

TEST_F(FlowTest, RecordsDoNotCarryItemsOver) {
  ASSERT_TRUE(Start());
  Process(kPasswd);
  EXPECT_TRUE(Process(kHarmless).empty());
  Process(kPasswd);
  ASSERT_EQ(cloud_.texts().size(), 2u);
  // Process hands in a new list each time, so leftovers could come only from the analyzer itself.
  // They would show as a higher ArrayCount in the second event.
  EXPECT_EQ(Parse(cloud_.texts()[0])["operationExtra"], Parse(cloud_.texts()[1])["operationExtra"]);
  const Json::Value second = Parse(Parse(cloud_.texts()[1])["operationExtra"].asString());
  EXPECT_EQ(second["ArrayCount"].asInt(), 1);
  EXPECT_EQ(second["QuestionableValue"].asInt(), 100);
}

TEST_F(FlowTest, InvalidRecordsEndSilently) {
  WriteDumpXml("<dump_data_collection bool=\"1\" logpath=\"" + dir_.path() + "/dumps\"/>\n");
  // The directory has to exist, or its being empty would prove nothing about the dump.
  boost::filesystem::create_directories(dir_.path() + "/dumps");
  ASSERT_TRUE(Start());
  // In turn: a port that is a number, a query that is an array, a root that is no object, cut-off
  // text, nesting deep enough to exhaust the stack of a parser without a depth limit, bytes that
  // are no JSON (with a length, since the first is NUL), and no text at all.
  const std::string records[] = {
      R"({"hostname":"h","port":80,"url":"/a","query":"id=1"})",
      R"({"hostname":"h","query":["id=1"]})",
      "[1,2]",
      "{\"hostname\":",
      std::string(200000, '['),
      std::string("\x00\xff\xfe", 3),
      "",
  };
  for (const std::string& record : records) Process(record, false);
  EXPECT_TRUE(coll_test::ListDir(dir_.path() + "/dumps").empty())
      << "an invalid record is not dumped";
  EXPECT_TRUE(cloud_.texts().empty());
  EXPECT_TRUE(cloud_.samples().empty());
  EXPECT_TRUE(Process("null").empty()) << "the null record is valid and empty";
}

TEST_F(FlowTest, PostToCloudSendsTheDumpEventAndNothingElse) {
  WriteDumpXml("<post_to_cloud bool=\"1\"/>\n");
  ASSERT_TRUE(Start());
  EXPECT_TRUE(analysis_->settings().post_to_cloud);
  // The same query gives an item in the usual flow; here the list stays empty although the event
  // carries one array entry.
  EXPECT_TRUE(Process(kSqlInjection).empty()) << "no high-risk check";
  EXPECT_TRUE(Process(kHarmless).empty());
  ASSERT_EQ(cloud_.texts().size(), 2u);
  const Json::Value report = Parse(Parse(cloud_.texts()[0])["operationExtra"].asString());
  EXPECT_EQ(report["Array"][0]["type"].asString(), "dump");
  EXPECT_EQ(report["Array"][0]["from"].asString(), "");
  EXPECT_EQ(report["QuestionableValue"].asInt(), 0);
  EXPECT_TRUE(cloud_.samples().empty()) << "no key tracking";
  EXPECT_TRUE(StopAndReadStore().empty()) << "no database access";
}

TEST_F(FlowTest, DumpToFileThenTheUsualAnalysis) {
  const std::string logdir = dir_.path() + "/dumps";
  boost::filesystem::create_directories(logdir);
  WriteDumpXml("<dump_data_collection bool=\"1\" logpath=\"" + logdir + "\"/>\n");
  ASSERT_TRUE(Start());
  Process(kHarmless);
  Process(kSqlInjection);
  // The file is named after peerip, not ip. Both records have the same peerip and so end up in one
  // file.
  const std::string dump = coll_test::ReadFile(logdir + "/10.0.0.5.txt");
  size_t entries = 0;
  // Counts the separator written after an entry. Moving one character on after a match keeps find
  // from returning the same place again.
  for (size_t at = 0; (at = dump.find("}\r\n,\r\n", at)) != std::string::npos; ++at) ++entries;
  EXPECT_EQ(entries, 2u) << dump;
  EXPECT_NE(dump.find("   \"query\" : \"id=1&page=2\",\r\n"), std::string::npos) << dump;
  EXPECT_EQ(cloud_.samples().size(), 1u);
  ASSERT_EQ(cloud_.texts().size(), 1u) << "the SQL injection is still reported";
  EXPECT_EQ(Parse(cloud_.texts()[0])["http"]["queryString"].asString(),
            "id=-1' union select 1,2,3--");
}

TEST_F(FlowTest, ChangedPageFileResetsTheBaselineWithoutAnEvent) {
  const std::string page = dir_.path() + "/index.php";
  coll_test::WriteFile(page, std::string(2000, 'x'));
  ASSERT_TRUE(Start());
  // Written through the analyzer's own store, which is locked for others while it runs, and before
  // the first record, so that the mark is there when the page is checked: 1000 against a file of
  // 2000 bytes.
  ASSERT_TRUE(analysis_->db().Put(UrlKey("h_80_/a", kSlotFileMark), "1000"));
  Json::Value record = Parse(kHarmless);
  record["urlfilepath"] = page;
  const QuestionableItemList items = Process(WriteFastJson(record));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].code, 2);
  EXPECT_EQ(Parse(items[0].text)["urlpath"].asString(), page);
  EXPECT_TRUE(cloud_.texts().empty()) << "a reset alone does not reach the report threshold";
  // Key tracking runs before the page check, so the new keys are announced even though the reset
  // then deletes the list just saved.
  EXPECT_EQ(cloud_.samples().size(), 1u);
  EXPECT_TRUE(StopAndReadStore().empty()) << "the whole baseline of the URL was deleted";
}

TEST(FlowWithoutStore, FindingsAreStillReportedWhenTheStoreCannotOpen) {
  TempDir dir;  // no data/collection2: the store cannot be created
  FakeCloudCenter cloud;
  CCollectionAnalyzer analysis;
  // A false result does not make the analyzer unusable: the calls below still parse, check and
  // report.
  EXPECT_FALSE(analysis.InitAnalyzer(dir.path(), &cloud, nullptr));
  QuestionableItemList items;
  EXPECT_TRUE(analysis.ProcessRecord(kPasswd, items));
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(cloud.texts().size(), 1u);
  // ProcessRecord adds to the list it is given, so the finding of the first record has to go
  // before the next check.
  items.clear();
  EXPECT_TRUE(analysis.ProcessRecord(kHarmless, items));
  EXPECT_TRUE(items.empty());
  // The cached key set still learns; the start time cannot be stored, so the
  // record ends before the report.
  EXPECT_EQ(cloud.samples().size(), 1u);
  EXPECT_EQ(cloud.texts().size(), 1u);
}

TEST(FlowWithoutOutput, NothingIsSentAndNothingBreaks) {
  TempDir dir;
  coll_test::MakeInstallDir(dir.path());
  CCollectionAnalyzer analysis;
  ASSERT_TRUE(analysis.InitAnalyzer(dir.path(), nullptr, nullptr));
  QuestionableItemList items;
  EXPECT_TRUE(analysis.ProcessRecord(kPasswd, items));
  EXPECT_EQ(items.size(), 1u);
  items.clear();
  // This record has new keys and the one before had a finding, so both ways of sending are tried
  // without a receiver.
  EXPECT_TRUE(analysis.ProcessRecord(kHarmless, items));
}

// A first module process learns the keys and dies without closing the
// store; the next process finds them and announces nothing again.
TEST_F(FlowTest, KeysLearntByAProcessThatDiedAreKnownToTheNext) {
  // The fork comes before Start, so the parent does not hold the store the child has to open.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FakeCloudCenter cloud;
    auto* analysis = new CCollectionAnalyzer;  // never destroyed: the process just ends
    if (!analysis->InitAnalyzer(dir_.path(), &cloud, nullptr)) _exit(2);
    QuestionableItemList items;
    analysis->ProcessRecord(kHarmless, items);
    // _exit skips destructors. A normal exit path could close the store, which this test must
    // avoid, or tear down the fixture the parent still uses. Code 2 means the store did not open,
    // 3 that the number of samples was wrong.
    _exit(cloud.samples().size() == 1 ? 0 : 3);
  }
  int status = 0;
  // The child must be gone before Start, since its lock on the store ends with the process.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(Start());
  Process(kHarmless);
  EXPECT_TRUE(cloud_.samples().empty()) << "keys saved by the first process";
  // Host and path are matched without regard to case, but key names are not: "ID" counts as new
  // beside "id". Two new keys in one record make one sample.
  Process(R"({"hostname":"H","port":"80","url":"/A","query":"ID=1&extra=2"})");
  ASSERT_EQ(cloud_.samples().size(), 1u) << "same URL in other letter case, with new keys";
  const auto store = StopAndReadStore();
  const Json::Value list = Parse(store.at(UrlKey("h_80_/a", kSlotFirstScan)))["allkeyvalue"];
  EXPECT_EQ(WriteFastJson(list), "[\"ID\",\"extra\",\"id\",\"page\"]\n");
}

// The module's one instance, with the run-log line of its settings.
TEST(CollectionAnalyzerInstance, InitialisesFromTheInstallPathAndProcesses) {
  const std::string& app = coll_test::ProcessAppPath();
  coll_test::MakeInstallDir(app);
  // Has to be in place before InitAnalyzer, whose reading of it produces the log line checked at
  // the end.
  coll_test::WriteFile(
      app + "/config/other/dump.xml",
      "<halvex_config><dump_data_collection bool=\"0\" logpath=\"\"/></halvex_config>");
  FakeCloudCenter cloud;
  CCollectionAnalyzer& analyzer = CCollectionAnalyzer::Instance();
  EXPECT_EQ(&analyzer, &CCollectionAnalyzer::Instance());
  ASSERT_TRUE(analyzer.InitAnalyzer(app, &cloud));
  QuestionableItemList items;
  EXPECT_TRUE(analyzer.ProcessRecord(kPasswd, items));
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(cloud.texts().size(), 1u);
  EXPECT_FALSE(analyzer.ProcessRecord("{", items));
  // Read while the instance still exists, so the line must have reached the file without the log
  // being closed.
  const std::string log = coll_test::ReadFile(app + "/runlog/dccdbrun2.log");
  EXPECT_NE(log.find("read xml ok " + app + "/config/other/dump.xml"), std::string::npos) << log;
}

}  // namespace
