// The key set of a cached key-list record, kept small: the baseline caches
// hold one such set per distinct URL, and a flood of distinct URLs makes
// them grow until the module unloads.
//
// A set holds byte-string keys in ascending byte order (std::string's
// order), each with an unsaved flag. A small set (the common case: a URL's
// parameter names) is one heap block of exactly its size, the keys one after
// the other, each behind a LEB128 header of (length << 1 | unsaved); an
// empty set holds no block. Lookups walk the block, which is short by
// construction. Past kFlatMaxKeys keys or kFlatMaxBytes bytes (a URL that is
// sent ever new parameter names) the set moves to a std::map for good, so
// that inserting stays logarithmic however large it grows; Clear makes it
// small again.
//
// Thread safety: none (one owner, like the caches).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

class FlatKeySet {
 public:
  // Limits of the single-block form. Above them a linear walk and a copy of
  // the block per insert would cost more than the map's nodes save.
  static constexpr size_t kFlatMaxKeys = 128;
  static constexpr size_t kFlatMaxBytes = 4096;

  FlatKeySet() { flat_ = nullptr; }
  ~FlatKeySet() { Clear(); }
  FlatKeySet(FlatKeySet&& other) noexcept;
  FlatKeySet& operator=(FlatKeySet&& other) noexcept;
  FlatKeySet(const FlatKeySet&) = delete;
  FlatKeySet& operator=(const FlatKeySet&) = delete;

  size_t size() const { return large() ? large_->size() : count_; }
  bool empty() const { return size() == 0; }
  // Heap bytes the set holds beyond the object, malloc's chunk headers
  // included (the map form estimated per node): what a memory budget counts.
  // Linear in the keys of the map form only.
  size_t HeapBytes() const;
  // True when a key carries the unsaved flag.
  bool AnyUnsaved() const;

  // Adds `key` with the flag `unsaved` when absent; true when it was added
  // (a present key keeps its flag). Throws std::bad_alloc with the set
  // unchanged.
  bool Insert(std::string_view key, bool unsaved);
  // Clears every unsaved flag.
  void MarkSaved();
  // Empties the set and frees what it holds.
  void Clear();

  // Calls visit(std::string_view key, bool unsaved) for every key, in
  // ascending byte order. The views are valid until the set changes.
  template <class Visit>
  void ForEach(Visit visit) const {
    if (large()) {
      for (const auto& entry : *large_) visit(std::string_view(entry.first), entry.second);
      return;
    }
    const unsigned char* at = flat_;
    const unsigned char* const end = flat_ + bytes_;
    while (at < end) {
      const Entry entry = Decode(at);
      visit(entry.key, entry.unsaved);
      at = entry.next;
    }
  }

 private:
  // bytes_ of a set in the map form.
  static constexpr uint32_t kLarge = UINT32_MAX;

  // One key of the block, decoded.
  struct Entry {
    std::string_view key;
    bool unsaved;
    const unsigned char* next;  // the following entry (or the block's end)
  };
  static Entry Decode(const unsigned char* at);

  bool large() const { return bytes_ == kLarge; }
  // Moves the block's keys into a new map; the set is in the map form after.
  void MakeLarge();

  // The block (small form; null when empty) or the map (large form).
  union {
    unsigned char* flat_;
    std::map<std::string, bool>* large_;
  };
  uint32_t bytes_ = 0;  // block size in bytes, or kLarge
  uint32_t count_ = 0;  // keys in the block (small form only)
};
