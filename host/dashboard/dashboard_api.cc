/*
 * Builds the JSON texts behind the dashboard's routes. Each of the four answers gathers its
 * figures at the time of the call from the feed, the block store or the host monitor, fills one
 * JSON object and hands it to Write. The block store and the monitor may be null, and a source
 * that is absent or fails is reported inside the answer, as a null value or an "error" member, so
 * the rest still reaches the page. The failed block count comes from a read-only database
 * connection of its own, which a mutex guards.
 */
#include "host/dashboard/dashboard_api.h"

#include <json/json.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <set>

#include "host/enforcement/block_store.h"
#include "host/format/terminal_text.h"
#include "host/monitor/host_monitor.h"

namespace host {
namespace dashboard {

namespace {

std::string Write(const Json::Value& root) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, root) + "\n";
}

// The casts pick JsonCpp's 64-bit constructor by name, whichever built-in type int64_t is on the
// platform.
Json::Value Number(int64_t n) { return Json::Value(static_cast<Json::Int64>(n)); }
Json::Value Count(uint64_t n) { return Json::Value(static_cast<Json::UInt64>(n)); }

// A file that cannot be examined counts as 0, so a missing "-wal" file adds nothing to the
// database size in Health.
int64_t FileBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The addresses the active blocks cover, for "blocked" beside a source.
bool ActiveRows(enforcement::CBlockStore* blocks, int64_t now_s,
                std::vector<enforcement::BlockRow>* rows, std::string* error) {
  // Returns false with `error` untouched when there is no store, while a failed read may fill it;
  // Summary tells the two apart by testing `blocks_` itself.
  if (blocks == nullptr) return false;
  return blocks->Active(now_s, rows, error);
}

}  // namespace

CDashboardApi::CDashboardApi(const CDashboardFeed* feed, enforcement::CBlockStore* blocks,
                             const CHostMonitor* monitor, HealthSetup setup)
    : feed_(feed), blocks_(blocks), monitor_(monitor), setup_(std::move(setup)) {
  // Uses `setup_` because the parameter has been moved from by now.
  if (!setup_.db_path.empty() &&
      sqlite3_open_v2(setup_.db_path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // Waits up to 200 ms for a lock another connection holds, so a busy database delays a health
    // answer only briefly.
    sqlite3_busy_timeout(db_, 200);
    // The state index (blocks_by_state) makes this a count of the failed rows only.
    if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM blocks WHERE state = 'failed'", -1, &failed_,
                           nullptr) != SQLITE_OK)
      failed_ = nullptr;
  }
}

CDashboardApi::~CDashboardApi() {
  // The statement goes first: sqlite3_close refuses to close a connection that still has
  // unfinalized statements. Both calls accept null.
  sqlite3_finalize(failed_);
  sqlite3_close(db_);
}

int64_t CDashboardApi::FailedBlocks() const {
  // The listener's threads share one prepared statement, so stepping, reading and resetting it
  // must not interleave.
  platform::MutexLock lock(&db_mutex_);
  if (failed_ == nullptr) return -1;
  int64_t n = -1;
  if (sqlite3_step(failed_) == SQLITE_ROW) n = sqlite3_column_int64(failed_, 0);
  // Ends the statement's read, which would otherwise keep an old view of the database open, and
  // readies it for the next call. The column is read before this because a reset invalidates it.
  sqlite3_reset(failed_);
  return n;
}

