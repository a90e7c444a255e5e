// Enforcement's reading of a block request: any bytes as the request text of
// add_ip_control, and the same bytes as a range and as a CIDR. Nothing may
// throw or crash; every range accepted must be well formed (one family,
// first <= last) and read back from its own text as the same range. The one
// exception: an IPv6 CIDR wide enough to hold all of ::ffff:0:0/96 (::/0 for
// an unblock or an allowlist) has a range text that ParseRange refuses, as
// it refuses every range reaching into the mapped addresses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/enforcement/ip_control_request.h"
#include "host/enforcement/ip_range.h"

namespace {

using host::enforcement::IpRange;

void CheckRange(const IpRange& range) {
  if (range.begin.family != 4 && range.begin.family != 6) __builtin_trap();
  if (range.end.family != range.begin.family) __builtin_trap();
  if (range.end < range.begin) __builtin_trap();
  IpRange again;
  std::string why;
  if (!host::enforcement::ParseRange(range.ToText(), &again, &why)) {
    // Only a range that holds the whole mapped block may be refused.
    host::enforcement::IpAddress low, high;
    low.family = high.family = 6;
    low.bytes.fill(0);
    high.bytes.fill(0);
    low.bytes[10] = low.bytes[11] = high.bytes[10] = high.bytes[11] = 0xff;
    for (int i = 12; i < 16; ++i) high.bytes[i] = 0xff;
    if (range.begin.family != 6 || low < range.begin || range.end < high) __builtin_trap();
    return;
  }
  if (again.begin != range.begin || again.end != range.end) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<host::enforcement::RequestEntry> entries;
  std::string error;
  if (host::enforcement::ParseIpControlRequest(text, &entries, &error)) {
    for (const auto& entry : entries)
      if (entry.error.empty()) CheckRange(entry.range);
  } else if (error.empty()) {
    __builtin_trap();  // a refusal names its reason
  }

  IpRange range;
  std::string why;
  if (host::enforcement::ParseRange(text, &range, &why)) CheckRange(range);
  if (host::enforcement::ParseCidr(text, &range, &why)) CheckRange(range);
  return 0;
}
