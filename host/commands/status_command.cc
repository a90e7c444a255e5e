/*
 * Reports whether a host is running and how it is doing. The verdict comes first: the run
 * directory must be accessible, the status file readable, its PID alive and its last update
 * recent, tested in that order. If one of the last three fails, the feeds and the row counts are
 * still printed, since they do not need a live host. If all hold, the figures of the status file
 * are printed section by section, with the blocks counted in the database. One reading of the
 * clock serves all ages, so the sections agree with each other.
 */
#include "host/commands/status_command.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "host/monitor/feed_status.h"
#include "host/monitor/status_file.h"
#include "host/recorder/event_recorder.h"
#include "host/run/options.h"
#include "service/secret_text.h"

namespace host {

namespace {

// Covers three findings: no readable status file, a PID that is gone, and a file that has gone
// stale.
constexpr int kExitNotRunning = 3;
constexpr int kExitUnknown = 4;      // as an init script's status: cannot tell
constexpr int64_t kStaleMs = 10000;  // the host rewrites the file every second

// `config` has no option of its own here; the callback takes it from the parent command.
struct StatusOptions {
  std::string db = "agent.db";
  std::string run_dir = "/run/halvex";
  std::string config;  // the feeds' settings
};

// Wall-clock time, because it is compared with times written by another process and stored in the
// database; a steady clock would not be comparable.
int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Drops the smaller unit once a day is reached: 93784000 ms is 93784 s and gives "1d 02h 03m",
// losing the 4 s, while 3725000 ms gives "1h 02m 05s".
std::string Duration(int64_t ms) {
  int64_t s = ms / 1000;
  char buffer[64];
  if (s >= 86400) {
    std::snprintf(buffer, sizeof buffer, "%" PRId64 "d %02" PRId64 "h %02" PRId64 "m", s / 86400,
                  s / 3600 % 24, s / 60 % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%" PRId64 "h %02" PRId64 "m %02" PRId64 "s", s / 3600,
                  s / 60 % 60, s % 60);
  }
  return buffer;
}

// Rows of each table recorded in the last minute and hour, read from the
// newest end (seq order is recording order) until an hour back.
void PrintRecentRows(const std::string& path, int64_t now_ms) {
  sqlite3* db = nullptr;
  // Read-only, so a missing file is reported as an error instead of being created empty.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::printf("database %s: cannot be opened: %s\n", path.c_str(),
                db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    // A failed open usually still hands back a handle, which holds the error text and has to be
    // closed after the text is printed. Closing a null handle does nothing.
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, 2000);
  std::printf("\n%-16s %12s %12s\n", "rows", "last minute", "last hour");
  // One read transaction around the loop, so that all tables are counted in the same state of the
  // database although the host may be writing.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (Table t : AllTables()) {
    // A table name cannot be a bound parameter, so it is put into the text as a quoted identifier.
    const std::string sql = std::string("SELECT ") + kRecordedAtColumn + " FROM \"" +
                            SchemaOf(t).name + "\" ORDER BY seq DESC";
    sqlite3_stmt* stmt = nullptr;
    // A table this database lacks, or one without the time column, is left out of the listing and
    // the others still follow.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      continue;
    }
    int64_t minute = 0, hour = 0;
    // Ages of 30 s, 61 s and 3700 s, newest first, give minute 1 and hour 2, and the third row
    // ends the walk. The cost thus follows the last hour's rows and not the size of the table,
    // provided the times fall along with seq.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (sqlite3_column_type(stmt, 0) != SQLITE_INTEGER) break;  // rows of an older host
      const int64_t age = now_ms - sqlite3_column_int64(stmt, 0);
      if (age > 3600000) break;
      ++hour;
      if (age <= 60000) ++minute;
    }
    sqlite3_finalize(stmt);
    std::printf("%-16s %12" PRId64 " %12" PRId64 "\n", SchemaOf(t).name, minute, hour);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The database's budget, and the rows retention keeps because the fleet's
