// Failed logins per source, and the moment they make a brute-force attack:
// `max_retry` failures within `find_time` seconds. A source is an IPv4
// address, or an IPv6 prefix of `ipv6_prefix` bits (64 by default: one
// attacker rotating addresses inside its /64 is one source); the attack
// names the address seen last.
//
// After a report, the failures of the reported burst's own connections
// (lines sshd writes after the block was asked for, from connections still
// open) are its repeats: for `ban_time` seconds they are not counted. Every
// other failure counts anew, so an address whose block was lifted, or whose
// failures got through, is reported again once it reaches `max_retry`
// again. Failures of no known connection (0) are never repeats.
//
// Two slower rules, each with its own threshold (0: off): a slow brute
// force, `slow_retry` failures within `slow_find_time` (spread beyond
// find_time); and username enumeration, `enumeration_users` distinct
// invalid user names within the longer of the two windows.
//
// Known good: a source that logged in successfully within `known_good_time`
// seconds needs `known_good_factor` times each threshold before it is
// reported (the administrator who mistypes after a good login is not locked
// out; an attacker without one is not slowed).
//
// Memory is bounded: at most `max_tracked` sources are kept, and the known
// good ones in a table of as many slots (two ways per set: a newer login
// takes the older one's place, which then only meets the normal
// thresholds again); adding one
// more drops the least recently seen (its failures and its repeats are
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

#include "feeds/login/peer_address.h"

namespace login_feed {

struct TrackerSettings {
  uint32_t max_retry = 5;
  int64_t find_time = 600;
  int64_t ban_time = 3600;
  size_t max_tracked = 100000;
  uint32_t ipv6_prefix = 64;  // 1..128
  uint32_t slow_retry = 0;    // 0: off
  int64_t slow_find_time = 3600;
  uint32_t enumeration_users = 0;  // 0: off
  int64_t known_good_time = 7 * 86400;
  uint32_t known_good_factor = 3;  // 1: known good addresses get no more
};

// What the caller knows of one failure.
struct FailureFacts {
  bool has_user = false;      // it names a (non-empty) user
  bool invalid_user = false;  // sshd does not know the user
  uint32_t user_hash = 0;     // of the user name, for enumeration
  uint8_t failure_class = 0;  // the caller's class
  uint64_t connection = 0;    // 0: unknown
};

struct Attack {
  bool without_user = false;  // no failure of the burst named a user
  PeerAddress last;           // the address of the failure that completed it
  const char* rule = "";      // "brute force", "slow brute force", "user enumeration"
  bool known_good = false;    // the source had logged in: its thresholds were higher
  uint32_t failures = 0;
  std::vector<std::pair<uint8_t, uint32_t>> classes;  // (class, failures), by class
};

class BruteForceTracker {
 public:
  explicit BruteForceTracker(const TrackerSettings& settings);

  // One failed login from `address` at `time`, of class `failure_class` (the
  // caller's), on `connection` (0: unknown). True, with `*attack`, when it
  // completes a burst.
  bool AddFailure(const PeerAddress& address, int64_t time, const FailureFacts& facts,
                  Attack* attack);
  bool AddFailure(const PeerAddress& address, int64_t time, bool has_user, uint8_t failure_class,
                  uint64_t connection, Attack* attack);
  // A successful login from `address` at `time`: the source is known good.
  void AddSuccess(const PeerAddress& address, int64_t time);
  // The same from an address text; false when it is no address.
  bool AddFailure(std::string_view address, int64_t time, bool has_user, Attack* attack);

  size_t tracked() const { return entries_.size(); }
  uint64_t dropped() const { return dropped_; }
  uint64_t repeats() const { return repeats_; }

  // Sources whose reported burst's repeats are still ignored at `now`, as
  // "source until connection..." lines, and back: so that a restart does not
  // report again a burst already reported. Restore ignores malformed lines
  // and periods already over.
  std::string SaveQuiet(int64_t now) const;
  void RestoreQuiet(const std::string& text, int64_t now);
  // Known good sources, as "source time" lines, and back.
  std::string SaveKnownGood(int64_t now) const;
  void RestoreKnownGood(const std::string& text, int64_t now);
  size_t known_good() const { return known_count_; }

 private:
  using Key = std::array<unsigned char, 17>;  // family byte + address bytes (masked)
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  struct Failure {
    int64_t time;
    uint64_t connection;
    uint32_t user_hash;
    uint8_t failure_class;
    bool has_user;
    bool invalid_user;
  };
  struct Entry {
    std::list<Key>::iterator recency;
    int64_t repeats_until = 0;
    std::vector<uint64_t> reported;  // the reported burst's connections
    std::vector<Failure> failures;   // within the windows, oldest first, bounded
  };
  struct Good {
    Key key;
    int64_t time = 0;  // 0: a free slot
  };

  Key MakeKey(const PeerAddress& address) const;
  static std::string KeyText(const Key& key);
  Entry& Touch(const Key& key);
  bool KnownGood(const Key& key, int64_t time) const;
  void MarkGood(const Key& key, int64_t time);
  bool Report(Entry& entry, const PeerAddress& address, int64_t time, size_t from, const char* rule,
              bool known_good, Attack* attack);

  TrackerSettings settings_;
  std::list<Key> recency_;  // most recently seen first
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::vector<Good> known_;  // empty until the first success; a power of two
  size_t known_count_ = 0;
  uint64_t dropped_ = 0;
  uint64_t repeats_ = 0;
};

}  // namespace login_feed
