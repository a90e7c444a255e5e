// The recorder under a flood: a host killed with SIGKILL loses at most the
// rows that were waiting for the writer or being written, never a backlog,
// and the rows it did commit are every record up to some point, in order.
#include "host/recorder/event_recorder.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/recorder/forward_state.h"
#include "host/run/queue_watch.h"
#include "tests/support/host_sandbox.h"
#include "transport/queue_catalogue.h"

namespace {

using namespace host_test;

// Rows of `table`, or -1 when the database cannot be read (yet).
int64_t CountRows(const std::string& db_path, const char* table) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return n;
}

// The acknowledged seq stored in the database; -1 while there is none.
int64_t StoredForwardedSeq(const std::string& db_path) {
  sqlite3* db = nullptr;
  int64_t seq = -1;
  std::string error;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      !host::AcknowledgedSeq(db, &seq, &error))
    seq = -1;
  sqlite3_close(db);
  return seq;
}

// Polls until the stored seq is `seq`; false after 60 s (a hang guard).
bool StoredBecomes(const std::string& db_path, int64_t seq) {
  for (int i = 0; i < 6000; ++i) {
    if (StoredForwardedSeq(db_path) == seq) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The forwarder hands its acknowledged seq to the recorder's writer, which
// stores it with its next batch, or alone when no rows come; a lower seq
// handed later (an old handover overtaken by the forwarder's own last save)
// never lowers it; a closed recorder refuses it, so that the forwarder
// stores it itself.
TEST(RecorderForwardedSeq, StoredWithTheRowsOrAloneAndNeverLowered) {
  Sandbox box;
  host::CEventRecorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Open(box.db, &error)) << error;
  ASSERT_TRUE(recorder.StoreForwardedSeq(5));
  EXPECT_TRUE(StoredBecomes(box.db, 5)) << "alone: " << StoredForwardedSeq(box.db);
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(recorder.Record(host::Table::kConfigQueries, {host::Value::Text("q")}));
  ASSERT_TRUE(recorder.StoreForwardedSeq(90));
  ASSERT_TRUE(recorder.Record(host::Table::kConfigQueries, {host::Value::Text("q")}));
  recorder.Flush();
  EXPECT_EQ(StoredForwardedSeq(box.db), 90) << "with the rows";
  ASSERT_TRUE(recorder.StoreForwardedSeq(3));
  ASSERT_TRUE(recorder.Record(host::Table::kConfigQueries, {host::Value::Text("q")}));
  recorder.Flush();
  EXPECT_EQ(StoredForwardedSeq(box.db), 90) << "lowered";
  recorder.Close();
  EXPECT_FALSE(recorder.StoreForwardedSeq(100));
  EXPECT_EQ(CountRows(box.db, "config_queries"), 102);
}

// The queue is filled by the real queue-writer before the host starts, so the
// host drains a full queue as fast as it can; it is killed once a third of
// the records are in the database. Records taken = written - still waiting.
// In half of the rounds another connection holds the database's write lock
// for half a second before the kill, as a slow disk or a long reader would
// stall the writer: the receivers must then wait with the records left in
// their queue, not pile them up in memory.
TEST(RecorderDurability, SigkillMidFloodLosesAtMostThePendingRows) {
  const int kRecords = 20000;
  // Rows at risk: the list waiting for the writer and the transaction being
  // written; one record more per receiver is in the module's hands.
  const int64_t bound = 2 * static_cast<int64_t>(host::RecorderOptions().max_pending) + 1;
  const transport::QueueDescription& web = transport::kQueues[0];
  for (int round = 0; round < 4; ++round) {
    const bool stall_writer = round % 2 == 1;
    Sandbox box;
    RemoveQueues();
    ASSERT_TRUE(BuildLocationTables(box));
    {
      std::ofstream file(box.root + "/web.jsonl", std::ios::binary);
      for (int i = 0; i < kRecords; ++i) file << WebRecord(i) << "\n";
    }
    Outcome written = RunChild({kQueueWriter, "web", box.root + "/web.jsonl"}, box.env(), box.root);
    ASSERT_EQ(written.status, 0) << written.err;

    Child host = StartChild(HostArgs(box, {"--warning-mask", "0"}), box.env(), box.root);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CountRows(box.db, "web_events") < kRecords / 3) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the host drains nothing";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sqlite3* blocker = nullptr;
    if (stall_writer) {
      ASSERT_EQ(sqlite3_open(box.db.c_str(), &blocker), SQLITE_OK);
      sqlite3_busy_timeout(blocker, 10000);
      ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(blocker);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    kill(host.pid, SIGKILL);
    int status = 0;
    waitpid(host.pid, &status, 0);
    sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(blocker);
    ASSERT_TRUE(WIFSIGNALED(status));

    host::CQueueWatch watch({web.name});
    const int64_t waiting = watch.Counts()[0];
    const int64_t taken = kRecords - waiting;
    const std::vector<DbRow> rows = ReadDatabase(box.db);
    const std::vector<const DbRow*> events = RowsOf(rows, "web_events");
    const int64_t lost = taken - static_cast<int64_t>(events.size());
    std::printf("round %d%s: %lld records taken, %zu recorded, %lld lost (bound %lld)\n", round,
                stall_writer ? " (writer stalled)" : "", static_cast<long long>(taken),
                events.size(), static_cast<long long>(lost), static_cast<long long>(bound));
    EXPECT_GE(lost, 0);
    EXPECT_LE(lost, bound);
    // What was committed is every record from the first on, in order.
    for (size_t i = 0; i < events.size(); ++i)
      ASSERT_EQ(events[i]->text.at("url"), "/r" + std::to_string(i)) << "row " << i;
    RemoveQueues();
  }
}

// The database holds user names, addresses and request bodies: a new file is
// made 0640 whatever the umask, and an existing one loses others' access.
TEST(RecorderFile, TheDatabaseIsNotReadableByOthers) {
  Sandbox box;
  struct Case {
    bool exists;
    mode_t before;
  } cases[] = {{false, 0}, {true, 0666}, {true, 0600}};
  const mode_t old_mask = umask(0);
  for (const Case& c : cases) {
    const std::string path = box.root + "/mode" + std::to_string(c.before) + ".db";
    if (c.exists) {
      const int fd = open(path.c_str(), O_CREAT | O_WRONLY, c.before);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    host::CEventRecorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(path, &error)) << error;
    ASSERT_TRUE(recorder.Record(host::Table::kConfigQueries, {host::Value::Text("q")}));
    recorder.Flush();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.exists ? (c.before & 0640) : 0640) << path;
    ASSERT_EQ(stat((path + "-wal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << path << "-wal";
  }
  umask(old_mask);
}

// Every value reads back as it was handed over, in its own storage class:
// integers of any sign and width, NULL, an empty text as a zero-length BLOB
// (not NULL), texts with NUL and high bytes, a text longer than any row
// before it, in rows that follow each other in one batch.
TEST(RecorderValues, EachValueReadsBackAsItWasRecorded) {
  Sandbox box;
  using host::Value;
  const std::string nul_and_high("a\0b\xff\xfe\x80z", 7);
  const std::string long_text(70000, '\xd6');
  struct Case {
    int64_t level;
    std::string message;
    bool location_null;
    std::string location;
  } cases[] = {
      {0, "", true, ""},
      {-1, "plain", false, ""},
      {INT64_MIN, nul_and_high, false, "file.cc:12"},
      {INT64_MAX, long_text, true, ""},
      {1, "\xd6\xd0\xce\xc4", false, long_text},
  };
  host::CEventRecorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Open(box.db, &error)) << error;
  for (const Case& c : cases) {
    ASSERT_TRUE(recorder.Record(host::Table::kRunLog,
                                {Value::Integer(c.level), Value::Text(c.message),
                                 c.location_null ? Value::Null() : Value::Text(c.location)}));
  }
  recorder.Flush();
  recorder.Close();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(box.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT level, message, location FROM run_log ORDER BY seq", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  auto bytes = [stmt](int column) {
    const void* data = sqlite3_column_blob(stmt, column);
    const size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
    return size == 0 ? std::string() : std::string(static_cast<const char*>(data), size);
  };
  size_t row = 0;
  for (; sqlite3_step(stmt) == SQLITE_ROW; ++row) {
    ASSERT_LT(row, std::size(cases));
    const Case& c = cases[row];
    EXPECT_EQ(sqlite3_column_type(stmt, 0), SQLITE_INTEGER) << row;
    EXPECT_EQ(sqlite3_column_int64(stmt, 0), c.level) << row;
    EXPECT_EQ(sqlite3_column_type(stmt, 1), SQLITE_BLOB) << row;
    EXPECT_EQ(bytes(1), c.message) << row;
    if (c.location_null) {
      EXPECT_EQ(sqlite3_column_type(stmt, 2), SQLITE_NULL) << row;
    } else {
      EXPECT_EQ(sqlite3_column_type(stmt, 2), SQLITE_BLOB) << row;
      EXPECT_EQ(bytes(2), c.location) << row;
    }
  }
  EXPECT_EQ(row, std::size(cases));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace
