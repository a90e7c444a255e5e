// nginx access-log lines turned into collection records.
//
// Two line formats:
//  - kJson: the project's log_format halvex_json (feeds/web/nginx/
//    halvex-web-feed.conf, escape=json): one JSON object per line with
//    remote_addr, x_forwarded_for, host, server_port, method, request_uri,
//    request_filename, user_agent, referer, cookie, request_body.
//  - kCombined: nginx's predefined "combined" format ($remote_addr -
//    $remote_user [$time_local] "$request" $status $body_bytes_sent
//    "$http_referer" "$http_user_agent", the texts with nginx's \xHH escapes).
//    It has no host, port, page file, cookie or body: those stay empty.
//
// The record: "ip" and "peerip" are the client and the connected peer
// (record_text.h: the client from X-Forwarded-For when it names one, else the
// peer), "hostname", "port", "method", "url" and "query" (the request target
// cut at the first "?"), "urlfilepath", "useragent", "referer", "xforwarded",
// "postdata", "cookie", "process" "nginx" and an empty "user"; every member a
// JSON string in GBK (record_text.h). The query, body and cookie are cut to
// kMaxParamTextBytes, the other texts to kMaxTextBytes (audit_record.h).
// One JSON line without a line feed.
//
// Stateless; any thread. Never throws: bad input is false.
#pragma once

#include <cstddef>
#include <string>

namespace webfeed {

constexpr size_t kMaxParamTextBytes = 65536;

enum class AccessFormat { kJson, kCombined };

// "json" or "combined".
bool ParseAccessFormat(const std::string& text, AccessFormat* format);

// False for a line that is not of `format` (bad JSON, a root that is not an
// object, a member that is not a string, no request target; a combined line
// that does not split into its fields).
bool ConvertAccessLine(const std::string& line, AccessFormat format, std::string* record);

}  // namespace webfeed
