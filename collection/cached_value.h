// The value of a cached string record, kept in 16 bytes: the value cache
// holds two such values per distinct URL (its start time and its page-file
// mark), and a flood of distinct URLs makes it grow until the module
// unloads. std::string takes 32.
//
// A value of up to kInlineBytes bytes (a decimal time or file size) lives in
// the object itself; a longer one in a heap block of its own that starts
// with its length. Any bytes are allowed, NUL included.
//
// Thread safety: none (one owner, like the caches).
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

class CachedValue {
 public:
  static constexpr size_t kInlineBytes = 15;

  CachedValue() { bytes_[kTag] = 0; }
  ~CachedValue() { Clear(); }
  CachedValue(CachedValue&& other) noexcept;
  CachedValue& operator=(CachedValue&& other) noexcept;
  CachedValue(const CachedValue&) = delete;
  CachedValue& operator=(const CachedValue&) = delete;

  // The value's bytes; valid until the value changes.
  std::string_view view() const;
  bool empty() const { return bytes_[kTag] == 0; }
  // Heap bytes the value holds beyond the object (0 when held in place),
  // malloc's chunk header included: what a memory budget counts.
  size_t HeapBytes() const;

  // Replaces the value with a copy of `value` (which may be a view of this
  // value). Throws std::bad_alloc with the value unchanged.
  void Assign(std::string_view value);
  // Makes the value empty and frees what it holds.
  void Clear();

 private:
  // The last byte: the length of a value held in place, or kOnHeap.
  static constexpr size_t kTag = 15;
  static constexpr unsigned char kOnHeap = 0xff;

  bool on_heap() const { return bytes_[kTag] == kOnHeap; }
  // The heap block of a value on the heap: its length, then its bytes.
  char* block() const {
    char* block;
    std::memcpy(&block, bytes_, sizeof block);
    return block;
  }

  // In place: the value's bytes, then (at kTag) its length. On the heap: the
  // block's address in the first bytes, kOnHeap at kTag.
  alignas(8) unsigned char bytes_[16];
};

static_assert(sizeof(CachedValue) == 16, "a cached value takes 16 bytes");
