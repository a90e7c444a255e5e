// The compact forms of the baseline caches' entries against the standard
// containers they stand in for: a FlatKeySet against a std::map of unsaved
// flags, a CachedValue against a std::string, over a program of operations
// read from the input.
//
// Each step takes an operation byte: 0 inserts a key (flag from bit 3; a
// length byte and a repeat count from bits 4-7, so that keys reach the
// block's byte limit in a short input), 1 clears the flags, 2 clears the set,
// 3 assigns the value (a length byte, bytes from the input). After every
// step both sides must hold the same, in the same order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "collection/cached_value.h"
#include "collection/flat_key_set.h"
#include "fuzz/fuzz_env.h"

namespace {

// Reads up to `length` bytes from the input (fewer at its end).
std::string Take(const uint8_t*& data, const uint8_t* end, size_t length) {
  const size_t n = std::min(length, static_cast<size_t>(end - data));
  std::string bytes(reinterpret_cast<const char*>(data), n);
  data += n;
  return bytes;
}

bool Same(const FlatKeySet& set, const std::map<std::string, bool>& model) {
  if (set.size() != model.size()) return false;
  auto next = model.begin();
  bool same = true;
  set.ForEach([&](std::string_view key, bool unsaved) {
    same = same && next != model.end() && next->first == key && next->second == unsaved;
    if (next != model.end()) ++next;
  });
  return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* const end = data + size;
  FlatKeySet set;
  std::map<std::string, bool> model;
  CachedValue value;
  std::string value_model;
  while (data < end) {
    const uint8_t op = *data++;
    switch (op & 3) {
      case 0: {
        const size_t repeat = 1 + (op >> 4);
        const std::string part = Take(data, end, data < end ? *data++ : 0);
        std::string key;
        for (size_t i = 0; i < repeat; ++i) key += part;
        const bool unsaved = (op & 8) != 0;
        fuzz::Require(set.Insert(key, unsaved) == model.emplace(key, unsaved).second,
                      "Insert and the map disagree on a key being new");
        break;
      }
      case 1:
        set.MarkSaved();
        for (auto& entry : model) entry.second = false;
        break;
      case 2:
        set.Clear();
        model.clear();
        break;
      default:
        value_model = Take(data, end, data < end ? *data++ : 0);
        value.Assign(value_model);
        break;
    }
    fuzz::Require(Same(set, model), "the key set and the map hold different keys or flags");
    fuzz::Require(value.view() == value_model, "the cached value and the string differ");
  }
  return 0;
}
