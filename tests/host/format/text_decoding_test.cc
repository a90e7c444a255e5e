// The texts' decoding against what it stands for: IsUtf8 against a walk of
// Utf8Sequence byte by byte, the GBK table against iconv itself.
#include "host/format/text_decoding.h"

#include <iconv.h>

#include <string>

#include <gtest/gtest.h>

namespace {

bool Utf8ByWalk(const std::string& s) {
  unsigned cp;
  for (size_t i = 0, n; i < s.size(); i += n)
    if ((n = host::Utf8Sequence(s, i, &cp)) == 0) return false;
  return true;
}

// A non-ASCII sequence at every offset of ASCII runs around eight bytes
// long (the fast path's word), valid or not, cut short or not.
TEST(IsUtf8, SameAsTheWalk) {
  const std::string inserts[] = {"\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xe4\xb8",
                                 "\x80",     "\xff",         "\xed\xa0\x80",     "\xc0\xaf"};
  int valid = 0, invalid = 0;
  for (size_t length = 0; length <= 20; ++length) {
    const std::string ascii(length, 'a');
    EXPECT_TRUE(host::IsUtf8(ascii)) << length;
    for (size_t at = 0; at <= length; ++at) {
      for (const std::string& insert : inserts) {
        const std::string s = ascii.substr(0, at) + insert + ascii.substr(at);
        ASSERT_EQ(host::IsUtf8(s), Utf8ByWalk(s)) << length << " " << at;
        (Utf8ByWalk(s) ? valid : invalid) += 1;
      }
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

// Every two bytes, and every byte at the end of a text, decode as one
// iconv call on them would (GBK is stateless).
TEST(CGbkDecoder, EveryPairAsIconvDecodesIt) {
  const iconv_t cd = iconv_open("UTF-8", "GBK");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "no GBK converter in iconv";
  host::CGbkDecoder decoder;
  int decoded = 0;
  for (int lead = 0; lead < 256; ++lead) {
    const std::string alone(1, static_cast<char>(lead));
    std::string out;
    EXPECT_EQ(decoder.Next(alone, 0, &out), lead < 0x80 ? 1u : 0u) << lead;
    for (int trail = 0; trail < 256; ++trail) {
      std::string pair = {static_cast<char>(lead), static_cast<char>(trail)};
      std::string expected;
      size_t expected_n = 0;
      if (lead < 0x80) {
        expected = pair.substr(0, 1), expected_n = 1;
      } else if (lead >= 0x81 && lead <= 0xFE && trail >= 0x40 && trail <= 0xFE && trail != 0x7F) {
        char buffer[8];
        char* src = &pair[0];
        char* dst = buffer;
        size_t src_left = 2, dst_left = sizeof buffer;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1) && src_left == 0)
          expected.assign(buffer, sizeof buffer - dst_left), expected_n = 2;
      }
      std::string got = "x";
      ASSERT_EQ(decoder.Next(pair, 0, &got), expected_n) << lead << " " << trail;
      ASSERT_EQ(got, "x" + expected) << lead << " " << trail;
      decoded += expected_n == 2;
    }
  }
  iconv_close(cd);
  EXPECT_GT(decoded, 20000);  // GBK's 21,886 characters, less the user-defined areas
}

}  // namespace