std::string CDashboardApi::Summary(size_t top) const {
  const int64_t now_ms = feed_->now_ms();
  const AttackWindow window = feed_->Window();
  Json::Value root(Json::objectValue);
  root["now_ms"] = Number(now_ms);
  root["first_minute_ms"] = Number(window.first_minute_ms);
  root["last_seq"] = Number(feed_->last_seq());
  root["caught_up"] = feed_->caught_up();
  // This and the references below point into `root` while it gains more members; that works
  // because JsonCpp keeps members in a map, whose elements do not move.
  Json::Value& kinds = root["kinds"] = Json::Value(Json::arrayValue);
  Json::Value& minutes = root["per_minute"] = Json::Value(Json::objectValue);
  Json::Value& hours = root["per_hour"] = Json::Value(Json::objectValue);
  for (size_t k = 0; k < kAttackKinds; ++k) {
    const AttackKind kind = static_cast<AttackKind>(k);
    Json::Value entry(Json::objectValue);
    entry["key"] = AttackKindKey(kind);
    entry["name"] = AttackKindName(kind);
    entry["total"] = Count(window.totals[k]);
    kinds.append(entry);
    Json::Value& per_minute = minutes[AttackKindKey(kind)] = Json::Value(Json::arrayValue);
    Json::Value& per_hour = hours[AttackKindKey(kind)] = Json::Value(Json::arrayValue);
    uint64_t hour = 0;
    for (size_t m = 0; m < window.minutes.size(); ++m) {
      per_minute.append(Count(window.minutes[m][k]));
      hour += window.minutes[m][k];
      // Closes a group after every 60 slots: slots 0 to 59 make the first entry, and 1440 slots
      // make 24. The groups start at the window's oldest minute and not on the clock hour, so with
      // a first minute of 10:31 the first entry covers 10:31 to 11:30.
      if (m % 60 == 59) {
        per_hour.append(Count(hour));
        hour = 0;
      }
    }
  }
  Json::Value& classes = root["web_classes"] = Json::Value(Json::objectValue);
  for (const auto& [name, count] : window.classes) classes[name] = Count(count);

  std::vector<enforcement::BlockRow> active;
  std::string error;
  // Block times are in seconds and feed times in milliseconds, hence the division.
  const bool have_blocks = ActiveRows(blocks_, now_ms / 1000, &active, &error);
  Json::Value& sources = root["top_sources"] = Json::Value(Json::arrayValue);
  for (const SourceCounts& s : feed_->TopSources(top)) {
    Json::Value entry(Json::objectValue);
    entry["address"] = s.address;
    entry["location"] = s.location;
    Json::Value& counts = entry["counts"] = Json::Value(Json::objectValue);
    for (size_t k = 0; k < kAttackKinds; ++k)
      counts[AttackKindKey(static_cast<AttackKind>(k))] = Count(s.counts[k]);
    entry["total"] = Count(s.total);
    entry["last_ms"] = Number(s.last_ms);
    bool blocked = false;
    enforcement::IpAddress address;
    // An address that does not parse, for instance an empty one, skips the search and is shown as
    // not blocked. Each source is tested against all active blocks, so the cost is `top` times
    // their number.
    if (have_blocks && enforcement::ParseAddress(s.address, &address))
      for (const enforcement::BlockRow& row : active)
        blocked = blocked || row.range.Contains(address);
    // Null says that the blocks could not be read, which a plain false would hide.
    entry["blocked"] = have_blocks ? Json::Value(blocked) : Json::Value();
    sources.append(entry);
  }
  // A host without a block store gets the null values alone; the error text is for a store that
  // failed to answer.
  if (blocks_ != nullptr && !have_blocks) root["error"] = "blocks: " + error;
  return Write(root);
}

std::string CDashboardApi::Events(int64_t since, size_t limit) const {
  bool truncated = false;
  const std::vector<FeedEvent> events = feed_->EventsAfter(since, limit, &truncated);
  Json::Value root(Json::objectValue);
  Json::Value& list = root["events"] = Json::Value(Json::arrayValue);
  // Walks the feed's list backwards, so the page gets the last event first.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    Json::Value entry(Json::objectValue);
    entry["seq"] = Number(it->seq);
    // A negative time marks an event without a known time and becomes null.
    entry["time_ms"] = it->recorded_ms >= 0 ? Number(it->recorded_ms) : Json::Value();
    entry["table"] = it->table;
    entry["kind"] = it->kind;
    entry["address"] = it->address;
    entry["english"] = it->english;
    entry["module"] = it->module;
    list.append(entry);
  }
  // The caller passes this back as its next `since`. If since=40 brings events 41 to 43, the list
  // runs 43, 42, 41 and this is 43; if nothing is new, it is the caller's own 40 again, so polling
  // never steps back.
  root["last_seq"] = Number(events.empty() ? std::max<int64_t>(since, 0) : events.back().seq);
  root["truncated"] = truncated;
  return Write(root);
}

std::string CDashboardApi::Blocks() const {
  const int64_t now = feed_->now_ms() / 1000;
  Json::Value root(Json::objectValue);
  root["now"] = Number(now);
  Json::Value& list = root["blocks"] = Json::Value(Json::arrayValue);
  std::vector<enforcement::BlockRow> rows;
  std::string error;
  if (blocks_ == nullptr) {
    // The answer keeps its "blocks" array beside the error, so a reader can always iterate over
    // it.
    root["error"] = "no blocks table";
  } else if (!blocks_->Active(now, &rows, &error)) {
    root["error"] = error;
  }
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    Json::Value entry(Json::objectValue);
    const std::string address = it->range.ToText();
    entry["address"] = address;
    // Locations are kept for single addresses, so a range gets an empty one.
    entry["location"] = it->range.Single() ? feed_->LocationOf(address) : std::string();
    entry["reason"] = DisplayText(it->reason);
    entry["since"] = Number(it->since);
    entry["until"] = Number(it->until);
    // Kept at 0 or more in case a block's end has already passed.
    entry["remaining"] = Number(std::max<int64_t>(0, it->until - now));
    // Every block of this table is this host's decision: a module's request
    // (source_seq names it) or an administrator's.
    entry["origin"] = it->source_seq != 0 ? "this host (module request)" : "this host";
    entry["remark"] = DisplayText(it->remark);
    entry["source_seq"] = Number(it->source_seq);
    list.append(entry);
  }
  return Write(root);
}

