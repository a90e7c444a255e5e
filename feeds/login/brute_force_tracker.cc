/*
 * Decides for each failed login whether its source has now reached a threshold. AddFailure masks
 * the address to a key, gets the entry from Touch, sets aside repeats of a reported burst, prunes
 * old failures, appends the new one and tests the rules; Report then fills the result and resets
 * the entry. entries_ and recency_ hold the same keys and must change together, which happens in
 * Touch. Successful logins live apart in known_, filled by MarkGood and read by KnownGood. The
 * Save and Restore pairs carry reported bursts and known good sources as text, but not failures
 * still being counted.
 */
#include "feeds/login/brute_force_tracker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace login_feed {

BruteForceTracker::BruteForceTracker(const TrackerSettings& settings) : settings_(settings) {
  // A threshold of 0 would be met by every failure, and with max_tracked 0 Touch would take the
  // back of an empty list.
  if (settings_.max_retry == 0) settings_.max_retry = 1;
  if (settings_.max_tracked == 0) settings_.max_tracked = 1;
  settings_.ipv6_prefix = std::min<uint32_t>(std::max<uint32_t>(settings_.ipv6_prefix, 1), 128);
  // Reserves for at most 65536 sources up front; a larger max_tracked lets the map grow as sources
  // arrive.
  entries_.reserve(std::min<size_t>(settings_.max_tracked, 1 << 16));
}

size_t BruteForceTracker::KeyHash::operator()(const Key& key) const {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
  return static_cast<size_t>(hash);
}

BruteForceTracker::Key BruteForceTracker::MakeKey(const PeerAddress& address) const {
  Key key;
  // Keys are compared and hashed over all 17 bytes, so the 12 that an IPv4 address leaves unused
  // need a fixed value.
  key.fill(0);
  key[0] = address.family;
  if (address.family == 4) {
    std::memcpy(key.data() + 1, address.bytes, 4);
    return key;
  }
  std::memcpy(key.data() + 1, address.bytes, 16);
  const uint32_t bits = settings_.ipv6_prefix;
  for (uint32_t i = bits / 8; i < 16; ++i) {
    const uint32_t keep = i == bits / 8 ? bits % 8 : 0;
    // Keeps the top `keep` bits of the byte. With a prefix of 60, byte 7 has keep = 4 and 0xff00
    // >> 4 ends in 0xf0; bytes 8 to 15 have keep = 0 and become 0. With 128 the loop does not run.
    key[1 + i] &= static_cast<unsigned char>(0xff00 >> keep);
  }
  return key;
}

std::string BruteForceTracker::KeyText(const Key& key) {
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(key[0] == 4 ? AF_INET : AF_INET6, key.data() + 1, text, sizeof text) == nullptr)
    return std::string();
  return text;
}

BruteForceTracker::Entry& BruteForceTracker::Touch(const Key& key) {
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    // splice moves the list node without copying it, so the iterator stored in the entry stays
    // valid.
    recency_.splice(recency_.begin(), recency_, found->second.recency);
    return found->second;
  }
  if (entries_.size() >= settings_.max_tracked) {
    // The map entry goes first because its key is read from the list node that pop_back destroys.
    // Making room before the insertion keeps the size within max_tracked.
    entries_.erase(recency_.back());
    recency_.pop_back();
    ++dropped_;
  }
  recency_.push_front(key);
  Entry& entry = entries_[key];
  entry.recency = recency_.begin();
  return entry;
}

bool BruteForceTracker::AddFailure(std::string_view address, int64_t time, bool has_user,
                                   Attack* attack) {
  PeerAddress peer;
  if (!ParsePeerAddress(address, &peer)) return false;
  // Connection 0 means that failures given as text are never taken for repeats.
  return AddFailure(peer, time, has_user, 0, 0, attack);
}

bool BruteForceTracker::AddFailure(const PeerAddress& address, int64_t time, bool has_user,
                                   uint8_t failure_class, uint64_t connection, Attack* attack) {
  FailureFacts facts;
  facts.has_user = has_user;
  facts.failure_class = failure_class;
  facts.connection = connection;
  return AddFailure(address, time, facts, attack);
}

bool BruteForceTracker::KnownGood(const Key& key, int64_t time) const {
  if (settings_.known_good_factor <= 1 || known_.empty()) return false;
  // The size is a power of two, so size - 2 masks to an even index, the first of a pair: with 8
  // slots the mask is 6 and the sets start at 0, 2, 4 and 6. MarkGood has to use the same formula.
  const size_t set = KeyHash()(key) & (known_.size() - 2);
  for (size_t way = set; way < set + 2; ++way)
    if (known_[way].time != 0 && known_[way].key == key)
      return known_[way].time + settings_.known_good_time > time;
  return false;
}

