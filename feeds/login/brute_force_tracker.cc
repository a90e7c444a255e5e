/*
 * Counts login failures per source address in a sliding time window, reports an attack once enough
 * have gathered, and then ignores that source for a while. AddFailure turns the address into a
 * binary key and gets its entry from Touch, which also evicts when the table is full. entries_ and
 * recency_ hold the same keys, the list running from the most to the least recently touched.
 * SaveQuiet and RestoreQuiet carry the unexpired quiet periods over as text.
 */
#include "feeds/login/brute_force_tracker.h"

#include <arpa/inet.h>

#include <cstring>
#include <sstream>

namespace login_feed {

BruteForceTracker::BruteForceTracker(const TrackerSettings& settings) : settings_(settings) {
  if (settings_.max_retry == 0) settings_.max_retry = 1;
  // With a limit of 0, Touch would call back() on an empty list.
  if (settings_.max_tracked == 0) settings_.max_tracked = 1;
  entries_.reserve(std::min<size_t>(settings_.max_tracked, 1 << 16));
}

size_t BruteForceTracker::KeyHash::operator()(const Key& key) const {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
  return static_cast<size_t>(hash);
}

// Binary form, so that one address written two ways is one source.
bool BruteForceTracker::MakeKey(std::string_view address, Key* key) {
  char text[INET6_ADDRSTRLEN];
  if (address.empty() || address.size() >= sizeof text) return false;
  std::memcpy(text, address.data(), address.size());
  text[address.size()] = '\0';
  // IPv4 fills only four bytes after the tag; the rest must be zero because hashing and comparison
  // cover the whole key.
  key->fill(0);
  if (::inet_pton(AF_INET, text, key->data() + 1) == 1) {
    (*key)[0] = 4;
    return true;
  }
  if (::inet_pton(AF_INET6, text, key->data() + 1) == 1) {
    (*key)[0] = 6;
    return true;
  }
  return false;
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
    // splice moves the node without invalidating iterators, so the stored one stays right.
    recency_.splice(recency_.begin(), recency_, found->second.recency);
    return found->second;
  }
  if (entries_.size() >= settings_.max_tracked) {
    // The map entry goes first, since its key is read from the list node that pop_back destroys.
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
  Key key;
  if (!MakeKey(address, &key)) return false;
  Entry& entry = Touch(key);
  // Failures in the quiet period are not stored, but Touch has already moved the source to the
  // front.
  if (time < entry.quiet_until) return false;
  // Forget failures that left the window.
  size_t keep_from = 0;
  // Stops at the first failure still in the window, so it relies on times arriving in order. With
  // find_time 600, a failure at 100 counts at 699 and is dropped at 700.
  while (keep_from < entry.failures.size() &&
         entry.failures[keep_from].time + settings_.find_time <= time)
    ++keep_from;
  entry.failures.erase(entry.failures.begin(), entry.failures.begin() + keep_from);
  entry.failures.push_back({time, has_user});
  if (entry.failures.size() < settings_.max_retry) return false;
  attack->without_user = true;
  for (const Failure& failure : entry.failures)
    if (failure.has_user) attack->without_user = false;
  entry.failures.clear();
  entry.failures.shrink_to_fit();
  entry.quiet_until = time + settings_.ban_time;
  return true;
}

std::string BruteForceTracker::SaveQuiet(int64_t now) const {
  std::string text;
  for (const Key& key : recency_) {
    const Entry& entry = entries_.at(key);
    if (entry.quiet_until > now)
      text += KeyText(key) + " " + std::to_string(entry.quiet_until) + "\n";
  }
  return text;
}

void BruteForceTracker::RestoreQuiet(const std::string& text, int64_t now) {
  std::istringstream lines(text);
  std::string address;
  long long until;
  // Oldest last in the text; restoring from the end keeps the recency order.
  std::vector<std::pair<Key, int64_t>> quiet;
  while (lines >> address >> until) {
    Key key;
    if (MakeKey(address, &key) && until > now) quiet.emplace_back(key, until);
  }
  // Touch applies max_tracked here too: if the text holds more sources than that, the least recent
  // are evicted.
  for (auto it = quiet.rbegin(); it != quiet.rend(); ++it)
    Touch(it->first).quiet_until = it->second;
}

}  // namespace login_feed