// stream has not acknowledged them.
void PrintRetention(const RetentionState& k) {
  const double mib = 1024.0 * 1024.0;
  // A budget of 0 would divide by zero, and a negative use is no figure, so either skips the line.
  // 268435456 bytes used of 1073741824 print as 256.0 MiB of 1024.0 MiB (25%).
  if (k.budget_bytes > 0 && k.used_bytes >= 0)
    std::printf("database: the rows take %.1f MiB of the %.1f MiB budget (%.0f%%)\n",
                k.used_bytes / mib, k.budget_bytes / mib, 100.0 * k.used_bytes / k.budget_bytes);
  if (k.held.empty()) return;
  std::string tables;
  for (const std::string& name : k.held) tables += (tables.empty() ? "" : ", ") + name;
  std::printf("retention: held back in %s by rows not yet acknowledged by the fleet's stream%s\n",
              tables.c_str(), k.near_budget ? "; the disk budget is near" : "");
}

// Whether the host forwards, whether it is connected, and how far behind.
void PrintForwarding(const ForwardingFigures& w, int64_t now_ms) {
  // When forwarding is off the other figures are not looked at.
  if (!w.on) {
    std::printf("forwarding: off\n");
    return;
  }
  std::printf("forwarding: %s", w.connected ? "connected" : "not connected");
  // The host masks passwords itself; a status file of another version
  // might not.
  if (!w.last_error.empty())
    std::printf(" (last error: %s)", service::RedactUrlPasswords(w.last_error).c_str());
  std::printf("\n  rows up to seq %" PRId64 " acknowledged, %" PRId64
              " rows waiting for the stream",
              w.acked_seq, w.lag_rows);
  // Needs both a backlog and a known time. `now_ms` was read before the status file, so a row
  // recorded in between could give a negative age; the clamp shows it as 0.
  if (w.lag_rows > 0 && w.oldest_unacked_ms > 0)
    std::printf(" (the oldest recorded %s ago)",
                Duration(std::max<int64_t>(0, now_ms - w.oldest_unacked_ms)).c_str());
  std::printf("\n  %" PRIu64 " messages published, %" PRIu64 " acknowledged (%" PRIu64
              " already in the stream), %" PRIu64 " failures\n",
              w.published, w.acked, w.duplicates, w.failures);
}

// One line of the fleet blocks' counters, when they are on.
void PrintFleetBlocks(const FleetBlockFigures& b) {
  if (!b.on) return;
  uint64_t total = 0;
  std::string reasons;
  // Counts of 3, 0 and 2 for reasons a, b and c give a total of 5 and the text " (3 a, 2 c)". The
  // bracket opens with the first nonzero count, so if all are zero the text stays empty and
  // nothing is closed.
  for (const auto& [reason, n] : b.ignored) {
    if (n == 0) continue;
    total += n;
    reasons += (reasons.empty() ? " (" : ", ") + std::to_string(n) + " " + reason;
  }
  if (!reasons.empty()) reasons += ")";
  std::printf("fleet blocks: %s, %" PRIu64 " published, %" PRIu64 " received, %" PRIu64
              " applied, %" PRIu64 " unblocks applied, %" PRIu64 " ignored%s\n",
              b.connected ? "connected" : "not connected", b.published, b.received, b.applied,
              b.lifted, total, reasons.c_str());
}

