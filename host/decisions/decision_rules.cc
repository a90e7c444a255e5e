/*
 * Adds up scores per client address over a sliding window and returns a Decision when they reach
 * ban_score. Observe is the way in: it resolves the address, drops allowlisted and quiet ones,
 * takes the address's track from Find, has ScoreOf rate the event, and decides on the sum. Tracks
 * live in tracks_, with lru_ holding the same addresses by last use so that their number stays
 * bounded. Time comes from the events, not from a clock, and no method here takes a lock.
 */
#include "host/decisions/decision_rules.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>
#include <utility>

namespace host {
namespace decisions {

namespace {

// Longest piece of an event's text kept in a decision's detail.
constexpr size_t kMaxShown = 120;

bool IsMinorType(int type) { return type == 11 || type == 12 || type == 20 || type < 0; }

const char* TypeName(int type) {
  switch (type) {
    case 0:
      return "CC attack";
    case 6:
      return "application flaw";
    case 8:
      return "SQL injection";
    case 9:
      return "XSS";
    case 10:
      return "file download";
    case 11:
      return "HTTP protocol";
    case 12:
      return "disclosure";
    case 20:
      return "HTTP request rule";
    case 26:
      return "scanner";
    default:
      return "web type";
  }
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for a negative char, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// %XX decoded once ('+' stays), for signatures sent encoded in a query.
std::string PercentDecoded(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands. "%2541" gives "%41", as the
    // output is not scanned again.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string Shown(std::string_view text) {
  return std::string(text.substr(0, kMaxShown)) + (text.size() > kMaxShown ? "..." : "");
}

uint64_t Mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ull + (h << 7); }

}  // namespace

std::vector<std::string> RuleSettings::DefaultExploitSignatures() {
  // Fragments no real user's request carries: Log4Shell (a nested lookup
  // "${${" is how its obfuscated forms begin), Shellshock, the files every
  // traversal probe asks for, Java deserialisation gadgets.
  return {"${jndi:",
          "${${",
          "() { :",
          "/etc/passwd",
          "/etc/shadow",
          "/proc/self/environ",
          "php://input",
          "java.lang.runtime",
          "getruntime().exec(",
          "invokertransformer",
          "/bin/sh -c"};
}

size_t CDecisionEngine::AddressHash::operator()(const enforcement::IpAddress& a) const {
  uint64_t h = static_cast<uint64_t>(a.family);
  for (uint8_t b : a.bytes) h = Mix(h, b);
  return static_cast<size_t>(h);
}

CDecisionEngine::CDecisionEngine(RuleSettings settings, AllowedCheck allowed)
    : settings_(std::move(settings)), allowed_(std::move(allowed)) {}

// Tracks are kept: old entries keep the scores they were given, the new window trims them at the
// address's next counted event, and a smaller max_tracked evicts when a new address arrives.
void CDecisionEngine::SetSettings(RuleSettings settings, AllowedCheck allowed) {
  settings_ = std::move(settings);
  allowed_ = std::move(allowed);
}

CDecisionEngine::Stats CDecisionEngine::stats() const {
  Stats s = stats_;
  s.tracked = tracks_.size();
  return s;
}

// The client as the web feed decided it: the TCP peer, or the client that
// a proxy the feed trusts named (X-Forwarded-For from anyone else is only
// shown). The proxy itself is never the source: banning it would drop
// every user behind it.
enforcement::IpAddress CDecisionEngine::SourceOf(const DecisionEvent& event) const {
  enforcement::IpAddress client;
  // The result is not looked at here; Observe takes family 0 to mean no usable address.
  enforcement::ParseAddress(event.ip, &client);
  return client;
}

// Tries the rules in order: instant web type, exploit signature, plain probing. The first two
// return ban_score, so one such event is enough; for probing `why` stays untouched, since Observe
// writes that detail from the whole window.
int CDecisionEngine::ScoreOf(const DecisionEvent& event, std::string* rule,
                             std::string* why) const {
  if (event.source == DecisionEvent::kWeb && settings_.instant_types.count(event.type) != 0) {
    *rule = event.type == 0    ? "cc"
            : event.type == 26 ? "scanner"
                               : "type " + std::to_string(event.type);
    *why = std::string(TypeName(event.type)) + " event";
    if (!event.rule.empty()) *why += " (" + Shown(event.rule) + ")";
    if (!event.user_agent.empty()) *why += ", user agent " + Shown(event.user_agent);
    return settings_.ban_score;
  }
  if (!settings_.exploit_signatures.empty()) {
    const std::string texts[] = {Lower(event.matched), Lower(event.url),
                                 Lower(PercentDecoded(event.query)), Lower(event.user_agent)};
    for (const std::string& signature : settings_.exploit_signatures) {
      const std::string wanted = Lower(signature);
      // An empty string is found in every text, so it would ban on any event.
      if (wanted.empty()) continue;
      for (const std::string& text : texts) {
        if (text.find(wanted) == std::string::npos) continue;
        *rule = "exploit";
        *why = "exploit signature \"" + Shown(signature) + "\" in " +
               (event.source == DecisionEvent::kFinding
                    ? "a collection finding"
                    : std::string(TypeName(event.type)) + " event") +
               " at " + Shown(event.url);
        return settings_.ban_score;
      }
    }
  }
  *rule = "probing";
  if (event.source == DecisionEvent::kFinding) return settings_.finding_score;
  return IsMinorType(event.type) ? settings_.minor_score : settings_.refusal_score;
}

// Returns the address's track, new if need be, as the most recently used one; null only when
// max_tracked is 0. Evicting the address unused longest also forgets its entries and quiet period.
// The pointer holds until a later call evicts that track.
CDecisionEngine::Track* CDecisionEngine::Find(const enforcement::IpAddress& address) {
  auto it = tracks_.find(address);
  if (it != tracks_.end()) {
    // splice moves the node without invalidating the iterator kept in the track.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return &it->second;
  }
  if (settings_.max_tracked == 0) return nullptr;
  while (tracks_.size() >= settings_.max_tracked && !lru_.empty()) {
    // The key is read from the list, so the track goes first.
    tracks_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(address);
  Track& track = tracks_[address];
  track.lru = lru_.begin();
  return &track;
}

std::optional<Decision> CDecisionEngine::Observe(const DecisionEvent& event) {
  ++stats_.events;
  const enforcement::IpAddress address = SourceOf(event);
  if (address.family == 0) {
    ++stats_.unusable;
    return std::nullopt;
  }
  if (allowed_ && !allowed_(address).empty()) {
    ++stats_.allowlisted;
    return std::nullopt;
  }
  const int64_t now = event.time_ms;
  Track* track = Find(address);
  if (track == nullptr) return std::nullopt;
  if (now < track->quiet_until_ms) {
    ++stats_.quiet;
    return std::nullopt;
  }
  std::vector<Entry>& entries = track->entries;
  // With a window of 60000 ms and `now` 100000, an entry at 40000 goes and one at 40001 stays.
  entries.erase(
      std::remove_if(entries.begin(), entries.end(),
                     [&](const Entry& e) { return e.time_ms <= now - settings_.window_ms; }),
      entries.end());
  if (entries.size() >= kMaxEntries) entries.erase(entries.begin());

  std::string rule, why;
  int score = ScoreOf(event, &rule, &why);
  const uint64_t url_hash = std::hash<std::string>()(event.url);
  // A protocol or other minor rule is about the client, not the page: a
  // client that trips one at every page it fetches is one kind, so a crawl
  // never adds up to a ban.
  const uint64_t fingerprint =
      Mix(IsMinorType(event.type) && event.source == DecisionEvent::kWeb ? 0 : url_hash,
          static_cast<uint64_t>(event.type + 1));
  // A repeat scores 0 but is stored all the same, so a probe repeated at gaps shorter than the
  // window stays at 0 even after its first entry has left. Instant and exploit events keep their
  // full score each time.
  for (const Entry& e : entries) {
    if (e.fingerprint == fingerprint && rule == "probing") {
      score = 0;  // the same family at the same URL again
      break;
    }
  }
  entries.push_back(
      Entry{now, fingerprint, score, event.type, url_hash,
            std::string(event.source == DecisionEvent::kWeb ? "web_events " : "cloud_events ") +
                std::to_string(event.seq)});
  // With refusal_score 25 and ban_score 100, four different refusals within the window decide,
  // while the same one repeated stays at 25. A ban_score of 0 or less switches decisions off.
  int total = 0;
  for (const Entry& e : entries) total += e.score;
  if (total < settings_.ban_score || settings_.ban_score <= 0) return std::nullopt;

  Decision decision;
  decision.time_ms = now;
  decision.address = address.ToText();
  decision.score = total;
  if (rule == "probing") {
    std::set<int> families;
    std::set<uint64_t> urls, kinds;
    for (const Entry& e : entries) {
      // Entries that scored nothing, such as repeats, are left out of kinds, families and URLs;
      // the event count in the text still includes them.
      if (e.score == 0) continue;
      families.insert(e.type);
      urls.insert(e.url_hash);
      kinds.insert(e.fingerprint);
    }
    decision.rule = "probing";
    decision.detail = std::to_string(kinds.size()) + " kinds of attack (" +
                      std::to_string(families.size()) + " families, " +
                      std::to_string(urls.size()) + (urls.size() == 1 ? " URL" : " URLs") +
                      ") in " + std::to_string(entries.size()) + " events within " +
                      std::to_string(settings_.window_ms / 1000) + " s";
  } else {
    decision.rule = rule;
    decision.detail = why;
  }
  const size_t first = entries.size() > kMaxListedEvents ? entries.size() - kMaxListedEvents : 0;
  for (size_t i = first; i < entries.size(); ++i) decision.events.push_back(entries[i].event);
  // Cleared only after the detail and the event list were taken from the entries. The address then
  // starts from zero, and events before quiet_until_ms are not even stored.
  entries.clear();
  track->quiet_until_ms = now + settings_.quiet_ms;
  ++stats_.decisions;
  return decision;
}

}  // namespace decisions
}  // namespace host
