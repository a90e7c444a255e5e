/*
 * Counts requests per source in a fixed hash table and formats the report for a source that
 * exceeds its limit. Count reduces the client to its counting address, has Find return that
 * address's slot, rolls the slot's window forward and compares a sliding estimate with the limit.
 * Find never fails: in a full set it reuses a slot, and the history of the address that held it is
 * lost. CcRecordOf keeps no state and only turns a request and its estimate into a record.
 */
#include "feeds/web/cc_detector.h"

#include <algorithm>
#include <cstring>

#include "feeds/web/audit_record.h"
#include "feeds/web/record_text.h"
#include "feeds/web/rule_types.h"

namespace webfeed {
namespace {

// Find picks a set by masking the hash, which reaches every set only when their number is a power
// of two.
size_t PowerOfTwoAtLeast(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Spreads each input bit over the whole word, so that the low bits (the set) and the high bits
// (the tag) are both usable.
uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

// A window of 0 seconds is taken as 1 here, which keeps `window_ms_` from being a zero divisor in
// Count. Rate 100 over 10 seconds gives a limit of 1000 requests.
CcDetector::CcDetector(Settings settings, uint64_t key)
    : settings_(settings),
      key_(key),
      limit_(uint64_t{settings.rate} * std::max<uint32_t>(settings.window_seconds, 1)),
      window_ms_(int64_t{std::max<uint32_t>(settings.window_seconds, 1)} * 1000) {
  const size_t entries = PowerOfTwoAtLeast(std::max(settings.table_entries, kWays));
  set_mask_ = entries / kWays - 1;
  sets_.assign(entries / kWays, Set{});
  slots_.assign(entries, Slot{});
}

CcDetector::Slot* CcDetector::Find(const Ip16& address, uint32_t now_seconds) {
  uint64_t high, low;
  std::memcpy(&high, address.data(), 8);
  std::memcpy(&low, address.data() + 8, 8);
  const uint64_t hash = Mix(Mix(high ^ key_) ^ low);
  const size_t index = hash & set_mask_;
  // The forced low bit keeps a tag from being 0, the mark of a free slot. Different addresses can
  // still share a tag, so the lookup compares the full address as well.
  const uint32_t tag = static_cast<uint32_t>(hash >> 32) | 1;
  Set& set = sets_[index];
  Slot* slots = &slots_[index * kWays];
  for (size_t i = 0; i < kWays; ++i) {
    if (set.tag[i] == tag && slots[i].address == address) {
      // Lines may arrive out of order; the maximum keeps an older one from making the slot look
      // staler than it is.
      set.last_seen[i] = std::max(set.last_seen[i], now_seconds);
      return &slots[i];
    }
  }
  // A free slot, else the least recently seen (of those, the fewest
  // requests).
  size_t victim = 0;
  // Stops as soon as the chosen victim is free, so an occupied slot is given up only when all ways
  // of the set are in use.
  for (size_t i = 0; i < kWays && set.tag[victim] != 0; ++i) {
    if (set.tag[i] == 0 || set.last_seen[i] < set.last_seen[victim] ||
        (set.last_seen[i] == set.last_seen[victim] && slots[i].count < slots[victim].count)) {
      victim = i;
    }
  }
  if (set.tag[victim] != 0) ++counters_.evicted;
  set.tag[victim] = tag;
  set.last_seen[victim] = now_seconds;
  // Clears the counts and the quiet time too, or the new address would inherit those of the old
  // one.
  slots[victim] = Slot{};
  slots[victim].address = address;
  return &slots[victim];
}

bool CcDetector::Count(const Ip16& client, int64_t now_ms, uint32_t* requests) {
  if (settings_.rate == 0) return false;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  Ip16 address = client;
  // IPv4 addresses are counted whole. For IPv6 the bits after the prefix are cleared so that a
  // prefix shares one slot: with a length of 60, byte 7 is masked with 0xf0 and bytes 8 to 15
  // become 0.
  if (std::memcmp(address.data(), kMapped, sizeof kMapped) != 0) {
    const uint32_t bits = std::clamp<uint32_t>(settings_.ipv6_prefix, 1, 128);
    for (uint32_t i = bits / 8; i < 16; ++i) {
      address[i] &= i == bits / 8 ? static_cast<uint8_t>(0xff00 >> (bits % 8)) : 0;
    }
  }
  // Raises negative and very small times, so the conversions to unsigned below cannot wrap.
  now_ms = std::max<int64_t>(now_ms, 1000);
  ++counters_.requests;
  const uint32_t now_seconds = static_cast<uint32_t>(std::min<int64_t>(now_ms / 1000, UINT32_MAX));
  const uint32_t window = static_cast<uint32_t>(now_ms / window_ms_);
  Slot* slot = Find(address, now_seconds);
  if (window > slot->window) {
    // A line logged out of order (nginx logs a request when it ends) counts
    // in the current window.
    slot->previous = window == slot->window + 1 ? slot->count : 0;
    slot->count = 0;
    slot->window = window;
  }
  // Saturates, as wrapping to 0 would make a heavy source look idle.
  if (slot->count < UINT32_MAX) ++slot->count;
  // For a line older than the slot's window the difference may not fit it, so it is clamped.
  // Example with a limit of 1000 and a 10 s window: 4 s in, with 700 requests now and 800 in the
  // window before, the estimate is 700 + 800 * 6000 / 10000 = 1180, which is reported.
  const int64_t into = std::clamp<int64_t>(now_ms - int64_t{window} * window_ms_, 0, window_ms_);
  const uint64_t estimate = slot->count + uint64_t{slot->previous} *
                                              static_cast<uint64_t>(window_ms_ - into) /
                                              static_cast<uint64_t>(window_ms_);
  if (estimate <= limit_ || now_seconds < slot->quiet_until) return false;
  // A whole window from now, rounded up to the next second.
  slot->quiet_until = now_seconds + 1 + settings_.window_seconds;
  ++counters_.reports;
  *requests = static_cast<uint32_t>(std::min<uint64_t>(estimate, UINT32_MAX));
  return true;
}

// `requests` is the estimate Count returned, and `settings` should be that detector's, since both
// are printed side by side in the description.
std::string CcRecordOf(const AccessRequest& request, uint32_t requests,
                       const CcDetector::Settings& settings, bool monitor, int64_t now_ms) {
  const std::string seen =
      std::to_string(requests) + " requests in " + std::to_string(settings.window_seconds) + " s";
  const std::string description = std::string("request flood") + (monitor ? " (monitor)" : "") +
                                  ": " + seen + " (limit " + std::to_string(settings.rate) + "/s)";
  const size_t question = request.request_uri.find('?');
  const std::string_view target = request.request_uri;
  std::string host = request.host;
  // The port is added only to a host that is present and contains no colon.
  if (!host.empty() && !request.server_port.empty() && host.find(':') == std::string::npos) {
    host += ":" + request.server_port;
  }
  RecordWriter out;
  out.Number("localTimestamp", std::clamp<int64_t>(now_ms / 1000, 0, UINT32_MAX));
  out.Number("result", monitor ? 1 : 0);
  out.Text("ip", request.addresses.client, kMaxTextBytes);
  out.Open("http");
  out.Text("host", host, kMaxTextBytes);
  out.Text("url", target.substr(0, question), kMaxTextBytes);
  out.Text("queryString",
           question == std::string::npos ? std::string_view() : target.substr(question + 1),
           kMaxTextBytes);
  out.Text("referer", request.referer, kMaxTextBytes);
  out.Text("userAgent", request.user_agent, kMaxTextBytes);
  out.Text("method", request.method, kMaxTextBytes);
  out.Text("cookie", "", kMaxTextBytes);
  out.Text("x_forwarded", request.x_forwarded_for, kMaxTextBytes);
  out.Text("proxy_ip", request.addresses.proxy, kMaxTextBytes);
  out.Number("type", monitor ? kHttpKeyType : kCcAttackType);
  out.Text("regexMatch", seen, kMaxMatchBytes);
  out.Text("ruleDesc", description, kMaxTextBytes);
  return out.Finish();
}

}  // namespace webfeed
