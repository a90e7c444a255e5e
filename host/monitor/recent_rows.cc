#include "host/monitor/recent_rows.h"

#include <algorithm>

namespace host {

void CRecentRows::Sample(int64_t now_s, const std::vector<uint64_t>& rows_written) {
  Point point{now_s, rows_written};
  if (first_.at_s < 0) first_ = point;
  seconds_[static_cast<size_t>(now_s % static_cast<int64_t>(seconds_.size()))] = point;
  Point& minute =
      minutes_[static_cast<size_t>((now_s / 60) % static_cast<int64_t>(minutes_.size()))];
  if (minute.at_s < 0 || minute.at_s / 60 != now_s / 60) minute = point;
  last_ = std::move(point);
}

template <std::size_t N>
const CRecentRows::Point& CRecentRows::AtOrBefore(const std::array<Point, N>& ring,
                                                  int64_t at_s) const {
  const Point* best = nullptr;
  for (const Point& p : ring) {
    if (p.at_s < 0 || p.at_s > at_s) continue;
    if (best == nullptr || p.at_s > best->at_s) best = &p;
  }
  // Nothing that old (the host is younger, or the samples were sparse):
  // count from the first sample.
  return best != nullptr && best->at_s >= first_.at_s ? *best : first_;
}

RecentCounts CRecentRows::Counts() const {
  RecentCounts counts;
  if (last_.at_s < 0) return counts;
  const Point& minute = AtOrBefore(seconds_, last_.at_s - 60);
  const Point& hour = AtOrBefore(minutes_, last_.at_s - 3600);
  auto difference = [this](const Point& from) {
    std::vector<uint64_t> d(last_.rows.size(), 0);
    for (size_t i = 0; i < d.size(); ++i) {
      const uint64_t before = i < from.rows.size() ? from.rows[i] : 0;
      d[i] = last_.rows[i] >= before ? last_.rows[i] - before : 0;
    }
    return d;
  };
  counts.last_minute = difference(minute);
  counts.last_hour = difference(hour);
  counts.covered_s = std::min<int64_t>(3600, last_.at_s - hour.at_s);
  return counts;
}

}  // namespace host
