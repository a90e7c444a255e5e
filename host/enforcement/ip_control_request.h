// The request text of add_ip_control: a JSON object whose "list" holds the
// address entries to block, each with "AddrBegin", "AddrEnd" (the same
// address, or the last of a range), "Remark" and "TimeOut" (seconds; 0 or
// missing: the host's default). "target" and "type" are not interpreted.
//
// Pure function; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/enforcement/ip_range.h"

namespace host {
namespace enforcement {

struct RequestEntry {
  std::string error;       // empty: the entry is valid; else why it is not
  IpRange range;           // valid entries only
  uint64_t timeout_s = 0;  // as requested; 0 when missing
  std::string remark;
  std::string given;  // "AddrBegin-AddrEnd" as received, for the record
};

// False with `*error` when the text is not a JSON object with a "list"
// array (nothing of it may be applied). Otherwise true with one entry per
// element of "list", each valid or carrying its own error: an element that is
// not an object, an address that does not parse, a range that begins above
// its end or mixes families, a "TimeOut" that is not a non-negative integer.
bool ParseIpControlRequest(const std::string& text, std::vector<RequestEntry>* entries,
                           std::string* error);

}  // namespace enforcement
}  // namespace host