// Blocks in the database by state: active (still running) and failed.
// False when the database has no blocks table or cannot be read.
bool CountBlocks(const std::string& path, int64_t now_ms, int64_t* active, int64_t* failed) {
  sqlite3* db = nullptr;
  // From here `ok` chains the steps: after the first failure the rest are skipped and control
  // still reaches the cleanup.
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  sqlite3_stmt* stmt = nullptr;
  // The comma expression sets the timeout once the open has worked and yields true whatever the
  // call returns. count() skips the NULL that CASE gives for a row that does not match, so one
  // pass yields both numbers.
  ok = ok && (sqlite3_busy_timeout(db, 2000), true) &&
       sqlite3_prepare_v2(db,
                          "SELECT count(CASE WHEN state = 'active' AND until > ?1 THEN 1 END), "
                          "count(CASE WHEN state = 'failed' THEN 1 END) FROM blocks "
                          "WHERE state IN ('active', 'failed')",
                          -1, &stmt, nullptr) == SQLITE_OK;
  // `until` is compared in whole seconds: a block until 1000 counts as active at 999999 ms (999)
  // and no longer at 1000000 ms. An aggregate without GROUP BY returns one row even for an empty
  // table, so getting no row means the read failed.
  ok = ok && sqlite3_bind_int64(stmt, 1, now_ms / 1000) == SQLITE_OK &&
       sqlite3_step(stmt) == SQLITE_ROW;
  if (ok) {
    *active = sqlite3_column_int64(stmt, 0);
    *failed = sqlite3_column_int64(stmt, 1);
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one. Both calls accept null.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ok;
}

// On or off, the table, and the blocks.
void PrintEnforcement(const EnforcementFigures& e, const std::string& db, int64_t now_ms) {
  // The backend is what the running host wrote in its status file, but the blocks below are
  // counted in the database, so they are shown even when enforcement is off or not known.
  if (e.backend.empty()) {
    std::printf("enforcement: not known (the running host does not say)\n");
  } else if (e.backend == "none") {
    std::printf("enforcement: off (enforce = \"none\": block requests are only recorded)\n");
  } else {
    std::printf("enforcement: on, %s table inet %s\n", e.backend.c_str(), e.table.c_str());
  }
  int64_t active = 0, failed = 0;
  if (CountBlocks(db, now_ms, &active, &failed)) {
    std::printf("blocks: %" PRId64 " active, %" PRId64 " failed%s\n", active, failed,
                failed > 0 ? " (agent-host blocks --all shows why)" : "");
  } else {
    std::printf("blocks: database %s has none readable by this user\n", db.c_str());
  }
}

// Whether each feed runs, and how far behind it is.
void PrintFeeds(const std::string& config, int64_t now_ms) {
  for (const FeedStatus& feed : ReadFeedStatus(config, now_ms)) {
    std::string pids;
    for (long pid : feed.pids) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
    // The joined string is a temporary that lives until the end of the full expression, so its
    // c_str() stays valid during the printf.
    std::printf("%s: %s\n", feed.name.c_str(),
                feed.pids.empty() ? "not running" : ("running, PID " + pids).c_str());
    for (const std::string& line : feed.positions) std::printf("  %s\n", line.c_str());
  }
}

// Rows of each table in the last minute and hour, as the running host
// counts them (no walk over the database).
void PrintRecentFigures(const RecentRowFigures& r, int64_t now_ms, int64_t started_ms) {
  // A negative `covered_s` means the host gave no such counts.
  if (r.covered_s < 0) return;
  std::printf("\n%-16s %12s %12s\n", "rows", "last minute", "last hour");
  for (Table t : AllTables()) {  // in the tables' order, as the walk below prints them
    const std::string name = SchemaOf(t).name;
    // `tables`, `last_minute` and `last_hour` are parallel: the position of the name indexes the
    // other two. A table the host did not name is skipped.
    const auto found = std::find(r.tables.begin(), r.tables.end(), name);
    if (found == r.tables.end()) continue;
    const size_t i = static_cast<size_t>(found - r.tables.begin());
    std::printf("%-16s %12" PRIu64 " %12" PRIu64 "\n", name.c_str(), r.last_minute[i],
                r.last_hour[i]);
  }
  // With less than an hour covered, the hour column would otherwise read as a full hour's count.
  if (r.covered_s < 3600)
    std::printf("(the host started %s ago: the counts are this run's)\n",
                Duration(std::max<int64_t>(0, now_ms - started_ms)).c_str());
}

// Each early return prints its reason first and carries the exit status.
int RunStatus(const StatusOptions& options) {
  const std::string path = StatusPath(options.run_dir);
  HostFigures f;
  int64_t updated_ms = 0;
  std::string error;
  const int64_t now = NowUnixMs();
  // X_OK on a directory is the right to reach files in it. Without this test, a user lacking that
  // right would be told that no host runs. Only EACCES stops here; a missing directory falls
  // through to the failed read below and counts as not running.
  if (access(options.run_dir.c_str(), X_OK) != 0 && errno == EACCES) {
    std::printf(
        "agent-host: cannot tell: %s is not readable by this user (run as root, or as a "
        "member of group halvex: sudo adduser $USER halvex)\n",
        options.run_dir.c_str());
    return kExitUnknown;
  }
  if (!ReadStatusFile(path, &f, &updated_ms, &error)) {
    std::printf("agent-host: not running (%s)\n", error.c_str());
    PrintFeeds(options.config, now);
    PrintRecentRows(options.db, now);
    return kExitNotRunning;
  }
  // Signal 0 delivers nothing and only tests whether the process exists; EPERM means that it
  // exists but belongs to another user. The test for a positive PID comes first because kill()
  // takes 0 and negative numbers as process groups, which could make a bad file look alive.
  const bool alive = f.pid > 0 && (kill(static_cast<pid_t>(f.pid), 0) == 0 || errno == EPERM);
  if (!alive) {
    std::printf("agent-host: not running (PID %" PRId64
                " of %s is gone; it did not stop "
                "cleanly)\n",
                f.pid, path.c_str());
    PrintFeeds(options.config, now);
    PrintRecentRows(options.db, now);
    return kExitNotRunning;
  }
  // A live PID is not enough: the host may hang, or the number may have passed to another process.
  // An update 12 s old fails (12000 > 10000); one exactly 10 s old still passes.
  if (now - updated_ms > kStaleMs) {
    std::printf("agent-host: PID %" PRId64 " is there but has not updated %s for %s\n", f.pid,
                path.c_str(), Duration(now - updated_ms).c_str());
    PrintFeeds(options.config, now);
    PrintRecentRows(options.db, now);
    return kExitNotRunning;
  }
  std::printf("agent-host: running, PID %" PRId64 ", up %s\n", f.pid,
              Duration(now - f.started_ms).c_str());
  PrintEnforcement(f.enforcement, options.db, now);
  PrintFeeds(options.config, now);
  std::printf("\n%-24s %12s %10s %10s\n", "queue", "taken", "dropped", "waiting");
  for (const QueueFigures& q : f.queues) {
    // The drops are kept as several entries per queue; the column shows their sum.
    uint64_t dropped = 0;
    for (const auto& entry : q.dropped) dropped += entry.second;
    std::printf("%-24s %12" PRIu64 " %10" PRIu64 " %10u\n", q.name.c_str(), q.taken, dropped,
                q.waiting);
  }
  std::printf("\nrecorder: %zu rows waiting for the writer, %" PRIu64 " rows not written, %" PRIu64
              " rows removed by retention, receivers held %" PRIu64 " times by a full list\n",
              f.recorder.pending, f.recorder.dropped, f.recorder.rows_removed, f.recorder.waits);
  PrintRetention(f.recorder.retention);
  PrintForwarding(f.forwarding, now);
  PrintFleetBlocks(f.fleet_blocks);
  // One of the two prints the table of rows; the host's own counts are preferred as they cost no
  // database read.
  if (f.recent.covered_s >= 0) {
    PrintRecentFigures(f.recent, now, f.started_ms);
  } else {
    PrintRecentRows(options.db, now);  // an older host: counted in the database
  }
  return 0;
}

}  // namespace

