// Damaged IP location files: every read is bounded by the loaded block, and a
// damaged part yields no text while the sound parts keep working. Run under
// -DFILTER_LOG_ASAN=ON to have every stray read reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "login_events/ip_location.h"
#include "platform/mutex.h"
#include "tests/support/ip_location_fixture.h"

namespace {

using namespace iptest;

uint32_t GetLe32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}

void SetLe32(std::string* b, size_t at, uint32_t v) {
  for (int s = 0; s < 4; ++s) (*b)[at + s] = static_cast<char>((v >> (8 * s)) & 0xFF);
}

void SetBe32(std::string* b, size_t at, uint32_t v) {
  for (int s = 0; s < 4; ++s) (*b)[at + s] = static_cast<char>((v >> (24 - 8 * s)) & 0xFF);
}

// Twenty ranges 10.k.0.0/16 with distinct texts, and the probe addresses.
std::vector<IpLocationRange> ManyRanges() {
  std::vector<IpLocationRange> ranges;
  for (unsigned k = 0; k < 20; ++k) {
    ranges.push_back({Ip(10, k, 0, 0), Ip(10, k, 255, 255),
                      "place-" + std::to_string(k) + " carrier-" + std::to_string(k * 7), 0});
  }
  return ranges;
}

TEST(DamagedPrimary, TruncatedAtEveryLength) {
  const std::vector<IpLocationRange> ranges = ManyRanges();
  const std::string full = PrimaryBytes(ranges);
  const size_t records_end = 8 + 16 * ranges.size();
  for (size_t length = 0; length <= full.size(); ++length) {
    const IpLocationDb db = PrimaryOf(full.substr(0, length));
    for (size_t k = 0; k < ranges.size(); ++k) {
      const std::string address = "10." + std::to_string(k) + ".1.2";
      const size_t text_end = GetLe32(full, 8 + 16 * k + 8) + GetLe32(full, 8 + 16 * k + 12);
      const bool whole = length >= records_end && length >= text_end;
      ASSERT_EQ(FindInIpLocationDb(db, address), whole ? ranges[k].location : "")
          << "length " << length << " address " << address;
    }
    ASSERT_EQ(FindInIpLocationDb(db, "11.0.0.1"), "") << length;
  }
}

