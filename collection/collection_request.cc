// Parse of a collection record into the request model, and the cut of the
// query, body and cookie texts into parameters.
//
// The record comes from another process: it is read with the lenient reader
// that never throws (deep nesting and exhausted memory become false), and the
// parameter texts are walked piece by piece, so that a text of millions of
// separators costs time linear in its length and no piece list of its size.
#include "collection/collection_request.h"

#include <cstring>

#include "collection/record_member_text.h"
#include "frame/json_reader.h"

namespace {

// Longest key a parameter may have; longer keys are skipped.
constexpr size_t kMaxKeyLength = 65;
// A text stops adding parameters once the list holds more than this many.
constexpr size_t kParamsFullAbove = 100;

const char kNilKey[] = "_nil";

// The piece of [data, data + length) that starts at `pos` and ends before the
// next `separator` (or at the end); `*next` is the position after that
// separator, or length + 1 when the piece was the last one.
size_t PieceEnd(const char* data, size_t length, size_t pos, char separator, size_t* next) {
  const void* hit = std::memchr(data + pos, separator, length - pos);
  if (hit == nullptr) {
    *next = length + 1;
    return length;
  }
  const size_t end = static_cast<size_t>(static_cast<const char*>(hit) - data);
  *next = end + 1;
  return end;
}

// Splits one "&" piece at "=" as SplitByChar would and keeps its first two
// parts: one part gives key "_nil" with that part as the value, two or more
// give key = part 1 and value = part 2, an empty piece gives empty key and
// value.
void PairOfPiece(const char* piece, size_t length, std::string& key, std::string& value) {
  key.clear();
  value.clear();
  if (length == 0) return;
  size_t next = 0;
  const size_t first_end = PieceEnd(piece, length, 0, '=', &next);
  if (next > length) {
    key = kNilKey;
    value.assign(piece, first_end);
    return;
  }
  key.assign(piece, first_end);
  size_t after_second = 0;
  const size_t second_end = PieceEnd(piece, length, next, '=', &after_second);
  value.assign(piece + next, second_end - next);
}

}  // namespace

void SplitByChar(const char* data, size_t length, char separator,
                 std::vector<std::string>& pieces) {
  if (data == nullptr || length == 0) return;
  size_t pos = 0;
  while (pos <= length) {
    size_t next = 0;
    const size_t end = PieceEnd(data, length, pos, separator, &next);
    pieces.emplace_back(data + pos, end - pos);
    pos = next;
  }
}

void SplitParams(const std::string& text, const std::string& kind,
                 std::vector<RequestParam>& params) {
  // Same pieces as SplitByChar(text, '&'), visited one at a time.
  const char* data = text.data();
  const size_t length = text.size();
  if (length == 0) return;
  std::string key;
  std::string value;
  size_t pos = 0;
  while (pos <= length) {
    size_t next = 0;
    const size_t end = PieceEnd(data, length, pos, '&', &next);
    PairOfPiece(data + pos, end - pos, key, value);
    pos = next;
    if (key.empty() || value.empty() || key == kNilKey) continue;
    if (key.size() > kMaxKeyLength) continue;
    if (params.size() > kParamsFullAbove) return;
    params.push_back(RequestParam{kind, key, value});
  }
}

bool ParseRecord(const std::string& text, CollectionRequest& request) {
  Json::Value root;
  if (!ParseJsonLenient(text.data(), text.data() + text.size(), &root)) return false;
  // A null root reads as an object without members.
  if (!root.isNull() && !root.isObject()) return false;

  struct Field {
    const char* name;
    std::string CollectionRequest::*field;
  };
  static const Field kFields[] = {
      {"user", &CollectionRequest::user},
      {"process", &CollectionRequest::process},
      {"ip", &CollectionRequest::ip},
      {"peerip", &CollectionRequest::peerip},
      {"urlfilepath", &CollectionRequest::urlfilepath},
      {"hostname", &CollectionRequest::hostname},
      {"url", &CollectionRequest::url},
      {"method", &CollectionRequest::method},
      {"port", &CollectionRequest::port},
      {"useragent", &CollectionRequest::useragent},
      {"referer", &CollectionRequest::referer},
      {"xforwarded", &CollectionRequest::xforwarded},
  };
  for (const Field& f : kFields) {
    if (!ReadMemberText(root, f.name, &(request.*(f.field)))) return false;
  }

  std::string cookie;
  if (!ReadMemberText(root, "query", &request.query) ||
      !ReadMemberText(root, "postdata", &request.postdata) ||
      !ReadMemberText(root, "cookie", &cookie)) {
    return false;
  }
  request.has_query = HasNonNullMember(root, "query");
  SplitParams(request.query, "urlquery", request.params);
  SplitParams(request.postdata, "postdata", request.params);
  SplitParams(cookie, "cookie", request.params);
  return true;
}