void AddStatusCommand(CLI::App& app) {
  auto options = std::make_shared<StatusOptions>();
  CLI::App* status = app.add_subcommand(
      "status",
      "Is a host running; enforcement and blocks, the feeds and how far behind they are, "
      "queues, recorder, forwarding, the rows of the last minute and hour. Exit status 0 "
      "running, 3 not running, 4 not readable by this user");
  status
      ->add_option("--db", options->db,
                   "SQLite database the host records in. Default: the host's db setting, "
                   "else agent.db")
      ->type_name("FILE")
      ->capture_default_str();
  status
      ->add_option("--run-dir", options->run_dir,
                   "Run directory of the host (its agent-host.status). Default: the "
                   "host's run_dir setting")
      ->type_name("DIR")
      ->capture_default_str();
  // Runs after the parse; the inherited values must be in place before RunStatus reads them.
  status->callback([options, status] {
    InheritHostSetting(*status, "--db", &options->db);
    InheritHostSetting(*status, "--run-dir", &options->run_dir);
    // The config option belongs to the parent command. If it was given more than once the last
    // value counts, and if not at all its default path is used; without such an option `config`
    // stays empty.
    const CLI::Option* config = status->get_parent()->get_config_ptr();
    if (config != nullptr)
      options->config = config->count() > 0 ? config->results().back() : config->get_default_str();
    std::exit(RunStatus(*options));
  });
}

}  // namespace host
