#include "collection/cached_value.h"

CachedValue::CachedValue(CachedValue&& other) noexcept {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  other.bytes_[kTag] = 0;
}

CachedValue& CachedValue::operator=(CachedValue&& other) noexcept {
  if (this != &other) {
    Clear();
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.bytes_[kTag] = 0;
  }
  return *this;
}

std::string_view CachedValue::view() const {
  if (!on_heap()) return std::string_view(reinterpret_cast<const char*>(bytes_), bytes_[kTag]);
  const char* const at = block();
  size_t length;
  std::memcpy(&length, at, sizeof length);
  return std::string_view(at + sizeof length, length);
}

void CachedValue::Assign(std::string_view value) {
  if (value.size() <= kInlineBytes) {
    // Staged first: `value` may be a view of the block that Clear frees.
    unsigned char staged[kInlineBytes];
    if (!value.empty()) std::memcpy(staged, value.data(), value.size());
    Clear();
    std::memcpy(bytes_, staged, value.size());
    bytes_[kTag] = static_cast<unsigned char>(value.size());
    return;
  }
  const size_t length = value.size();
  char* const fresh = new char[sizeof length + length];
  std::memcpy(fresh, &length, sizeof length);
  std::memcpy(fresh + sizeof length, value.data(), length);
  Clear();
  std::memcpy(bytes_, &fresh, sizeof fresh);
  bytes_[kTag] = kOnHeap;
}

void CachedValue::Clear() {
  if (on_heap()) delete[] block();
  bytes_[kTag] = 0;
}

size_t CachedValue::HeapBytes() const {
  if (!on_heap()) return 0;
  // A malloc chunk: the request plus its 8-byte header, in steps of 16.
  return (sizeof(size_t) + view().size() + 8 + 15) / 16 * 16;
}
