// ModSecurity v3 audit documents (SecAuditLogFormat JSON: one document per
// transaction, one per line) turned into web interception records.
//
// A transaction becomes a record when its matches reach the alert level: the
// Core Rule Set's anomaly threshold rule matched (949110 inbound, 959100
// outbound), or an attack rule matched with a severity at `max_severity` or
// worse (ModSecurity's numbers: 0 emergency .. 2 critical .. 5 notice; lower is
// worse), or the transaction was intercepted. Intercepted means: the engine was
// on ("secrules_engine" "Enabled", not "DetectionOnly"), the response status is
// 4xx or 5xx, and a match had severity error (3) or worse; the rules answered
// it. A lone notice or warning (920350, a numeric Host header) gives no record.
//
// The record ("result" 0 intercepted, 1 detected only):
//   localTimestamp  the transaction's "time_stamp", read as local time
//   ip, proxy_ip,   the client, the proxy and the header, from the connection
//   x_forwarded     and, behind a trusted proxy, X-Forwarded-For
//                   (client_address.h)
//   host            the Host header, with the server's port when it has none
//   url, queryString  the request target cut at the first "?"
//   referer, userAgent, cookie, method  from the request
//   type            web type (rule_types.h) of the deciding match: the attack
//                   match of the worst severity, the first of them on a tie;
//                   a scanner (26) or CC attack (0) that was not intercepted
//                   is 20, as the module's sentences for those two types
//                   always say "blocked"
//   regexMatch      that match's data ("Matched Data: ... found within ..."),
//                   else its operator text, cut to kMaxMatchBytes
//   ruleDesc        that match's message
// Every text is GBK (record_text.h); texts other than regexMatch are cut to
// kMaxTextBytes. The record is written as one JSON line without a line feed.
//
// Stateless; any thread. Never throws: bad input is kBad.
#pragma once

#include <cstddef>
#include <string>

#include "feeds/web/client_address.h"

namespace webfeed {

constexpr size_t kMaxMatchBytes = 256;
constexpr size_t kMaxTextBytes = 8192;
constexpr int kDefaultMaxSeverity = 2;  // critical

enum class AuditOutcome {
  kRecord,      // *record holds the web interception record
  kBelowLevel,  // a valid document whose matches do not reach the level
  kBad,         // not an audit document (not JSON, no "transaction" object)
};

// `trusted`: the proxies whose X-Forwarded-For names the client
// (client_address.h); by default nobody's.
AuditOutcome ConvertAuditDocument(const std::string& document, int max_severity,
                                  std::string* record,
                                  const AddressPrefixes& trusted = AddressPrefixes());

}  // namespace webfeed