TEST(DamagedSecondary, TruncatedAtEveryLength) {
  TempDir dir;
  // Enough text that the file reaches past N + 4: texts can be cut as well.
  std::vector<IpLocationRange> ranges;
  for (unsigned k = 0; k < 100; ++k) {
    ranges.push_back({Ip(k + 1, 0, 0, 0), Ip(k + 1, 0, 255, 255),
                      "area-" + std::to_string(k) + "-" + std::string(12, 'a' + k % 26), 0});
  }
  const std::string full = SecondaryBytes(ranges);
  const uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(full[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(full[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(full[2])) << 8) |
                     static_cast<uint32_t>(static_cast<uint8_t>(full[3]));
  ASSERT_GT(full.size(), n + 4u + 100);
  // Where each range's text ends in the file: the record of range k follows a
  // gap record, so it is end record 2k + 1.
  std::vector<size_t> text_end;
  for (size_t k = 0; k < ranges.size(); ++k) {
    const size_t at = 1028 + 8 * (2 * k + 1);
    const size_t t = static_cast<uint8_t>(full[at + 4]) |
                     (static_cast<uint8_t>(full[at + 5]) << 8) |
                     (static_cast<uint8_t>(full[at + 6]) << 16);
    text_end.push_back(n - 1024 + t + static_cast<uint8_t>(full[at + 7]));
  }
  for (size_t length = 0; length <= full.size(); ++length) {
    AreaIndexDb db;
    const bool loaded = LoadSecondaryBytes(&dir, full.substr(0, length), &db);
    ASSERT_EQ(loaded, length >= n + 4u) << length;
    for (size_t k = 0; k < ranges.size(); k += 9) {
      const std::string address = std::to_string(k + 1) + ".0.3.4";
      const std::string want = !loaded                 ? "<false>"
                               : length >= text_end[k] ? ranges[k].location
                                                       : "";
      ASSERT_EQ(SecondaryText(db, address), want) << "length " << length << " address " << address;
    }
  }
}

TEST(DamagedPrimary, HeaderAndRecordDamage) {
  const std::vector<IpLocationRange> ranges = {{Ip(1, 0, 0, 0), Ip(1, 0, 0, 255), "one", 0},
                                               {Ip(2, 0, 0, 0), Ip(2, 0, 0, 255), "two", 0}};
  const std::string good = PrimaryBytes(ranges);
  const size_t size = good.size();
  struct Case {
    const char* name;
    size_t at;  // byte offset of the 32-bit little-endian field
    uint32_t value;
    const char* one;  // what 1.0.0.1 then gives
    const char* two;  // what 2.0.0.1 then gives
  };
  const Case cases[] = {
      {"count far past the end", 0, 0xFFFFFFFF, "", ""},
      {"count one record past the end", 0, 3, "", ""},
      {"count 1 reads only the first record", 0, 1, "one", ""},
      {"text offset at the end", 8 + 8, static_cast<uint32_t>(size), "", "two"},
      {"text one byte past the end", 8 + 8, static_cast<uint32_t>(size - 2), "", "two"},
      {"offset wrapping 32 bits with its length", 8 + 8, 0xFFFFFFFE, "", "two"},
      {"length far past the end", 8 + 12, 0xFFFFFFFF, "", "two"},
      // The bytes of record 0's first address (00 00 00 01) and last (FF ..),
      // cut at the NUL that follows them.
      {"offset inside the records", 8 + 16 + 8, 11, "one", "\x01\xFF"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    SetLe32(&bytes, c.at, c.value);
    if (std::string(c.name) == "offset wrapping 32 bits with its length")
      SetLe32(&bytes, 8 + 12, 4);
    const IpLocationDb db = PrimaryOf(bytes);
    EXPECT_EQ(FindInIpLocationDb(db, "1.0.0.1"), c.one) << c.name;
    EXPECT_EQ(FindInIpLocationDb(db, "2.0.0.1"), c.two) << c.name;
  }
  // Shorter than the header.
  for (size_t length = 0; length < 8; ++length) {
    EXPECT_EQ(FindInIpLocationDb(PrimaryOf(good.substr(0, length)), "1.0.0.1"), "") << length;
  }
}

// Records out of order (a file the search cannot rely on) still end the search
// in bounded time and never read past the records.
TEST(DamagedPrimary, UnsortedRecordsEndTheSearch) {
  std::vector<IpLocationRange> ranges;
  for (unsigned k = 0; k < 64; ++k) ranges.push_back({Ip(1, k, 0, 0), Ip(1, k, 0, 255), "r", 0});
  std::string bytes = PrimaryBytes(ranges);
  // Reverse the records and make some first > last.
  for (unsigned k = 0; k < 64; ++k) {
    SetLe32(&bytes, 8 + 16 * k, Ip(1, 63 - k, 0, 0) + (k % 3 == 0 ? 0x1000 : 0));
    SetLe32(&bytes, 8 + 16 * k + 4, Ip(1, 63 - k, 0, 255));
  }
  const IpLocationDb db = PrimaryOf(bytes);
  for (unsigned k = 0; k < 64; ++k) {
    for (RangeSearchEnd end : {RangeSearchEnd::kProbeLimit, RangeSearchEnd::kRepeatedProbe}) {
      const RangeSearchResult r = SearchIpRanges(db, Ip(1, k, 0, 7), end);
      EXPECT_LE(r.probes, 65u);
      if (r.found) {
        EXPECT_LT(r.record, 64u);
      }
    }
  }
}

TEST(DamagedSecondary, HeaderAndRecordDamage) {
  TempDir dir;
  // End records: 0 gap, 1 "one", 2 gap, 3 "two".
  const std::string good = SecondaryBytes(
      {{Ip(1, 0, 0, 0), Ip(1, 0, 0, 255), "one", 0}, {Ip(2, 0, 0, 0), Ip(2, 0, 0, 255), "two", 0}});
  const uint32_t n = 2052 + 8 * 4;
  ASSERT_EQ(good.size(), n + 4u);
  struct Case {
    const char* name;
    size_t at;  // byte offset of the field
    int kind;   // 0: 32-bit big-endian, 1: 32-bit little-endian, 2: one byte
    uint32_t value;
    bool loads;
    const char* one;  // what 1.0.0.1 then gives ("<false>": refused)
    const char* two;
  };
  const Case cases[] = {
      {"N past the end", 0, 0, n + 1, false, "<false>", "<false>"},
      {"N far past the end", 0, 0, 0xFFFFFFFF, false, "<false>", "<false>"},
      {"N below the first-octet table", 0, 0, 1023, false, "<false>", "<false>"},
      {"N zero", 0, 0, 0, false, "<false>", "<false>"},
      {"N just the first-octet table", 0, 0, 1024, true, "", ""},
      {"N without end records", 0, 0, 2052, true, "", ""},
      // Texts now start 8 bytes early, inside the last record (02 00 00 FF).
      {"N cutting off the last record", 0, 0, n - 8, true, "\x02", ""},
      {"first-octet entry far past the records", 4 + 4 * 1, 1, 0xFFFFFFFF, true, "", "two"},
      {"first-octet entry past the records", 4 + 4 * 1, 1, 0x1FFFFFFF, true, "", "two"},
      {"first-octet entry on the last record", 4 + 4 * 1, 1, 3, true, "two", "two"},
      {"text offset past the end", 1028 + 8 * 1 + 4, 1, 0x00FFFFFF | (3u << 24), true, "", "two"},
      {"text one byte past the end", 1028 + 8 * 3 + 4, 1, 1026 | (3u << 24), true, "one", ""},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    if (c.kind == 0) SetBe32(&bytes, c.at, c.value);
    if (c.kind == 1) SetLe32(&bytes, c.at, c.value);
    if (c.kind == 2) bytes[c.at] = static_cast<char>(c.value);
    AreaIndexDb db;
    EXPECT_EQ(LoadSecondaryBytes(&dir, bytes, &db), c.loads) << c.name;
    EXPECT_EQ(SecondaryText(db, "1.0.0.1"), c.one) << c.name;
    EXPECT_EQ(SecondaryText(db, "2.0.0.1"), c.two) << c.name;
  }
}

// A text that ends exactly at the end of the file is read whole.
TEST(DamagedSecondary, TextEndingAtTheEndOfTheFile) {
  TempDir dir;
  std::string bytes = SecondaryBytes({{Ip(1, 0, 0, 0), Ip(1, 0, 0, 255), "one", 0}});
  const uint32_t n = 2052 + 8 * 2;
  ASSERT_EQ(bytes.size(), n + 4u);
  bytes.replace(bytes.size() - 3, 3, "xyz");
  SetLe32(&bytes, 1028 + 8 * 1 + 4, (n + 4 - (n - 1024) - 3) | (3u << 24));
  AreaIndexDb db;
  ASSERT_TRUE(LoadSecondaryBytes(&dir, bytes, &db));
  EXPECT_EQ(SecondaryText(db, "1.0.0.1"), "xyz");
}

// Both tables damaged together: the lookup gives what the sound parts hold.
TEST(DamagedBoth, LookupFallsThroughDamage) {
  TempDir dir;
  std::string primary = PrimaryBytes(
      {{Ip(1, 0, 0, 0), Ip(1, 0, 0, 255), "one", 0}, {Ip(2, 0, 0, 0), Ip(2, 0, 0, 255), "two", 0}});
  SetLe32(&primary, 8 + 12, 0xFFFFFFFF);  // the text of "one" reaches past the end
  AreaIndexDb secondary;
  ASSERT_TRUE(LoadSecondaryBytes(
      &dir, SecondaryBytes({{Ip(1, 0, 0, 0), Ip(1, 0, 0, 255), "uno", 0}}), &secondary));
  const IpLocationDb db = PrimaryOf(primary);
  platform::Mutex lock;
  EXPECT_EQ(LookupIpLocation(db, secondary, lock, "1.0.0.1"), "uno");
  EXPECT_EQ(LookupIpLocation(db, secondary, lock, "2.0.0.1"), "two");
}

}  // namespace
