#include "collection/flat_key_set.h"

#include <cstring>
#include <memory>
#include <utility>

namespace {

// Bytes of the LEB128 form of `value`.
size_t HeaderBytes(size_t value) {
  size_t bytes = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++bytes;
  }
  return bytes;
}

unsigned char* PutHeader(size_t value, unsigned char* at) {
  while (value >= 0x80) {
    *at++ = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  *at++ = static_cast<unsigned char>(value);
  return at;
}

// std::string's order of `a` and `b` (<0, 0, >0). The first bytes decide
// most comparisons between a URL's parameter names, without a call to
// memcmp.
int CompareKeys(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  }
  return a.compare(b);
}

}  // namespace

FlatKeySet::FlatKeySet(FlatKeySet&& other) noexcept : bytes_(other.bytes_), count_(other.count_) {
  flat_ = other.flat_;  // or large_: the same pointer either way
  other.flat_ = nullptr;
  other.bytes_ = 0;
  other.count_ = 0;
}

FlatKeySet& FlatKeySet::operator=(FlatKeySet&& other) noexcept {
  if (this != &other) {
    Clear();
    flat_ = other.flat_;
    bytes_ = other.bytes_;
    count_ = other.count_;
    other.flat_ = nullptr;
    other.bytes_ = 0;
    other.count_ = 0;
  }
  return *this;
}

FlatKeySet::Entry FlatKeySet::Decode(const unsigned char* at) {
  size_t header = 0;
  int shift = 0;
  unsigned char byte;
  do {
    byte = *at++;
    header |= static_cast<size_t>(byte & 0x7f) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  const size_t length = header >> 1;
  return Entry{std::string_view(reinterpret_cast<const char*>(at), length), (header & 1) != 0,
               at + length};
}

bool FlatKeySet::Insert(std::string_view key, bool unsaved) {
  if (large()) return large_->emplace(std::string(key), unsaved).second;

  // The first entry not below `key` is where it goes.
  const unsigned char* at = flat_;
  const unsigned char* const end = flat_ + bytes_;
  while (at < end) {
    const Entry entry = Decode(at);
    const int order = CompareKeys(entry.key, key);
    if (order == 0) return false;
    if (order > 0) break;
    at = entry.next;
  }

  const size_t header = key.size() << 1 | (unsaved ? 1 : 0);
  const size_t added = HeaderBytes(header) + key.size();
  if (count_ + 1 > kFlatMaxKeys || bytes_ + added > kFlatMaxBytes) {
    MakeLarge();
    return large_->emplace(std::string(key), unsaved).second;
  }

  const size_t before = static_cast<size_t>(at - flat_);
  std::unique_ptr<unsigned char[]> block(new unsigned char[bytes_ + added]);
  if (before > 0) std::memcpy(block.get(), flat_, before);
  unsigned char* out = PutHeader(header, block.get() + before);
  if (!key.empty()) std::memcpy(out, key.data(), key.size());
  if (bytes_ > before) std::memcpy(out + key.size(), at, bytes_ - before);
  delete[] flat_;
  flat_ = block.release();
  bytes_ += static_cast<uint32_t>(added);
  ++count_;
  return true;
}

void FlatKeySet::MakeLarge() {
  auto map = std::make_unique<std::map<std::string, bool>>();
  ForEach([&](std::string_view key, bool unsaved) {
    map->emplace_hint(map->end(), std::string(key), unsaved);
  });
  delete[] flat_;
  large_ = map.release();
  bytes_ = kLarge;
  count_ = 0;
}

void FlatKeySet::MarkSaved() {
  if (large()) {
    for (auto& entry : *large_) entry.second = false;
    return;
  }
  // The flag is the low bit of each header's first byte.
  unsigned char* at = flat_;
  unsigned char* const end = flat_ + bytes_;
  while (at < end) {
    const Entry entry = Decode(at);
    *at &= static_cast<unsigned char>(~1u);
    at += entry.next - at;
  }
}

void FlatKeySet::Clear() {
  if (large()) {
    delete large_;
  } else {
    delete[] flat_;
  }
  flat_ = nullptr;
  bytes_ = 0;
  count_ = 0;
}

size_t FlatKeySet::HeapBytes() const {
  if (large()) {
    // A tree node (links, colour, the string and the flag) per key, and a
    // key longer than the string's own buffer on the heap.
    size_t bytes = 16 + 48;  // the map object
    for (const auto& entry : *large_) {
      bytes += 80;
      if (entry.first.size() > 15) bytes += (entry.first.size() + 1 + 8 + 15) / 16 * 16;
    }
    return bytes;
  }
  if (flat_ == nullptr) return 0;
  return (static_cast<size_t>(bytes_) + 8 + 15) / 16 * 16;
}

bool FlatKeySet::AnyUnsaved() const {
  bool any = false;
  ForEach([&](std::string_view, bool unsaved) { any = any || unsaved; });
  return any;
}
