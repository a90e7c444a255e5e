// The dashboard's JSON answers (docs/EVENTS.md, "Dashboard"): built from
// the feed's counters (dashboard_feed.h), the blocks table's active rows
// (an indexed read) and the host monitor's live figures; none reads more of
// the database than that.
//
// Thread safety: any thread, at once (the parts they read are each safe for
// that). Failure: a part that cannot be read is given as an "error" member
// beside what could be.
#pragma once

#include <cstdint>
#include <string>

#include "host/dashboard/dashboard_feed.h"
#include "platform/mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace host {

class CHostMonitor;
namespace enforcement {
class CBlockStore;
}

namespace dashboard {

// What the health answer tells beside the monitor's figures.
struct HealthSetup {
  std::string db_path;
  int64_t keep_days = 0, keep_rows = 0, max_db_mib = 0;  // retention; 0: no limit
  std::string enforce_backend = "none";
  std::string nft_table;
};

class CDashboardApi {
 public:
  // `feed` must be open; `blocks` (null: no blocks table) and `monitor`
  // (null: no live figures, as in a command reading a copy) outlive the API.
  CDashboardApi(const CDashboardFeed* feed, enforcement::CBlockStore* blocks,
                const CHostMonitor* monitor, HealthSetup setup);
  ~CDashboardApi();
  CDashboardApi(const CDashboardApi&) = delete;
  CDashboardApi& operator=(const CDashboardApi&) = delete;

  // {"now_ms","first_minute_ms","kinds":[{"key","name","total"}],
  //  "per_minute":{KEY:[1440 counts]},"per_hour":{KEY:[24 counts]},
  //  "web_classes":{NAME:N},"caught_up":B,"top_sources":[{"address","location",
  //  "counts":{KEY:N},"total","last_ms","blocked"}],"last_seq"}
  std::string Summary(size_t top = 20) const;
  // {"events":[{"seq","time_ms","table","kind","address","english","module"}],
  //  "last_seq","truncated"}: rows above `since`, newest first.
  std::string Events(int64_t since, size_t limit = 200) const;
  // {"now","blocks":[{"address","location","reason","since","until",
  //  "remaining","origin","remark","source_seq"}]}: active blocks, newest first.
  std::string Blocks() const;
  // Queues, recorder, enforcement, forwarding, database (docs/EVENTS.md).
  std::string Health() const;

 private:
  int64_t FailedBlocks() const;  // -1: not known

  const CDashboardFeed* feed_;
  enforcement::CBlockStore* blocks_;
  const CHostMonitor* monitor_;
  const HealthSetup setup_;
  mutable platform::Mutex db_mutex_;
  ::sqlite3* db_ GUARDED_BY(db_mutex_) = nullptr;  // read-only, for the failed blocks' count
  ::sqlite3_stmt* failed_ GUARDED_BY(db_mutex_) = nullptr;
};

}  // namespace dashboard
}  // namespace host
