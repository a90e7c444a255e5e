// The compact key set against a std::map<std::string, bool> doing the same
// operations: order, duplicates, unsaved flags, the move from the one-block
// form to the map form (by key count, by bytes, by one long key) and back
// after a clear, and the key-list text written from either form.
#include "collection/flat_key_set.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "collection/mem_cached.h"

namespace {

using Model = std::map<std::string, bool>;

Model Contents(const FlatKeySet& set) {
  Model contents;
  std::string previous;
  bool first = true;
  set.ForEach([&](std::string_view key, bool unsaved) {
    EXPECT_TRUE(first || previous < key) << "not ascending or duplicated: " << key;
    first = false;
    previous = std::string(key);
    contents.emplace(std::string(key), unsaved);
  });
  return contents;
}

// Keys whose byte order differs from a naive one: the empty key, prefixes,
// NUL and high bytes (above every ASCII letter), lengths around the one- and
// two-byte header limits (63/64 bytes) and one beyond the block limit.
std::vector<std::string> AwkwardKeys() {
  return {"",
          "a",
          "ab",
          std::string("a\0", 2),
          std::string("a\0b", 3),
          "A",
          "\x7f",
          "\x80",
          "\xff",
          "\xc4\xe3\xba\xc3",
          std::string(63, 'k'),
          std::string(64, 'k'),
          std::string(8191, 'm'),
          std::string(8192, 'm'),
          std::string(FlatKeySet::kFlatMaxBytes + 1, 'z')};
}

struct Case {
  const char* name;
  size_t operations;
  size_t alphabet;    // distinct generated keys to draw from
  size_t key_length;  // longest generated key
  bool awkward;       // also draw from AwkwardKeys()
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FlatKeySetModelTest : public ::testing::TestWithParam<Case> {};

// Random inserts (some with the flag clear), saves and clears; after every
// step the set holds what the model holds, and an insert says what the model
// says.
TEST_P(FlatKeySetModelTest, BehavesAsAnOrderedMapOfFlags) {
  const Case& c = GetParam();
  std::mt19937 random(1234);
  std::vector<std::string> keys;
  for (size_t i = 0; i < c.alphabet; ++i) {
    std::string key(1 + random() % c.key_length, '\0');
    for (char& byte : key) byte = static_cast<char>(random() % 256);
    keys.push_back(key);
  }
  if (c.awkward) {
    for (const std::string& key : AwkwardKeys()) keys.push_back(key);
  }

  FlatKeySet set;
  Model model;
  for (size_t step = 0; step < c.operations; ++step) {
    const unsigned choice = random() % 100;
    if (choice < 2) {
      set.Clear();
      model.clear();
    } else if (choice < 8) {
      set.MarkSaved();
      for (auto& entry : model) entry.second = false;
    } else {
      const std::string& key = keys[random() % keys.size()];
      const bool unsaved = random() % 4 != 0;
      ASSERT_EQ(set.Insert(key, unsaved), model.emplace(key, unsaved).second) << step;
    }
    ASSERT_EQ(set.size(), model.size()) << step;
    ASSERT_EQ(set.empty(), model.empty());
    ASSERT_EQ(Contents(set), model) << step;
  }
  EXPECT_EQ(FormatKeyList("allkeyvalue", set), FormatKeyList("allkeyvalue", model));
}

INSTANTIATE_TEST_SUITE_P(Cases, FlatKeySetModelTest,
                         ::testing::Values(Case{"short_keys_within_one_block", 3000, 40, 8, false},
                                           Case{"past_the_key_count_limit", 3000, 400, 4, false},
                                           Case{"past_the_byte_limit", 2000, 200, 200, false},
                                           Case{"awkward_keys", 2000, 20, 6, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// Filling a set up to a limit and one key beyond: the keys and their flags
// survive the move to the map form, a clear empties it, and the emptied set
// takes keys again.
TEST(FlatKeySet, KeysAndFlagsSurviveTheMoveToTheMapFormAndAClear) {
  struct Limit {
    const char* what;
    size_t keys;
    size_t key_length;
  };
  const Limit limits[] = {
      {"key count", FlatKeySet::kFlatMaxKeys + 1, 3},
      {"bytes", 40, FlatKeySet::kFlatMaxBytes / 39},
      {"one long key", 1, FlatKeySet::kFlatMaxBytes},
  };
  for (const Limit& limit : limits) {
    FlatKeySet set;
    Model model;
    for (size_t i = 0; i < limit.keys; ++i) {
      std::string key = std::to_string(i);
      key.resize(limit.key_length, '.');
      const bool unsaved = i % 2 == 0;
      ASSERT_TRUE(set.Insert(key, unsaved)) << limit.what;
      model.emplace(key, unsaved);
      if (i == limit.keys / 2) {
        set.MarkSaved();
        for (auto& entry : model) entry.second = false;
      }
    }
    EXPECT_EQ(Contents(set), model) << limit.what;
    EXPECT_FALSE(set.Insert(model.begin()->first, true)) << limit.what;

    FlatKeySet moved(std::move(set));
    EXPECT_EQ(Contents(moved), model) << limit.what;
    EXPECT_TRUE(set.empty()) << limit.what;  // NOLINT(bugprone-use-after-move): moved from

    moved.Clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_TRUE(moved.Insert("b", true));
    EXPECT_TRUE(moved.Insert("a", false));
    EXPECT_EQ(Contents(moved), (Model{{"a", false}, {"b", true}})) << limit.what;
  }
}

}  // namespace