void BruteForceTracker::MarkGood(const Key& key, int64_t time) {
  if (known_.empty()) {
    // Rounds max_tracked up to a power of two, at least 2, as the set mask needs: 100000 gives
    // 131072 slots.
    size_t slots = 2;
    while (slots < settings_.max_tracked) slots <<= 1;
    known_.resize(slots);
  }
  const size_t set = KeyHash()(key) & (known_.size() - 2);
  Good* older = &known_[set];
  for (size_t way = set; way < set + 2; ++way) {
    Good& good = known_[way];
    if (good.time != 0 && good.key == key) {
      // Logins may arrive out of time order; the maximum keeps an older one from shortening the
      // period.
      good.time = std::max(good.time, time);
      return;
    }
    if (good.time < older->time) older = &good;
  }
  // A free slot has time 0 and so is chosen before one with a positive time. Only filling a free
  // slot raises the count; replacing a source leaves it unchanged.
  if (older->time == 0) ++known_count_;
  older->key = key;
  older->time = time;
}

void BruteForceTracker::AddSuccess(const PeerAddress& address, int64_t time) {
  if (address.family != 4 && address.family != 6) return;
  MarkGood(MakeKey(address), time);
}

bool BruteForceTracker::Report(Entry& entry, const PeerAddress& address, int64_t time, size_t from,
                               const char* rule, bool known_good, Attack* attack) {
  attack->without_user = true;
  attack->last = address;
  attack->rule = rule;
  attack->known_good = known_good;
  // Only failures from index `from` on are described, yet all of them are cleared below, so the
  // next burst starts from zero.
  attack->failures = static_cast<uint32_t>(entry.failures.size() - from);
  attack->classes.clear();
  entry.reported.clear();
  for (size_t i = from; i < entry.failures.size(); ++i) {
    const Failure& failure = entry.failures[i];
    if (failure.has_user) attack->without_user = false;
    auto it = std::find_if(attack->classes.begin(), attack->classes.end(),
                           [&](const auto& c) { return c.first == failure.failure_class; });
    if (it == attack->classes.end())
      attack->classes.emplace_back(failure.failure_class, 1);
    else
      ++it->second;
    if (failure.connection != 0 && std::find(entry.reported.begin(), entry.reported.end(),
                                             failure.connection) == entry.reported.end())
      entry.reported.push_back(failure.connection);
  }
  // Classes were gathered in order of appearance: failures of classes 2, 1, 2 give (2,2), (1,1)
  // and are sorted to (1,1), (2,2).
  std::sort(attack->classes.begin(), attack->classes.end());
  entry.failures.clear();
  entry.failures.shrink_to_fit();
  entry.repeats_until = time + settings_.ban_time;
  return true;
}

bool BruteForceTracker::AddFailure(const PeerAddress& address, int64_t time,
                                   const FailureFacts& facts, Attack* attack) {
  // Checked before Touch, so that an unusable address neither creates an entry nor pushes out a
  // tracked source.
  if (address.family != 4 && address.family != 6) return false;
  const Key key = MakeKey(address);
  Entry& entry = Touch(key);
  if (!entry.reported.empty()) {
    // The end is exclusive: a report at 1000 with ban_time 3600 sets repeats_until to 4600, and a
    // failure at 4600 counts again even on a reported connection.
    if (time >= entry.repeats_until) {
      entry.reported.clear();
      entry.reported.shrink_to_fit();
    } else if (facts.connection != 0 && std::find(entry.reported.begin(), entry.reported.end(),
                                                  facts.connection) != entry.reported.end()) {
      ++repeats_;
      return false;
    }
  }
  const uint64_t most_factor = std::max<uint32_t>(settings_.known_good_factor, 1);
  const bool slow = settings_.slow_retry > 0 || settings_.enumeration_users > 0;
  const int64_t window =
      slow ? std::max(settings_.find_time, settings_.slow_find_time) : settings_.find_time;
  // Forget failures that left the longest window.
  size_t keep_from = 0;
  while (keep_from < entry.failures.size() && entry.failures[keep_from].time + window <= time)
    ++keep_from;
  // Bounded: no rule needs more than its threshold of the latest failures
  // (enumeration a few times its threshold, for repeated names).
  const size_t most = static_cast<size_t>(
      most_factor * std::max<uint64_t>({settings_.max_retry, settings_.slow_retry,
                                        uint64_t{settings_.enumeration_users} * 4}));
  // Leaves room for the failure appended next. With max_retry 5, factor 3 and the slower rules
  // off, `most` is 15: if 15 are held, keep_from becomes 1, 14 remain, and the push brings back
  // 15.
  if (entry.failures.size() - keep_from >= most) keep_from = entry.failures.size() - most + 1;
  entry.failures.erase(entry.failures.begin(), entry.failures.begin() + keep_from);
  entry.failures.push_back({time, facts.connection, facts.user_hash, facts.failure_class,
                            facts.has_user, facts.invalid_user});
  // The fast rule counts the failures within find_time.
  size_t recent = entry.failures.size();
  while (recent > 0 && entry.failures[recent - 1].time + settings_.find_time > time) --recent;
  // The rule the failures meet with thresholds times `factor`; nullptr: none.
  auto rule_met = [&](uint64_t factor) -> const char* {
    // `recent` is the index of the first failure inside find_time, so the difference is the number
    // of recent failures, the new one included.
    if (entry.failures.size() - recent >= settings_.max_retry * factor) return "brute force";
    if (settings_.slow_retry > 0 && entry.failures.size() >= settings_.slow_retry * factor)
      return "slow brute force";
    // Only a failure with an invalid user can complete this rule, since no other adds a name.
    // Equal hashes count as one name.
    if (settings_.enumeration_users > 0 && facts.invalid_user) {
      std::vector<uint32_t> names;
      for (const Failure& failure : entry.failures)
        if (failure.invalid_user) names.push_back(failure.user_hash);
      std::sort(names.begin(), names.end());
      if (static_cast<uint64_t>(std::unique(names.begin(), names.end()) - names.begin()) >=
          settings_.enumeration_users * factor)
        return "user enumeration";
    }
    return nullptr;
  };
  // Known good sources only matter once a rule is met (higher thresholds
  // are met later, never sooner): most failures need no look-up.
  const char* rule = rule_met(1);
  if (rule == nullptr) return false;
  const bool known_good = KnownGood(key, time);
  // The rule is chosen again with the raised thresholds, so it may differ from the first one. With
  // max_retry 5 and factor 3, the fast rule now needs 15 failures. Returning false keeps the
  // failures, which go on counting.
  if (known_good && (rule = rule_met(settings_.known_good_factor)) == nullptr) return false;
  const bool fast = std::strcmp(rule, "brute force") == 0;
  // The fast rule reports just the failures within find_time; the slower ones report everything
  // held.
  return Report(entry, address, time, fast ? recent : 0, rule, known_good, attack);
}

