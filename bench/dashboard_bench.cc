// The dashboard's answers on a large database: DASHBOARD_BENCH_ROWS rows
// (default 20,000,000: web, login and collection events spread over 30
// days, the last day about 670,000 of them) and 1,000 active blocks. Each
// endpoint should answer in well under 50 ms whatever the database's size:
// they read the feed's counters and the blocks table's state index, never
// the rows. BM_FeedStart is the dashboard's start on that database (a
// bisection, then at most CDashboardFeed::kBackfillRows rows).
//
// The database is built once into DASHBOARD_BENCH_DB (default
// /tmp/halvex-dashboard-bench-ROWS.db, about 2 GB for 20M rows, a minute or
// two) and reused by later runs; the feed's clock is the newest row's time,
// so an old file measures the same.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "host/dashboard/dashboard_api.h"
#include "host/dashboard/dashboard_feed.h"
#include "host/enforcement/block_store.h"
#include "host/recorder/event_recorder.h"

namespace {

// Fills a SQLite file with synthetic events and blocks, then times a feed start and five dashboard
// answers against it. The first benchmark to run triggers Shared(), whose Setup builds or reuses
// the file, fixes the clock and opens the block store. The endpoint benchmarks go through Api(),
// which puts one polled feed and one API object on top of that. Both are function statics, so this
// work happens once per process and must be reached before a timed loop begins.
constexpr int64_t kDayMs = 24 * 3600 * 1000LL;

// atoll stops at the first character that is not a digit and gives 0 when it finds no number, so
// "5000" is 5000 rows, "5e6" is 5, and "abc", 0 or a negative number falls back to the default.
int64_t Rows() {
  const char* text = std::getenv("DASHBOARD_BENCH_ROWS");
  return text != nullptr && std::atoll(text) > 0 ? std::atoll(text) : 20000000;
}

// The default name carries the row count, so each size keeps a file of its own. A path from
// DASHBOARD_BENCH_DB does not: Build checks only that the file exists, so an existing one is used
// whatever Rows() says.
std::string DatabasePath() {
  const char* text = std::getenv("DASHBOARD_BENCH_DB");
  if (text != nullptr && *text != '\0') return text;
  return "/tmp/halvex-dashboard-bench-" + std::to_string(Rows()) + ".db";
}

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "dashboard_bench: %s: %s\n", sql, error);
    std::exit(1);
  }
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "dashboard_bench: %s: %s\n", sql, sqlite3_errmsg(db));
    std::exit(1);
  }
  return stmt;
}

