// The decision rules: what one source address does within a window, read
// from the events the module reports, turned into a decision to block it.
//
// Each event gets a fingerprint (its rule family and its URL path) and a
// score:
//   - an instant type (CC attack 0, scanner 26 by default), or an exploit
//     signature in the matched data, URL, query or user agent: the ban score
//     on its own;
//   - any other attack family (SQL injection, XSS, file download, application
//     flaw, ...): refusal_score; protocol, disclosure and other rules (11, 12,
//     20): minor_score; a high-risk or SQL finding of the collection path:
//     finding_score (an SQL finding shares the fingerprint of an SQL
//     injection event at the same URL, so one request is not counted twice);
//   - a fingerprint already seen within the window scores nothing: the same
//     rule refusing the same form again and again never adds up to a ban.
//     A minor rule's fingerprint is its family alone (a client tripping a
//     protocol rule at every page it crawls is one kind).
// An address whose scores within `window_ms` reach `ban_score` is decided
// on; its state is then dropped, and its events are not counted for
// `quiet_ms` (the ban time: the address is being dropped, late events are
// in flight).
//
// The address decided on is the one that cannot be forged: the peer that
// connected (proxy_ip) when the event has one, unless that peer is a trusted
// proxy, whose X-Forwarded-For client (ip) is then taken. Allowlisted
// addresses are never tracked.
//
// Time is the host's recording time of each event, so that a replay of the
// recorded events in seq order comes to the same decisions as the live run.
//
// Memory: at most max_tracked addresses (the least recently seen dropped
// first), each with at most kMaxEntries entries.
//
// Thread safety: none; the owner serialises (host_decisions.h).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/enforcement/ip_range.h"

namespace host {
namespace decisions {

struct RuleSettings {
  int64_t window_ms = 60 * 1000;
  int64_t quiet_ms = 3600 * 1000;
  int ban_score = 100;
  int refusal_score = 25;
  int minor_score = 10;
  int finding_score = 25;
  std::set<int> instant_types = {0, 26};
  std::vector<std::string> exploit_signatures = DefaultExploitSignatures();
  size_t max_tracked = 100000;

  static std::vector<std::string> DefaultExploitSignatures();
};

// One event as the rules read it (event_source.h makes them).
struct DecisionEvent {
  enum Source { kWeb, kFinding };
  Source source = kWeb;
  int64_t seq = 0;
  int64_t time_ms = 0;
  std::string ip, proxy_ip;
  int type = -1;    // web type; for a finding the family it stands for
  int result = 0;   // web: 0 refused, 1 let through
  std::string url;  // path without the query
  // Texts searched for exploit signatures (matched data, query, user agent,
  // finding reasons), and the rule's description for the record.
  std::string query, user_agent, matched, rule;
};

struct Decision {
  int64_t time_ms = 0;
  std::string address;
  std::string rule;  // "cc", "scanner", "exploit", "probing"
  int score = 0;
  std::string detail;               // readable, for the record and the journal
  std::vector<std::string> events;  // "web_events 12", "cloud_events 15", oldest first
};

// Whether an address may never be blocked; "" when it may, else why not.
using AllowedCheck = std::function<std::string(const enforcement::IpAddress&)>;

class CDecisionEngine {
 public:
  CDecisionEngine(RuleSettings settings, AllowedCheck allowed);

  // The decision this event completes, if any.
  std::optional<Decision> Observe(const DecisionEvent& event);

  // New rules for the next events; what was counted stays.
  void SetSettings(RuleSettings settings, AllowedCheck allowed);

  struct Stats {
    uint64_t events = 0, decisions = 0, allowlisted = 0, unusable = 0, quiet = 0;
    size_t tracked = 0;
  };
  Stats stats() const;

  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxListedEvents = 20;

 private:
  struct Entry {
    int64_t time_ms;
    uint64_t fingerprint;
    int score;
    int type;
    uint64_t url_hash;
    std::string event;
  };
  struct Track {
    std::vector<Entry> entries;
    int64_t quiet_until_ms = 0;
    std::list<enforcement::IpAddress>::iterator lru;
  };
  struct AddressHash {
    size_t operator()(const enforcement::IpAddress& a) const;
  };
  // The address the rules decide on; family 0 when none is usable.
  enforcement::IpAddress SourceOf(const DecisionEvent& event) const;
  // The score of the event on its own and the rule it falls under.
  int ScoreOf(const DecisionEvent& event, std::string* rule, std::string* why) const;
  Track* Find(const enforcement::IpAddress& address);

  RuleSettings settings_;
  AllowedCheck allowed_;
  std::unordered_map<enforcement::IpAddress, Track, AddressHash> tracks_;
  std::list<enforcement::IpAddress> lru_;  // most recently seen first
  Stats stats_;
};

}  // namespace decisions
}  // namespace host