std::string BruteForceTracker::SaveQuiet(int64_t now) const {
  std::string text;
  for (const Key& key : recency_) {
    const Entry& entry = entries_.at(key);
    if (entry.reported.empty() || entry.repeats_until <= now) continue;
    text += KeyText(key) + " " + std::to_string(entry.repeats_until);
    for (uint64_t connection : entry.reported) text += " " + std::to_string(connection);
    text += "\n";
  }
  return text;
}

void BruteForceTracker::RestoreQuiet(const std::string& text, int64_t now) {
  std::istringstream lines(text);
  std::string line;
  struct Quiet {
    Key key;
    int64_t until;
    std::vector<uint64_t> connections;
  };
  // Oldest last in the text; restoring from the end keeps the recency order.
  std::vector<Quiet> quiet;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address;
    long long until = 0;
    if (!(fields >> address >> until)) continue;
    PeerAddress peer;
    // The address goes through MakeKey again, so the current ipv6_prefix applies, not the one in
    // force when the text was saved.
    if (!ParsePeerAddress(address, &peer) || until <= now) continue;
    Quiet q{MakeKey(peer), until, {}};
    unsigned long long connection;
    // A burst has at most max_retry connections (of the run that saved it).
    while (q.connections.size() < 1000000 && fields >> connection)
      if (connection != 0) q.connections.push_back(connection);
    // A line without a usable connection is dropped, because an empty `reported` list means that
    // the entry has no repeats to ignore.
    if (!q.connections.empty()) quiet.push_back(std::move(q));
  }
  // Touch puts each key in front, so the first line, the most recently seen source, must come
  // last. If there are more lines than max_tracked, the least recent sources are the ones dropped.
  for (auto it = quiet.rbegin(); it != quiet.rend(); ++it) {
    Entry& entry = Touch(it->key);
    entry.repeats_until = it->until;
    entry.reported = it->connections;
  }
}

std::string BruteForceTracker::SaveKnownGood(int64_t now) const {
  std::string text;
  for (const Good& good : known_) {
    // Expired sources stay in the table until replaced, so they are filtered out here.
    if (good.time != 0 && good.time + settings_.known_good_time > now)
      text += KeyText(good.key) + " " + std::to_string(good.time) + "\n";
  }
  return text;
}

void BruteForceTracker::RestoreKnownGood(const std::string& text, int64_t now) {
  std::istringstream lines(text);
  std::string address;
  long long time = 0;
  while (lines >> address >> time) {
    PeerAddress peer;
    // Time 0 marks a free slot, hence only positive times are taken. MarkGood keeps the later time
    // if two lines mask to one key.
    if (time > 0 && ParsePeerAddress(address, &peer) && time + settings_.known_good_time > now)
      MarkGood(MakeKey(peer), time);
  }
}

}  // namespace login_feed
