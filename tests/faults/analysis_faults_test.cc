// The collection analysis when its surroundings fail: a baseline database
// that is corrupt, held by another process or cannot be created, and a dump
// directory that vanishes while records arrive. The analysis must go on:
// every record is still parsed and checked, high-risk records still reach
// the cloud centre, and nothing crashes.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "collection/collection_analyzer.h"
#include "collection/collection_db.h"
#include "collection/dump.h"
#include "tests/faults/fault_env.h"
#include "tests/support/fake_framework.h"

namespace fs = boost::filesystem;
using namespace faults_test;

namespace {

std::string Record(const std::string& url, const std::string& query) {
  return "{\"ip\":\"1.2.3.4\",\"peerip\":\"10.0.0.9\",\"hostname\":\"www.example.com\","
         "\"port\":\"80\",\"method\":\"GET\",\"url\":\"" +
         url + "\",\"urlfilepath\":\"\",\"query\":\"" + query + "\"}";
}
const std::string kHighRisk = Record("/shell.jsp", "cmd=getRuntime().exec(");
const std::string kPlain = Record("/index.php", "id=1&page=2");

// A fresh installation directory per test, below the process's temp root.
class AnalysisFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    static int next = 0;
    install_ = TempRoot() + "/install" + std::to_string(next++);
    fs::create_directories(install_ + "/data/collection2");
    fs::create_directories(install_ + "/config/other");
    log_.Open(install_ + "/dccdbrun2.log");
  }
  void TearDown() override {
    boost::system::error_code ignored;
    fs::permissions(install_ + "/data/collection2", fs::owner_all, ignored);
    fs::remove_all(install_, ignored);
  }

  // The records the cloud centre received that carry `marker`.
  size_t TextsWith(const std::string& marker) const {
    size_t n = 0;
    for (const std::string& t : cloud_.texts()) n += t.find(marker) != std::string::npos;
    return n;
  }

  std::string install_;
  CRunLogFile log_;
  testing_support::FakeCloudCenter cloud_;
};

// Runs `body` while a forked process holds the database open (LevelDB's
// lock file); the child ends when `body` returns.
void WhileHeldByAnotherProcess(const std::string& install, const std::function<void()>& body) {
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CCollectionDB held;
    held.SetPaths(install);
    const char status = held.Open() ? 'y' : 'n';
    if (write(ready[1], &status, 1) != 1) _exit(2);
    char go;
    if (read(release[0], &go, 1) < 0) _exit(3);
    _exit(0);  // the lock goes with the process
  }
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');
  body();
  ASSERT_EQ(write(release[1], "g", 1), 1);
  waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(AnalysisFaults, DatabaseThatCannotBeOpenedLeavesTheAnalysisRunning) {
  const struct Case {
    const char* what;
    std::function<void(const std::string& db_dir)> damage;
    bool held_by_child;
  } cases[] = {
      {"corrupt",
       [](const std::string& db) {
         fs::create_directories(db);
         std::ofstream(db + "/CURRENT") << "MANIFEST-000009\n";
         std::ofstream(db + "/MANIFEST-000009") << "not a manifest";
       },
       false},
      {"held by another process", [](const std::string&) {}, true},
      {"cannot be created (a file where its directory belongs)",
       [](const std::string& db) { std::ofstream(db) << "in the way"; }, false},
      {"parent not writable",
       [](const std::string& db) {
         fs::permissions(fs::path(db).parent_path(), fs::owner_read | fs::owner_exe);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "parent not writable" && geteuid() == 0) {
      continue;  // root writes anyway; the file-in-the-way case stands for it
    }
    TearDown();
    SetUp();
    const std::string db_dir = install_ + "/data/collection2/dccdb";
    c.damage(db_dir);
    auto run = [&] {
      CCollectionAnalyzer analysis;
      EXPECT_FALSE(analysis.InitAnalyzer(install_, &cloud_, &log_));
      const size_t before = TextsWith("getRuntime().exec(");
      for (int i = 0; i < 3; ++i) {
        QuestionableItemList plain_items, risk_items;
        EXPECT_TRUE(analysis.ProcessRecord(kPlain, plain_items));
        EXPECT_TRUE(analysis.ProcessRecord(kHighRisk, risk_items));
      }
      // Every high-risk record still reaches the cloud centre.
      EXPECT_EQ(TextsWith("getRuntime().exec("), before + 3);
    };
    if (c.held_by_child) {
      WhileHeldByAnotherProcess(install_, run);
    } else {
      run();
    }
  }
}

// The dump directory disappears between records: the entries written while
// it is missing are lost, nothing else is, and dumping resumes once the
// directory is back.
TEST_F(AnalysisFaults, DumpDirectoryThatVanishesLosesOnlyItsEntries) {
  const std::string dumps = install_ + "/dumps";
  fs::create_directories(dumps);
  std::ofstream(DumpSettingsPath(install_))
      << "<halvex_config><dump_data_collection bool=\"1\" logpath=\"" << dumps
      << "\"/></halvex_config>";
  CCollectionAnalyzer analysis;
  ASSERT_TRUE(analysis.InitAnalyzer(install_, &cloud_, &log_));
  ASSERT_TRUE(analysis.settings().dump_data_collection);
  const std::string file = dumps + "/10.0.0.9.txt";
  auto dumped_entries = [&] {
    std::ifstream in(file);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line == ",\r";
    return n;
  };

  QuestionableItemList items;
  ASSERT_TRUE(analysis.ProcessRecord(kHighRisk, items));
  EXPECT_EQ(dumped_entries(), 1u);

  fs::remove_all(dumps);
  for (int i = 0; i < 3; ++i) {
    QuestionableItemList more;
    EXPECT_TRUE(analysis.ProcessRecord(kHighRisk, more));
  }
  EXPECT_FALSE(fs::exists(dumps)) << "the dump writer must not create the directory";
  EXPECT_EQ(TextsWith("getRuntime().exec("), 4u) << "the analysis goes on without its dumps";

  fs::create_directories(dumps);
  QuestionableItemList last;
  EXPECT_TRUE(analysis.ProcessRecord(kPlain, last));
  EXPECT_EQ(dumped_entries(), 1u) << "only the entry written after the directory came back";
}

}  // namespace
