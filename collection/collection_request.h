// The request model of the collection analysis and the parse of a collection
// record into it. Values are kept exactly as they arrive (no decoding).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct RequestParam {
  std::string kind;   // "urlquery", "postdata" or "cookie"
  std::string key;    // not empty, not "_nil", at most 65 bytes
  std::string value;  // not empty
};

struct CollectionRequest {
  std::string user;
  std::string process;
  std::string ip;
  std::string peerip;
  std::string hostname;
  std::string port;
  std::string method;
  std::string url;
  std::string urlfilepath;
  std::string xforwarded;
  std::string useragent;
  std::string referer;
  std::vector<RequestParam> params;  // at most 101: query, then body, then cookie
  // The parameter texts as they arrive, kept for the URL sample so that the
  // record is not parsed a second time for it.
  std::string query;
  std::string postdata;
  bool has_query = false;  // "query" is present and not null
};

// Fills a freshly constructed `request` from the record text; false when the
// record is invalid (not JSON, nested deeper than the reader allows, root
// neither object nor null, a member that is a number, array or object). On
// false `request` is partly filled and of no further use. `text` may hold any
// bytes. Never throws.
bool ParseRecord(const std::string& text, CollectionRequest& request);

// Appends the key/value pairs of `text` (cut at "&", then "=") with `kind`.
void SplitParams(const std::string& text, const std::string& kind,
                 std::vector<RequestParam>& params);

// Appends the pieces of [data, data + length) cut at every `separator`.
void SplitByChar(const char* data, size_t length, char separator, std::vector<std::string>& pieces);
