// Failed logins per source address, and the moment they make a brute-force
// attack: `max_retry` failures within `find_time` seconds. Then the address
// is quiet for `ban_time` seconds (its failures are not counted), so that a
// flood gives one attack, not one per failure; afterwards it is counted anew.
//
// Memory is bounded: at most `max_tracked` addresses are kept; adding one
// more drops the least recently seen (its failures and its quiet period are
// forgotten). Times are the log entries' own, in seconds.
//
// Thread safety: one object per thread.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace login_feed {

struct TrackerSettings {
  uint32_t max_retry = 5;
  int64_t find_time = 600;
  int64_t ban_time = 3600;
  size_t max_tracked = 100000;
};

struct Attack {
  bool without_user = false;  // no failure of the burst named a user
};

class BruteForceTracker {
 public:
  explicit BruteForceTracker(const TrackerSettings& settings);

  // One failed login from `address` (an address text as sshd prints it) at
  // `time`. True, with `*attack`, when it completes a burst.
  bool AddFailure(std::string_view address, int64_t time, bool has_user, Attack* attack);

  size_t tracked() const { return entries_.size(); }
  uint64_t dropped() const { return dropped_; }

  // Addresses in their quiet period at `now`, as "address until" lines, and
  // back: so that a restart does not report again a burst already reported.
  // Restore ignores malformed lines and periods already over.
  std::string SaveQuiet(int64_t now) const;
  void RestoreQuiet(const std::string& text, int64_t now);

 private:
  using Key = std::array<unsigned char, 17>;  // family byte + address bytes
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  struct Failure {
    int64_t time;
    bool has_user;
  };
  struct Entry {
    std::list<Key>::iterator recency;
    int64_t quiet_until = 0;
    std::vector<Failure> failures;  // within find_time, oldest first, < max_retry
  };

  static bool MakeKey(std::string_view address, Key* key);
  static std::string KeyText(const Key& key);
  Entry& Touch(const Key& key);

  TrackerSettings settings_;
  std::list<Key> recency_;  // most recently seen first
  std::unordered_map<Key, Entry, KeyHash> entries_;
  uint64_t dropped_ = 0;
};

}  // namespace login_feed
