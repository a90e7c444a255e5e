#include "frame/json_fast_reader.h"

// Every x86-64 processor has SSE2: rapidjson then skips white space and scans
// strings sixteen bytes at a time.
#if defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Builds the Json::Value tree from rapidjson's events. Returning false stops
// the parse, which declines the input.
class ValueBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ValueBuilder> {
 public:
  explicit ValueBuilder(Json::Value* root) : root_(root) { open_.reserve(8); }

  bool Null() { return Place(Json::Value()); }
  bool Bool(bool b) { return Place(Json::Value(b)); }
  bool Int(int i) { return Place(Json::Value(i)); }
  bool Int64(int64_t i) { return Place(Json::Value(static_cast<Json::Int64>(i))); }
  // jsoncpp keeps a non-negative integer above the largest 32-bit int as an
  // unsigned value, and a smaller one as a signed value.
  bool Uint(unsigned u) { return Uint64(u); }
  bool Uint64(uint64_t u) {
    if (u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return Place(Json::Value(static_cast<Json::Int64>(u)));
    }
    return Place(Json::Value(static_cast<Json::UInt64>(u)));
  }
  bool Double(double) { return false; }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Place(Json::Value(text, text + length));
  }
  bool StartObject() { return Open(Json::objectValue); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    key_.assign(text, length);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Json::arrayValue); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  // The slot of the next value: the root, the member named by the last key
  // (a repeated name replaces the earlier value, as jsoncpp does), or the
  // next array element.
  Json::Value& Slot() {
    if (open_.empty()) return *root_;
    Json::Value& parent = *open_.back();
    if (parent.isArray()) return parent.append(Json::Value());
    return parent[key_];
  }
  bool Place(Json::Value&& value) {
    Slot() = std::move(value);
    return true;
  }
  bool Open(Json::ValueType type) {
    if (open_.size() >= static_cast<size_t>(kMaxFastJsonDepth)) return false;
    Json::Value& slot = Slot();
    slot = Json::Value(type);
    open_.push_back(&slot);
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  Json::Value* root_;
  std::vector<Json::Value*> open_;  // objects and arrays being filled; stable addresses
  std::string key_;
};

}  // namespace

namespace {

// Whether [begin, end) holds a "\u" escape (or a backslash that ends it).
bool HasUnicodeEscape(const char* begin, const char* end) {
  const char* p = begin;
  while (p < end) {
    const void* hit = std::memchr(p, '\\', static_cast<size_t>(end - p));
    if (hit == nullptr) return false;
    p = static_cast<const char*>(hit) + 1;
    if (p == end || *p == 'u') return true;
    ++p;  // the escaped byte, a backslash among them
  }
  return false;
}

}  // namespace

bool ParseCommonJson(const char* begin, const char* end, Json::Value* root) {
  if (root == nullptr || begin == nullptr || end < begin) return false;
  const size_t length = static_cast<size_t>(end - begin);
  if (std::memchr(begin, '\0', length) != nullptr) return false;
  if (HasUnicodeEscape(begin, end)) return false;
  // rapidjson decodes strings fastest in place: a copy of the input, ended by
  // the NUL that marks its end for the in-place stream. Its SSE2 scans read
  // the aligned sixteen bytes that hold the NUL, up to fifteen past it: the
  // padding keeps those reads inside the buffer. One buffer per thread, kept
  // between calls.
  constexpr size_t kScanPadding = 16;
  thread_local std::vector<char> buffer;
  buffer.assign(begin, end);
  buffer.resize(length + kScanPadding, '\0');
  *root = Json::Value();
  rapidjson::InsituStringStream stream(buffer.data());
  ValueBuilder builder(root);
  rapidjson::Reader reader;
  // Default flags: no comments, nothing after the root, no NaN/Infinity, no
  // trailing commas. The recursive parser, not the iterative one: rapidjson
  // 1.1's iterative parser does pointer arithmetic on an empty stack (UBSan
  // reports it on '{"a":5}'), and the recursion is bounded by the builder,
  // which stops the parse at kMaxFastJsonDepth before going one level deeper.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag;
  return !reader.Parse<kFlags>(stream, builder).IsError();
}