// Binds the bytes as a BLOB, by length and not up to a NUL. SQLITE_TRANSIENT makes SQLite take its
// own copy, which lets callers pass temporaries that are gone before sqlite3_step runs.
void Text(sqlite3_stmt* stmt, int column, const std::string& text) {
  sqlite3_bind_blob(stmt, column, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Builds the database when it is not there yet (a file of an interrupted
// build is left as ".partial" and built again).
void Build(const std::string& path, int64_t rows, int64_t end_ms) {
  if (std::filesystem::exists(path)) return;
  const std::string partial = path + ".partial";
  std::filesystem::remove(partial);
  // SQLite finds these side files by the database's name, so leftovers of an interrupted build
  // would be paired with the new file.
  std::filesystem::remove(partial + "-wal");
  std::filesystem::remove(partial + "-shm");
  std::fprintf(stderr, "dashboard_bench: building %lld rows into %s\n",
               static_cast<long long>(rows), path.c_str());
  {
    host::CEventRecorder recorder;  // the tables as the host makes them
    std::string error;
    if (!recorder.Open(partial, &error)) {
      std::fprintf(stderr, "dashboard_bench: %s\n", error.c_str());
      std::exit(1);
    }
  }
  sqlite3* db = nullptr;
  sqlite3_open(partial.c_str(), &db);
  // Skips the waits for the disk. A power cut may then spoil the file, but it still has its
  // ".partial" name and the next run starts it again.
  Exec(db, "PRAGMA synchronous=OFF");
  Exec(db, "BEGIN");
  sqlite3_stmt* web = Prepare(db,
                              "INSERT INTO web_events (seq, recorded_at, type, result, ip, host, "
                              "url, message) VALUES (?, ?, ?, 0, ?, 'shop.example.com', ?, ?)");
  sqlite3_stmt* login = Prepare(
      db,
      "INSERT INTO login_events (seq, recorded_at, ip, eventId, message) VALUES (?, ?, ?, ?, ?)");
  sqlite3_stmt* cloud =
      Prepare(db, "INSERT INTO cloud_events (seq, recorded_at, text) VALUES (?, ?, ?)");
  const int64_t start_ms = end_ms - 30 * kDayMs;
  // The type 8 stands three times in the eight entries, so it gets three eighths of the web rows.
  static const int kTypes[] = {8, 9, 8, 0, 26, 6, 8, 13};
  for (int64_t i = 0; i < rows; ++i) {
    // One sequence runs across the three tables: of the first ten rows, web_events gets 1 to 6,
    // login_events 7 to 9 and cloud_events 10.
    const int64_t seq = i + 1;
    // Spreads the rows evenly and never backwards, so the highest seq also has the latest time,
    // which NewestMs relies on. With 20,000,000 rows the step is 129.6 ms. Multiplying before
    // dividing keeps that fraction from being lost, and the product, about 5.2e16 at the end, fits
    // in 64 bits.
    const int64_t at = start_ms + (30 * kDayMs) * i / rows;
    const std::string ip =
        "203.0." + std::to_string((i / 7) % 250) + "." + std::to_string(i % 200 + 1);
    const std::string message =
        ip + "(US Los Angeles) GET shop.example.com/item.php?id=" + std::to_string(i) +
        ", rule SQL injection, blocked";
    sqlite3_stmt* s;
    // Six rows in ten are web events, three logins and one a collection event: 12, 6 and 2 million
    // of the default 20 million.
    switch (i % 10) {
      case 6:
      case 7:
      case 8:
        s = login;
        sqlite3_bind_int64(s, 1, seq);
        sqlite3_bind_int64(s, 2, at);
        Text(s, 3, ip);
        sqlite3_bind_int64(s, 4, 0x100006);
        Text(s, 5, "SSH brute force, IP: " + ip + "(US Los Angeles), blocked");
        break;
      case 9:
        s = cloud;
        sqlite3_bind_int64(s, 1, seq);
        sqlite3_bind_int64(s, 2, at);
        Text(s, 3,
             "{\"http\":{\"host\":\"shop.example.com\",\"url\":\"/item.php\"},\"ip\":\"" + ip +
                 "\",\"operation\":\"data_collection\"}\n");
        break;
      default:
        s = web;
        sqlite3_bind_int64(s, 1, seq);
        sqlite3_bind_int64(s, 2, at);
        sqlite3_bind_int64(s, 3, kTypes[i % 8]);
        Text(s, 4, ip);
        Text(s, 5, "/item.php");
        Text(s, 6, message);
    }
    if (sqlite3_step(s) != SQLITE_DONE) {
      std::fprintf(stderr, "dashboard_bench: insert: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    // A stepped statement must be reset before it can be bound again. The old bindings survive the
    // reset, so each case binds all of its columns.
    sqlite3_reset(s);
    // Commits after rows 1,000,000, 2,000,000 and so on, which bounds the size of one transaction.
    // The COMMIT after the loop ends the last one, even if it is empty.
    if (i % 1000000 == 999999) {
      Exec(db, "COMMIT");
      Exec(db, "BEGIN");
    }
  }
  Exec(db, "COMMIT");
  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  sqlite3_finalize(web);
  sqlite3_finalize(login);
  sqlite3_finalize(cloud);
  Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  // 1,000 active blocks, and 20,000 past ones the state index skips.
  host::enforcement::CBlockStore store;
  std::string error;
  if (!store.Open(partial, false, &error)) {
    std::fprintf(stderr, "dashboard_bench: %s\n", error.c_str());
    std::exit(1);
  }
  std::vector<host::enforcement::BlockRow> blocks;
  for (int i = 0; i < 21000; ++i) {
    host::enforcement::BlockRow row;
    const std::string ip = "198.51." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    host::enforcement::MakeRange(ip, ip, &row.range, &error);
    const bool active = i < 1000;
    // Block times are in seconds, event times in milliseconds. An active block began ten minutes
    // before the build and ends ten years after it, so a reused file still has its blocks
    // unexpired; a past one ran for a day and ended a day before.
    row.since = end_ms / 1000 - (active ? 600 : 86400 * 2);
    row.until = active ? end_ms / 1000 + 10 * 365 * 86400LL : end_ms / 1000 - 86400;
    row.duration = row.until - row.since;
    row.state = active ? "active" : "expired";
    row.reason = "SSH brute force";
    blocks.push_back(row);
  }
  if (!store.Insert(&blocks, &error)) {
    std::fprintf(stderr, "dashboard_bench: %s\n", error.c_str());
    std::exit(1);
  }
  // The store is closed first because the rename moves the main file alone, not a "-wal" beside
  // it. The rename comes last, so a file under the final name is a finished one.
  store.Close();
  std::filesystem::rename(partial, path);
}

// Takes the last row by seq from each table and keeps the latest time. An empty table adds
// nothing, and 0 comes back if all three are empty.
int64_t NewestMs(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  int64_t newest = 0;
  for (const char* sql : {"SELECT recorded_at FROM web_events ORDER BY seq DESC LIMIT 1",
                          "SELECT recorded_at FROM login_events ORDER BY seq DESC LIMIT 1",
                          "SELECT recorded_at FROM cloud_events ORDER BY seq DESC LIMIT 1"}) {
    sqlite3_stmt* stmt = Prepare(db, sql);
    if (sqlite3_step(stmt) == SQLITE_ROW)
      newest = std::max<int64_t>(newest, sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return newest;
}

// One database, feed and API for every benchmark of the run.
struct Setup {
  Setup() {
    path = DatabasePath();
    Build(path, Rows(), host::dashboard::SystemNowMs());
    // The clock stands still one second after the newest row, so the last day's window holds the
    // same rows however long the run takes.
    const int64_t now = NewestMs(path) + 1000;
    clock = [now] { return now; };
    std::string error;
    if (!blocks.Open(path, false, &error)) {
      std::fprintf(stderr, "dashboard_bench: %s\n", error.c_str());
      std::exit(1);
    }
  }
  // Makes a new feed at each call and polls it once, so it is ready to answer when returned.
  // BM_FeedStart times exactly this call.
  std::unique_ptr<host::dashboard::CDashboardFeed> OpenFeed() const {
    auto feed = std::make_unique<host::dashboard::CDashboardFeed>(clock);
    std::string error;
    if (!feed->Open(path, &error) || !feed->Poll(&error)) {
      std::fprintf(stderr, "dashboard_bench: %s\n", error.c_str());
      std::exit(1);
    }
    return feed;
  }
  std::string path;
  host::dashboard::Clock clock;
  host::enforcement::CBlockStore blocks;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// The API gets raw pointers to the feed and to Shared()'s block store. Members are destroyed in
// reverse order, so api goes before feed; and since this constructor calls Shared(), the Setup
// static is completed first and destroyed last.
struct Served {
  Served() : feed(Shared().OpenFeed()) {
    host::dashboard::HealthSetup health;
    health.db_path = Shared().path;
    api = std::make_unique<host::dashboard::CDashboardApi>(feed.get(), &Shared().blocks, nullptr,
                                                           health);
  }
  std::unique_ptr<host::dashboard::CDashboardFeed> feed;
  std::unique_ptr<host::dashboard::CDashboardApi> api;
};

Served& Api() {
  static Served served;
  return served;
}

void BM_FeedStart(benchmark::State& state) {
  // Builds the database before the timing starts; otherwise the first iteration would include it.
  // Each iteration does include destroying the feed it opened.
  Shared();
  for (auto _ : state) benchmark::DoNotOptimize(Shared().OpenFeed());
}
// Fixed at three starts, where the library would otherwise choose the count itself.
BENCHMARK(BM_FeedStart)->Unit(benchmark::kMillisecond)->Iterations(3);

// Times one call per iteration, including making and freeing the answer string. The feed is not
// polled between calls, so each iteration asks about the same state; answer_bytes is the size of
// the last answer.
template <typename Call>
void Endpoint(benchmark::State& state, Call call) {
  Served& served = Api();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string answer = call(*served.api, *served.feed);
    bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_ApiSummary(benchmark::State& state) {
  Endpoint(state, [](const auto& api, const auto&) { return api.Summary(); });
}
// Asks from 50 below the feed's last sequence number, to set against BM_ApiEventsFromZero, which
// starts at 0.
void BM_ApiEvents(benchmark::State& state) {
  Endpoint(state,
           [](const auto& api, const auto& feed) { return api.Events(feed.last_seq() - 50); });
}
void BM_ApiEventsFromZero(benchmark::State& state) {
  Endpoint(state, [](const auto& api, const auto&) { return api.Events(0); });
}
void BM_ApiBlocks(benchmark::State& state) {
  Endpoint(state, [](const auto& api, const auto&) { return api.Blocks(); });
}
void BM_ApiHealth(benchmark::State& state) {
  Endpoint(state, [](const auto& api, const auto&) { return api.Health(); });
}
BENCHMARK(BM_ApiSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiEventsFromZero)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiHealth)->Unit(benchmark::kMillisecond);

}  // namespace
