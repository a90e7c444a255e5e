// Rows recorded per table in the last minute and the last hour, in constant
// time whatever the size of the database: a ring of per-second and one of
// per-minute samples of the recorder's cumulative row counts
// (RecorderStats::rows_written), so that `agent-host status` reads two
// numbers per table from the status file instead of walking the rows.
//
// Counts start when the host does: within its first hour "last hour" holds
// what this run recorded (`covered_s` says how much of the hour is seen).
//
// Thread safety: none; the main loop's status publisher only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

struct RecentCounts {
  std::vector<uint64_t> last_minute;  // per table, AllTables order
  std::vector<uint64_t> last_hour;
  int64_t covered_s = 0;  // seconds of the hour the samples cover (at most 3600)
};

class CRecentRows {
 public:
  // The cumulative counts at `now_s` (Unix seconds, non-decreasing; call at
  // least once a minute, ideally once a second).
  void Sample(int64_t now_s, const std::vector<uint64_t>& rows_written);

  // What was recorded in the 60 and 3600 seconds before the last sample.
  RecentCounts Counts() const;

 private:
  struct Point {
    int64_t at_s = -1;  // -1: empty
    std::vector<uint64_t> rows;
  };
  // The newest sample of each of the last 61 seconds, and the first of
  // each of the last 62 minutes (so that one at least an hour old is kept:
  // "last hour" spans 60 to 61 minutes).
  std::array<Point, 61> seconds_;
  std::array<Point, 62> minutes_;
  Point first_, last_;

  // The newest sample at or before `at_s` in `ring`, else the first one.
  template <std::size_t N>
  const Point& AtOrBefore(const std::array<Point, N>& ring, int64_t at_s) const;
};

}  // namespace host
