// Texts of the logs as the module's records carry them: GBK, bounded.
//
// nginx and ModSecurity write UTF-8 (or raw request bytes); the module reads
// GBK. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>

#include <json/json.h>

namespace webfeed {

// The first `max_bytes` bytes of `utf8` or fewer, never ending inside a
// UTF-8 sequence, converted to GBK: every character GBK cannot hold and every
// invalid byte becomes "?".
std::string ToGbk(const std::string& utf8, size_t max_bytes);

// `value` as one JSON line (the module's compact layout, strings copied byte
// for byte), without the line feed.
std::string RecordLine(const Json::Value& value);

// The client and the proxy of a request that came through `peer` carrying the
// header X-Forwarded-For `forwarded` (may be empty). When the header's first
// entry is an IPv4 or IPv6 address, that is the client and `peer` the proxy
// that passed it on; otherwise `peer` is the client and there is no proxy. The
// header names the client as the proxy reported it: it is shown, never
// trusted for more (the peer stays in `proxy`).
struct ClientAddresses {
  std::string client;
  std::string proxy;
};
ClientAddresses AddressesOf(const std::string& peer, const std::string& forwarded);

}  // namespace webfeed
