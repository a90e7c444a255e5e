// The 16-byte cached value: lengths on both sides of the in-place limit, any
// bytes, reassignment between the two forms (also from a view of itself),
// moves and clears.
#include "collection/cached_value.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Values of every length around the limit, one large, and some with NUL and
// high bytes.
std::vector<std::string> Values() {
  std::vector<std::string> values;
  for (size_t length = 0; length <= CachedValue::kInlineBytes + 2; ++length) {
    std::string value(length, '0');
    for (size_t i = 0; i < length; ++i) value[i] = static_cast<char>('a' + i);
    values.push_back(value);
  }
  values.push_back(std::string(1 << 20, 'x'));
  values.push_back(std::string("\0\xff\0", 3));
  values.push_back(std::string(CachedValue::kInlineBytes + 1, '\0'));
  return values;
}

TEST(CachedValue, HoldsEveryValueAcrossReassignmentsMovesAndClears) {
  const std::vector<std::string> values = Values();
  for (const std::string& from : values) {
    for (const std::string& to : values) {
      CachedValue value;
      EXPECT_TRUE(value.empty());
      value.Assign(from);
      ASSERT_EQ(value.view(), from);
      EXPECT_EQ(value.empty(), from.empty());
      value.Assign(to);
      ASSERT_EQ(value.view(), to) << from.size() << " -> " << to.size();

      CachedValue moved(std::move(value));
      EXPECT_EQ(moved.view(), to);
      EXPECT_TRUE(value.empty());  // NOLINT(bugprone-use-after-move): moved from
      CachedValue assigned;
      assigned.Assign(from);
      assigned = std::move(moved);
      EXPECT_EQ(assigned.view(), to);

      assigned.Clear();
      EXPECT_TRUE(assigned.empty());
      EXPECT_EQ(assigned.view(), "");
    }
  }
}

// A value assigned a part of itself: the part is copied before the old
// block goes.
TEST(CachedValue, TakesAViewOfItself) {
  const std::string large(100, 'q');
  for (size_t length : {size_t{0}, size_t{3}, CachedValue::kInlineBytes, size_t{40}}) {
    CachedValue value;
    value.Assign(large + "tail");
    value.Assign(value.view().substr(100 - length));
    EXPECT_EQ(value.view(), std::string(length, 'q') + "tail") << length;
  }
}

}  // namespace
