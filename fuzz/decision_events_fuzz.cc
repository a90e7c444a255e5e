// The decisions' reading of what the module reports: any bytes as a cloud
// event's text (a collection finding or not) and, split at line feeds, as
// the columns of a web event, through one engine that lives across inputs
// (few tracked addresses, so eviction runs too). Nothing may throw or crash;
// a decision names a parsable address, a known rule and its deciding event.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/decisions/decision_rules.h"
#include "host/decisions/event_source.h"

namespace {

using host::decisions::CDecisionEngine;
using host::decisions::Decision;
using host::decisions::DecisionEvent;

CDecisionEngine& Engine() {
  static CDecisionEngine engine = [] {
    host::decisions::RuleSettings settings;
    settings.max_tracked = 8;
    return CDecisionEngine(settings, nullptr);
  }();
  return engine;
}

void Check(const std::optional<Decision>& d) {
  if (!d) return;
  host::enforcement::IpAddress address;
  if (!host::enforcement::ParseAddress(d->address, &address)) __builtin_trap();
  if (d->rule != "cc" && d->rule != "scanner" && d->rule != "exploit" && d->rule != "probing" &&
      d->rule.rfind("type ", 0) != 0)
    __builtin_trap();
  if (d->events.empty() || d->events.size() > CDecisionEngine::kMaxListedEvents) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int64_t seq = 0, now_ms = 1767225600000;
  const std::string text(reinterpret_cast<const char*>(data), size);
  now_ms += size > 0 ? data[0] * 1000 : 1;

  DecisionEvent finding;
  if (host::decisions::FindingEventOf(++seq, now_ms, text, &finding)) {
    if (finding.source != DecisionEvent::kFinding) __builtin_trap();
    Check(Engine().Observe(finding));
  }

  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() < 8) {
    const size_t end = text.find('\n', start);
    fields.push_back(
        text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  fields.resize(8);
  host::decisions::WebColumns c;
  c.type = fields[0].empty() ? -1 : static_cast<unsigned char>(fields[0][0]) - 64;
  c.result = fields[0].size() > 1 ? fields[0][1] & 1 : 0;
  c.ip = fields[1];
  c.proxy_ip = fields[2];
  c.user_agent = fields[3];
  c.url = fields[4];
  c.query = fields[5];
  c.matched = fields[6];
  c.rule = fields[7];
  const DecisionEvent web = host::decisions::WebEventOf(++seq, now_ms, c);
  if (web.url.size() > host::decisions::kMaxEventText) __builtin_trap();
  Check(Engine().Observe(web));
  return 0;
}