std::string CDashboardApi::Health() const {
  const int64_t now_ms = feed_->now_ms();
  Json::Value root(Json::objectValue);
  root["now_ms"] = Number(now_ms);
  root["live"] = monitor_ != nullptr;
  Json::Value& queues = root["queues"] = Json::Value(Json::arrayValue);
  HostFigures figures;
  // Without a monitor `figures` keeps its defaults and "queues" stays empty; "live" being false
  // tells the reader that these numbers are not measurements.
  if (monitor_ != nullptr) figures = monitor_->Take();
  for (const QueueFigures& q : figures.queues) {
    Json::Value entry(Json::objectValue);
    entry["name"] = q.name;
    entry["waiting"] = Count(q.waiting);
    entry["taken"] = Count(q.taken);
    entry["failed"] = Count(q.failed);
    // Adds up the reasons, so "dropped" always equals the sum of "dropped_by_reason".
    uint64_t dropped = 0;
    Json::Value& reasons = entry["dropped_by_reason"] = Json::Value(Json::objectValue);
    for (const auto& [reason, n] : q.dropped) {
      reasons[reason] = Count(n);
      dropped += n;
    }
    entry["dropped"] = Count(dropped);
    queues.append(entry);
  }
  // How long ago each feed's queue last brought a row (the feeds run as
  // other users; their own state is not readable here).
  Json::Value& feeds = root["feeds"] = Json::Value(Json::arrayValue);
  const std::array<int64_t, 3> newest = feed_->newest_rows();
  // Matched to newest_rows() by position; the loop runs over that array's size, so a new entry
  // there needs a name here.
  const char* const kFeeds[] = {"web events", "login events", "collection"};
  for (size_t i = 0; i < newest.size(); ++i) {
    Json::Value entry(Json::objectValue);
    entry["name"] = kFeeds[i];
    entry["last_row_ms"] = newest[i] >= 0 ? Number(newest[i]) : Json::Value();
    feeds.append(entry);
  }
  Json::Value& recorder = root["recorder"] = Json::Value(Json::objectValue);
  recorder["pending"] = Count(figures.recorder.pending);
  recorder["dropped"] = Count(figures.recorder.dropped);
  recorder["removed"] = Count(figures.recorder.rows_removed);
  recorder["last_seq"] = Number(feed_->last_seq());

  Json::Value& enforce = root["enforcement"] = Json::Value(Json::objectValue);
  // Read from the configuration: it says which backend was chosen, not whether the kernel holds
  // the blocks.
  enforce["on"] = setup_.enforce_backend != "none";
  enforce["backend"] = setup_.enforce_backend;
  enforce["table"] = setup_.nft_table;
  std::vector<enforcement::BlockRow> active;
  std::string error;
  // Null when the blocks cannot be read, so that 0 means no active blocks; the error text is not
  // passed on here.
  enforce["active_blocks"] = ActiveRows(blocks_, now_ms / 1000, &active, &error)
                                 ? Number(static_cast<int64_t>(active.size()))
                                 : Json::Value();
  const int64_t failed = FailedBlocks();
  // FailedBlocks gives -1 when its query is not available or brings no row; that becomes null and
  // not a count.
  enforce["failed_blocks"] = failed >= 0 ? Number(failed) : Json::Value();

  Json::Value& forward = root["forwarding"] = Json::Value(Json::objectValue);
  const ForwardingFigures& f = figures.forwarding;
  forward["on"] = f.on;
  // With forwarding off the object holds "on" alone, so a reader must test it before using the
  // other members.
  if (f.on) {
    forward["connected"] = f.connected;
    forward["lag_rows"] = Number(f.lag_rows);
    // The age of the oldest row not yet acknowledged: at now_ms 10000 with that row at 7500 the
    // lag is 2500. A time of 0 means that no row waits, and without the test the lag would be the
    // whole time since the epoch.
    forward["lag_ms"] = f.oldest_unacked_ms > 0 ? Number(now_ms - f.oldest_unacked_ms) : Number(0);
    forward["acked_seq"] = Number(f.acked_seq);
    forward["last_error"] = DisplayText(f.last_error);
  }

  Json::Value& database = root["database"] = Json::Value(Json::objectValue);
  database["path"] = DisplayText(setup_.db_path);
  // SQLite's write-ahead log holds recent commits until a checkpoint moves them, so the main file
  // alone would understate the space in use.
  database["file_bytes"] = Number(FileBytes(setup_.db_path) + FileBytes(setup_.db_path + "-wal"));
  database["used_bytes"] = Number(figures.recorder.retention.used_bytes);
  database["near_budget"] = figures.recorder.retention.near_budget;
  Json::Value& retention = database["retention"] = Json::Value(Json::objectValue);
  retention["keep_days"] = Number(setup_.keep_days);
  retention["keep_rows"] = Number(setup_.keep_rows);
  retention["max_db_size_mib"] = Number(setup_.max_db_mib);
  Json::Value& held = retention["held"] = Json::Value(Json::arrayValue);
  for (const std::string& table : figures.recorder.retention.held) held.append(table);
  return Write(root);
}

}  // namespace dashboard
}  // namespace host
