// What attacked the host in the last 24 hours, kept in memory so that the
// dashboard answers from counters, never from a scan of the database: per
// minute the rows of each attack kind, per hour the web attack classes, and
// per source address its counts by kind.
//
// Bounded: 1440 minute slots, 25 hourly class tables, at most kMaxSources
// addresses (new addresses beyond that are counted in the totals only, and
// in `unlisted_sources`).
//
// Thread safety: none; the dashboard's feed guards it with its mutex.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/recorder/event_reader.h"

namespace host {
namespace dashboard {

enum class AttackKind { kSshBruteForce, kWebAttack, kCc, kScanner, kCollection };
constexpr size_t kAttackKinds = 5;
using KindCounts = std::array<uint64_t, kAttackKinds>;

// "ssh_brute_force", "web_attack", "cc", "scanner", "collection".
const char* AttackKindKey(AttackKind kind);
// "SSH brute force", "Web attacks", "CC (request floods)", "Scanners",
// "Collection findings".
const char* AttackKindName(AttackKind kind);

// One attack a row stands for.
struct Attack {
  AttackKind kind = AttackKind::kWebAttack;
  std::string web_class;  // WebKindName of a web row's type; "" for other kinds
  std::string address;    // display text; "" when the row names none
  std::string location;   // from the module's sentence; "" when none
};

// The attack `row` stands for: web events (CC for the flood types, scanner
// for type 26, else a web attack of its class), SSH brute force login
// events, collection events. False for any other row (a successful login, a
// block request, the framework's internals).
bool ClassifyRow(const RecordedRow& row, Attack* attack);

// The English sentence of a collection event's row: its address and the
// request that held the suspicious values. "" when the row holds no text.
std::string CollectionSentence(const RecordedRow& row);

struct SourceCounts {
  std::string address, location;
  KindCounts counts{};
  uint64_t total = 0;
  int64_t last_ms = 0;
};

// The 24 hours up to a moment.
struct AttackWindow {
  int64_t first_minute_ms = 0;              // start of the oldest minute slot
  std::vector<KindCounts> minutes;          // 1440, oldest first
  KindCounts totals{};                      // over the window
  std::map<std::string, uint64_t> classes;  // web attack classes over the hours of the window
};

class CAttackCounts {
 public:
  static constexpr int64_t kMinutes = 1440;
  static constexpr size_t kMaxSources = 50000;

  // Counts `attack` at `recorded_ms`; an attack older than the window of
  // the newest one counted is ignored.
  void Add(const Attack& attack, int64_t recorded_ms);

  AttackWindow Window(int64_t now_ms) const;
  // The addresses with the most attacks in the 24 hours up to `now_ms`,
  // most first (ties: the address in byte order).
  std::vector<SourceCounts> TopSources(int64_t now_ms, size_t limit) const;
  // The location last seen for `address`; "" when none.
  std::string LocationOf(const std::string& address) const;

  uint64_t unlisted_sources() const { return unlisted_; }

 private:
  struct Minute {
    int64_t minute = -1;
    KindCounts counts{};
  };
  struct Source {
    std::string location;
    int64_t last_ms = 0;
    std::vector<std::pair<int64_t, KindCounts>> hours;  // (hour, counts), oldest first, <= 25
  };
  void Sweep(int64_t now_ms);

  std::array<Minute, kMinutes> minutes_{};
  std::map<int64_t, std::map<std::string, uint64_t>> classes_;  // hour -> class -> count
  std::unordered_map<std::string, Source> sources_;
  int64_t newest_ms_ = 0;
  uint64_t unlisted_ = 0;
};

}  // namespace dashboard
}  // namespace host
