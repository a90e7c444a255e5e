// Request floods (CC attacks): requests per source address over a sliding
// window, and the web record that reports a source over the limit.
//
// The window slides as a pair of fixed windows does: the count of the
// current window plus the previous window's count weighted by the part of
// it the sliding window still covers. A source whose estimate exceeds
// rate x window requests is reported once; it is not reported again before
// a whole window has passed, however long it goes on.
//
// Memory is a fixed table of `table_entries` slots (kSlotBytes each) in sets
// of kWays; a new address takes a free slot of its set, else the slot seen
// least recently (of those, the one with the fewest requests): a flooding
// source is seen every moment and keeps its slot. The set of an address
// comes from a keyed hash, the key chosen at start, so that a client cannot
// pick addresses that share its victim's set.
//
// Times are the access log's (milliseconds): an old log replayed with
// --once gives the floods it held, not the speed of the replay.
//
// Thread safety: one object per thread (the access log's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "feeds/web/access_record.h"
#include "feeds/web/client_address.h"

namespace webfeed {

class CcDetector {
 public:
  struct Settings {
    uint32_t rate = 100;  // requests per second, sustained over the window; 0: off
    uint32_t window_seconds = 10;
    size_t table_entries = 65536;  // rounded up to a power of two, kWays at least
    // IPv6 sources count per prefix of this length (1-128): one host holds
    // a whole /64 and can send each request from another address of it.
    uint32_t ipv6_prefix = 64;
  };
  struct Counters {
    uint64_t requests = 0;  // counted (not exempt)
    uint64_t reports = 0;   // sources reported
    uint64_t evicted = 0;   // tracked sources dropped for a new one
  };
  static constexpr size_t kWays = 8;

  CcDetector(Settings settings, uint64_t key);

  // One request from `client` at `now_ms`. True when this request takes
  // the source (the address; for IPv6 its prefix) over the limit and it was
  // not reported within the last window; `*requests` is then its estimate
  // over the window.
  bool Count(const Ip16& client, int64_t now_ms, uint32_t* requests);

  const Settings& settings() const { return settings_; }
  const Counters& counters() const { return counters_; }
  uint64_t limit() const { return limit_; }

 private:
  // The search of a set reads one cache line: the tags and the recency of
  // its slots.
  struct alignas(64) Set {
    uint32_t tag[kWays];        // hash bits of the slot's address; 0: a free slot
    uint32_t last_seen[kWays];  // seconds
  };
  struct Slot {
    Ip16 address;
    uint32_t window;       // index of the current window
    uint32_t count;        // requests in the current window
    uint32_t previous;     // requests in the window before
    uint32_t quiet_until;  // seconds: no report before
  };

 public:
  // Memory per tracked address.
  static constexpr size_t kSlotBytes = sizeof(Slot) + sizeof(Set) / kWays;

 private:
  Slot* Find(const Ip16& address, uint32_t now_seconds);

  Settings settings_;
  uint64_t key_;
  uint64_t limit_;
  int64_t window_ms_;
  size_t set_mask_;
  std::vector<Set> sets_;
  std::vector<Slot> slots_;
  Counters counters_;
};

// The web record of a source that `detector` reported, from the request
// that took it over the limit: "type" 0 (CC attack) and "result" 0, so that
// the host's decisions may ban it; with `monitor`, "type" 20 (HTTP request)
// and "result" 1: reported as a flood that was let through, never a ban
// (the module's sentence for type 0 always says "blocked"). "ruleDesc" says
// "request flood: N requests in S s (limit R/s)", "regexMatch" "N requests
// in S s"; the request's host, target, method, user agent, referer,
// forwarded header and proxy as the audit records carry them.
std::string CcRecordOf(const AccessRequest& request, uint32_t requests,
                       const CcDetector::Settings& settings, bool monitor, int64_t now_ms);

}  // namespace webfeed
