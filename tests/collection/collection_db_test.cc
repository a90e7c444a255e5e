// The LevelDB engine of the baseline store: location, get/put/delete, the
// closed state, and databases that cannot be opened (missing parent, held by
// another process, corrupt).
#include "collection/collection_db.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/collection_test_env.h"

namespace {

using coll_test::TempDir;

class CollectionDbTest : public ::testing::Test {
 protected:
  void SetUp() override { coll_test::MakeInstallDir(dir_.path()); }
  TempDir dir_;
};

TEST_F(CollectionDbTest, OpensUnderTheInstallPathAndStoresRecords) {
  CCollectionDB db;
  db.SetPaths(dir_.path());
  EXPECT_EQ(db.db_path(), dir_.path() + "/data/collection2/dccdb");
  ASSERT_TRUE(db.Open());
  EXPECT_TRUE(db.Open()) << "a second Open while open succeeds at once";
  EXPECT_TRUE(coll_test::Exists(db.db_path() + "/CURRENT"));

  const std::string binary("a\0b\xff", 4);
  EXPECT_TRUE(db.Put("k", binary));
  std::string value = "stale";
  ASSERT_TRUE(db.Get("k", &value));
  EXPECT_EQ(value, binary);
  EXPECT_FALSE(db.Get("missing", &value));
  EXPECT_TRUE(db.Delete("k"));
  EXPECT_FALSE(db.Get("k", &value));
  EXPECT_TRUE(db.Delete("never-written")) << "deleting a missing key succeeds";
}

TEST_F(CollectionDbTest, RecordsSurviveAReopen) {
  {
    CCollectionDB db;
    db.SetPaths(dir_.path());
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Put("k", "v"));
  }
  CCollectionDB db;
  db.SetPaths(dir_.path());
  ASSERT_TRUE(db.Open());
  std::string value;
  ASSERT_TRUE(db.Get("k", &value));
  EXPECT_EQ(value, "v");
}

TEST_F(CollectionDbTest, ClosedEngineDoesNothing) {
  CCollectionDB db;
  db.SetPaths(dir_.path());
  std::string value = "untouched";
  EXPECT_FALSE(db.IsOpen());
  EXPECT_FALSE(db.Put("k", "v"));
  EXPECT_FALSE(db.Get("k", &value));
  EXPECT_EQ(value, "untouched");
  EXPECT_FALSE(db.Delete("k"));
  EXPECT_FALSE(coll_test::Exists(db.db_path())) << "nothing is created before Open";
}

TEST(CollectionDbOpen, MissingParentDirectoryFails) {
  TempDir dir;  // no data/collection2 below it
  CRunLogFile log;
  ASSERT_TRUE(log.Open(dir.path() + "/dccdbrun2.log"));
  CCollectionDB db;
  db.SetPaths(dir.path());
  db.SetRunLog(&log);
  EXPECT_FALSE(db.Open());
  EXPECT_FALSE(db.Open());
  EXPECT_FALSE(db.Put("k", "v"));
  // Reported once (the second failure within a minute is left out).
  const std::string lines = coll_test::ReadFile(dir.path() + "/dccdbrun2.log");
  EXPECT_NE(lines.find("baseline store " + db.db_path() + " not opened"), std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("not opened"), lines.rfind("not opened")) << lines;
}

TEST_F(CollectionDbTest, CorruptDatabaseFailsToOpen) {
  const std::string path = dir_.path() + "/data/collection2/dccdb";
  boost::filesystem::create_directories(path);
  coll_test::WriteFile(path + "/CURRENT", "MANIFEST-000099\n");  // names no manifest
  CCollectionDB db;
  db.SetPaths(dir_.path());
  EXPECT_FALSE(db.Open());
  std::string value;
  EXPECT_FALSE(db.Get("k", &value));
}

// A full disk: every write fails, and the run log says so once a minute, not
// once a write. The store lies on a 256 KiB file system of its own (a child
// in a private mount namespace, as root).
TEST_F(CollectionDbTest, WritesFailingOnAFullDiskAreReportedRateLimited) {
  const std::string store = dir_.path() + "/data/collection2";
  const std::string log_path = dir_.path() + "/dccdbrun2.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", store.c_str(), "tmpfs", 0, "size=256k") != 0)
      _exit(10);
    CRunLogFile log;
    if (!log.Open(log_path)) _exit(11);
    CCollectionDB db;
    db.SetPaths(dir_.path());
    db.SetRunLog(&log);
    if (!db.Open()) _exit(12);
    int failed = 0;
    for (int i = 0; i < 200; ++i) {
      if (!db.Put("key" + std::to_string(i), std::string(16 * 1024, 'v'))) ++failed;
    }
    _exit(failed > 10 ? 0 : 13);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10: no private mount (run as root); 11-12: no store; "
                                       "13: the writes did not fail";
  const std::string lines = coll_test::ReadFile(log_path);
  EXPECT_NE(lines.find("a write failed"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("a write failed"), lines.rfind("a write failed")) << lines;
}

// Another process holds the database (LevelDB's lock file): this one cannot
// open it while that process lives, and can once it has gone.
TEST_F(CollectionDbTest, DatabaseHeldByAnotherProcessFailsToOpen) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    CCollectionDB held;
    held.SetPaths(dir_.path());
    const char status = held.Open() && held.Put("k", "from child") ? 'y' : 'n';
    if (write(ready[1], &status, 1) != 1) _exit(2);
    char go;
    if (read(release[0], &go, 1) < 0) _exit(3);
    _exit(0);  // no destructors: the lock goes with the process
  }
  close(ready[1]);
  close(release[0]);
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');

  CCollectionDB db;
  db.SetPaths(dir_.path());
  EXPECT_FALSE(db.Open());
  EXPECT_FALSE(db.IsOpen());

  const char go = 'g';
  ASSERT_EQ(write(release[1], &go, 1), 1);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  close(ready[0]);
  close(release[1]);

  ASSERT_TRUE(db.Open()) << "the lock went with the other process";
  std::string value;
  ASSERT_TRUE(db.Get("k", &value));
  EXPECT_EQ(value, "from child");
}

// Values are stored without compression: a highly compressible value still
// takes its full size in the table files after the log is turned into one.
TEST_F(CollectionDbTest, TablesAreNotCompressed) {
  const std::string big(300000, 'a');
  {
    CCollectionDB db;
    db.SetPaths(dir_.path());
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Put("big", big));
  }
  {
    CCollectionDB db;  // recovery writes the log into a level-0 table
    db.SetPaths(dir_.path());
    ASSERT_TRUE(db.Open());
  }
  uintmax_t table_bytes = 0;
  for (const std::string& name : coll_test::ListDir(dir_.path() + "/data/collection2/dccdb")) {
    if (name.size() > 4 && name.substr(name.size() - 4) == ".ldb") {
      table_bytes += boost::filesystem::file_size(dir_.path() + "/data/collection2/dccdb/" + name);
    }
  }
  EXPECT_GE(table_bytes, big.size());
}

}  // namespace
