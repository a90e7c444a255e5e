// nginx access-log lines read into requests, and requests into collection
// records.
//
// Two line formats:
//  - kJson: the project's log_format halvex_json (feeds/web/nginx/
//    halvex-web-feed.conf, escape=json): one JSON object per line with
//    remote_addr, x_forwarded_for, host, server_name, server_port, time
//    ($msec), method, request_uri, request (the request line),
//    request_filename, user_agent, referer, cookie, request_body. Lines of
//    the format's older form, without server_name, time or request, are read
//    too.
//  - kCombined: nginx's predefined "combined" format ($remote_addr -
//    $remote_user [$time_local] "$request" $status $body_bytes_sent
//    "$http_referer" "$http_user_agent", the texts with nginx's \xHH escapes).
//    It has no host, port, page file, cookie or body: those stay empty. The
//    line is read from its anchors: the address up to the first space, the
//    first '"' (nginx escapes every '"' of a value, so this is the request's)
//    after "[time] ", then the quoted fields after it; $remote_user, which a
//    client chooses through Basic authentication, may hold anything between.
//    Fields after the user agent are ignored.
//
// A line whose request has no target ($request_uri empty, as nginx logs the
// requests it refuses itself, such as "/cgi-bin/.%2e/.%2e/") takes the target
// from the request line when the format has it; without one it is a request
// all the same (kNoTarget: it counts as traffic, but makes no record).
//
// The record: "ip" and "peerip" are the client (client_address.h) and the
// connected peer, "hostname" the name given by the caller, "port", "method",
// "url" and "query" (the request target cut at the first "?"),
// "urlfilepath", "useragent", "referer", "xforwarded", "postdata", "cookie",
// "process" "nginx" and an empty "user"; every member a JSON string in GBK
// (record_text.h). The query, body and cookie are cut to kMaxParamTextBytes,
// the other texts to kMaxTextBytes (audit_record.h). One JSON line without a
// line feed.
//
// Stateless; any thread. Never throws: bad input is kBad.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "feeds/web/client_address.h"

namespace webfeed {

constexpr size_t kMaxParamTextBytes = 65536;

enum class AccessFormat { kJson, kCombined };

// "json" or "combined".
bool ParseAccessFormat(const std::string& text, AccessFormat* format);

// One request as the access log gives it (UTF-8 or raw bytes).
struct AccessRequest {
  std::string remote_addr, x_forwarded_for, host, server_name, server_port, method, request_uri,
      request_filename, user_agent, referer, cookie, request_body;
  ClientAddresses addresses;  // from remote_addr and x_forwarded_for
  int64_t time_ms = -1;       // when nginx logged it; -1: the line does not say
};

enum class AccessRead {
  kRequest,   // *request holds a request with a target
  kNoTarget,  // a request without a target: *request holds the rest
  kBad,       // not a line of `format`
};

AccessRead ReadAccessLine(std::string_view line, AccessFormat format,
                          const AddressPrefixes& trusted, AccessRequest* request);

// The collection record of `request` (kRequest), with "hostname" `hostname`.
std::string CollectionRecordOf(const AccessRequest& request, std::string_view hostname);

// ReadAccessLine, then CollectionRecordOf with the Host as it came. False for
// a line that gives no record (kNoTarget or kBad).
bool ConvertAccessLine(const std::string& line, AccessFormat format, std::string* record,
                       const AddressPrefixes& trusted = AddressPrefixes());

}  // namespace webfeed
