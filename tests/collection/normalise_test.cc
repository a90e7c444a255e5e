// Value normalisation before the high-risk checks: which layers come off, which
// stay, the once-only marks, base64 decoding and the POSIX byte classes.
#include "collection/normalise.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

struct NormaliseCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(Normalise, PeelsEveryEncodingLayer) {
  const NormaliseCase cases[] = {
      {"double_percent_two_passes", "%2527%20or%201%3D1", "' or 1=1"},
      // The percent mark starts one new pass only: a third level stays.
      {"triple_percent_loses_two_levels", "%252527", "%27"},
      {"base64_with_padding", "L2V0Yy9wYXNzd2Q=", "/etc/passwd"},
      {"base64_padding_percent_encoded", "L2V0Yy9wYXNzd2Q%3D", "/etc/passwd"},
      {"base64_without_padding_all_classes", "dW5pb24gc2VsZWN0", "union select"},
      {"no_digit_no_special_is_no_candidate", "YWJj", "YWJj"},
      {"letters_only_stop_before_base64", "abcdEFGH", "abcdEFGH"},
      {"digits", "12345", "12345"},
      {"digits_and_punctuation", "1,2;3", "1,2;3"},
      {"empty", "", ""},
      {"binary_after_base64_stays", "AAECAwQFBgc=", "AAECAwQFBgc="},
      {"binary_after_base64_no_padding_stays", "//79", "//79"},
      // base64("dW5pb24gc2VsZWN0"): decoded once, the inner layer stays.
      {"base64_twice_decoded_once", "ZFc1cGIyNGdjMlZzWldOMA==", "dW5pb24gc2VsZWN0"},
      {"percent_nul_cuts_value", "ab%00cd", "ab"},
      {"plus_is_space", "a+b", "a b"},
      {"length_not_multiple_of_four", "L2V0Yy9wYXNzd2Q", "L2V0Yy9wYXNzd2Q"},
      {"gbk_bytes_untouched", "\xc4\xe3\xba\xc3", "\xc4\xe3\xba\xc3"},  // 你好
  };
  for (const NormaliseCase& c : cases) {
    std::string value = c.in;
    NormaliseValue(value);
    EXPECT_EQ(value, c.out) << c.name << ": got " << Hex(value);
  }
}

TEST(Normalise, Utf8BecomesLocalCodePage) {
  // 你好世界，这是一个测试 percent-encoded as UTF-8: decoded, then converted
  // to GBK in the next pass.
  const std::string encoded =
      "%E4%BD%A0%E5%A5%BD%E4%B8%96%E7%95%8C%EF%BC%8C%E8%BF%99%E6%98%AF%E4%B8%80"
      "%E4%B8%AA%E6%B5%8B%E8%AF%95";
  const std::string gbk =
      "\xc4\xe3\xba\xc3\xca\xc0\xbd\xe7\xa3\xac\xd5\xe2\xca\xc7\xd2\xbb\xb8\xf6\xb2\xe2\xca\xd4";
  std::string value = encoded;
  NormaliseValue(value);
  EXPECT_EQ(Hex(value), Hex(gbk));
}

TEST(Normalise, HostileValuesStayBounded) {
  // Many layers, NUL bytes and every byte value: the result is reached in a
  // bounded number of passes and never reads outside the value.
  // Twenty levels of percent-encoding lose exactly two: one per pass that
  // the percent mark and the end of the loop allow.
  std::string value = "%" + std::string() + "41";
  for (int i = 0; i < 20; ++i) value.insert(1, "25");
  NormaliseValue(value);
  std::string expected = "%";
  for (int i = 0; i < 18; ++i) expected += "25";
  EXPECT_EQ(value, expected + "41");

  std::string all_bytes;
  for (int round = 0; round < 4096; ++round) {
    for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  }
  std::string copy = all_bytes.substr(1);  // starts at 0x01: NUL comes later
  NormaliseValue(copy);
  std::string expected_bytes = all_bytes.substr(1, 255);  // cut at the first NUL
  expected_bytes['+' - 1] = ' ';
  EXPECT_EQ(Hex(copy), Hex(expected_bytes));

  std::string big(1 << 20, 'A');
  big += "A/A=";
  std::string decoded_big = big;
  NormaliseValue(decoded_big);  // 1 MiB of "A" decodes to NUL bytes: stays
  EXPECT_TRUE(decoded_big == big) << "size " << decoded_big.size();
}

TEST(Base64, DecodesRfc4648) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TWFuTWE=", "ManMa"},
      {"TWFu\r\nTW E=", "ManMa"},  // bytes outside the alphabet dropped
      {"TW\x80\xff"
       "Fu",
       "Man"},      // high bytes dropped
      {"TWF", ""},  // not a multiple of 4
      {"TWFuT", ""},
      {"AAAA", std::string("\0\0\0", 3)},  // NULs in the result
      {"/+/+", "\xff\xef\xfe"},
      {"YW=j", "a`#"},  // inner "=" counts as 0
      {"====", std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Base64Decode(c.in)), Hex(c.out)) << "in: " << Hex(c.in);
  }
}

TEST(Base64, CandidateTest) {
  const struct {
    std::string in;
    bool candidate;
  } cases[] = {
      {"", false},
      {"YWJj", false},  // upper and lower, no digit, no special
      {"abcd", false},
      {"aB3d", true},   // upper, lower and digit
      {"YWJ+", true},   // special with letters
      {"12/4", true},   // special with digits
      {"abc=", true},   // padding counts as special
      {"ab=c", false},  // "=" not at the end
      {"a=c=", true},   // "=" inside lets through when it ends with "="
      {"++++", false},  // special without letter or digit
      {"====", false},
      {"aB3", false},  // length
      {"aB3dx", false},
      {"ab c", false},  // other byte
      {std::string("aB3\0", 4), false},
      {"\xc4\xe3"
       "aB",
       false},
  };
  for (const auto& c : cases) {
    std::string decoded = "untouched";
    EXPECT_EQ(LooksLikeBase64(c.in, decoded), c.candidate) << Hex(c.in);
    EXPECT_EQ(decoded, c.candidate ? Base64Decode(c.in) : "untouched") << Hex(c.in);
  }
}

TEST(ByteClasses, PosixClassesForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const bool digit = b >= '0' && b <= '9';
    const bool space = (b >= 0x09 && b <= 0x0d) || b == 0x20;
    const bool punct = (b >= 0x21 && b <= 0x2f) || (b >= 0x3a && b <= 0x40) ||
                       (b >= 0x5b && b <= 0x60) || (b >= 0x7b && b <= 0x7e);
    const bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    EXPECT_EQ(IsDigitSpaceOrPunct(one), digit || space || punct) << b;
    EXPECT_EQ(IsAllLetters(one), letter) << b;
    if (b != 0 && b < 0x80) {
      std::string copy = one;
      EXPECT_EQ(HasUnprintableAfterConversion(copy), !(b >= 0x20 && b <= 0x7e)) << b;
    }
  }
  EXPECT_TRUE(IsDigitSpaceOrPunct(""));
  EXPECT_TRUE(IsAllLetters(""));
  EXPECT_FALSE(IsAllLetters("abc1"));
  EXPECT_FALSE(IsDigitSpaceOrPunct("12a"));
}

}  // namespace
