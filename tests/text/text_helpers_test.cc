// Percent-decoding, GBK <-> UTF-8 conversion, UTF-8 detection and MD5.
#include "text/text_helpers.h"

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/code_page.h"

namespace {

using std::string;

struct Case {
  const char* name;
  string in;
  string want;
};

TEST(UrlDecodeTest, Cases) {
  const Case cases[] = {
      {"plus, escape and cut-off escape", "a+b%41%4", "a bA%4"},
      {"escapes of UTF-8 bytes", "%E4%BD%A0", "\xE4\xBD\xA0"},
      {"lower-case digits", "%e4%bd%a0", "\xE4\xBD\xA0"},
      {"mixed-case digits", "%eF%Ab", "\xEF\xAB"},
      {"%00 ends the result", "x%00y", "x"},
      {"%u form is not decoded", "%u4F60", "%u4F60"},
      {"percent at the end", "abc%", "abc%"},
      {"one digit at the end", "%4", "%4"},
      {"non-hex digits", "%zz%g1%1g", "%zz%g1%1g"},
      {"one level only", "%2541", "%41"},
      {"escaped plus stays a plus", "%2B+", "+ "},
      {"input read up to its NUL", string("a%41\0%42", 9), "aA"},
      {"bytes above 0x7F copied", "\xC4\xE3%20", "\xC4\xE3 "},
      {"empty", "", ""},
      {"percent before NUL is not an escape",
       string("%4\0"
              "1",
              4),
       "%4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlDecode(c.in), c.want) << c.name;
  }
}

// Real GBK bytes and their UTF-8 forms.
struct RoundTrip {
  const char* name;
  string gbk;
  string utf8;
};

const RoundTrip kRoundTrips[] = {
    // 你好
    {"two characters", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
    // 防SQL注入
    {"mixed with ASCII", "\xB7\xC0SQL\xD7\xA2\xC8\xEB", "\xE9\x98\xB2SQL\xE6\xB3\xA8\xE5\x85\xA5"},
    // ，已被拦截。
    {"full-width punctuation", "\xA3\xAC\xD2\xD1\xB1\xBB\xC0\xB9\xBD\xD8\xA1\xA3",
     "\xEF\xBC\x8C\xE5\xB7\xB2\xE8\xA2\xAB\xE6\x8B\xA6\xE6\x88\xAA\xE3\x80\x82"},
    // 中文·€ : a two-byte UTF-8 character and the one-byte GBK euro sign
    {"middle dot and euro", "\xD6\xD0\xCE\xC4\xA1\xA4\x80",
     "\xE4\xB8\xAD\xE6\x96\x87\xC2\xB7\xE2\x82\xAC"},
    {"plain ASCII", "GET /index.php?id=1", "GET /index.php?id=1"},
};

TEST(CodePageTest, GbkRoundTrips) {
  for (const RoundTrip& c : kRoundTrips) {
    EXPECT_EQ(LocalToUtf8(c.gbk), c.utf8) << c.name;
    EXPECT_EQ(Utf8ToLocal(c.utf8), c.gbk) << c.name;
    EXPECT_EQ(Utf8ToLocal(LocalToUtf8(c.gbk)), c.gbk) << c.name;
  }
}

TEST(CodePageTest, Utf8ToLocalReplacesWhatGbkLacks) {
  const Case cases[] = {
      // 你한好: a Hangul syllable has no GBK form
      {"character outside GBK", "\xE4\xBD\xA0\xED\x95\x9C\xE5\xA5\xBD", "\xC4\xE3?\xBA\xC3"},
      {"character above U+FFFF is one ?",
       "a\xF0\x9F\x98\x80"
       "b",
       "a?b"},
      {"lone invalid byte",
       "a\xFF"
       "b",
       "a?b"},
      {"stray trail byte", "\x80x", "?x"},
      {"sequence cut short is one ?",
       "\xE4\xBD"
       "a",
       "?a"},
      {"sequence cut short at the end", "\xE4\xBD\xA0\xE5\xA5", "\xC4\xE3?"},
      {"overlong form", "\xC0\xAF", "??"},
      {"encoded surrogate", "\xED\xA0\x80", "???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"input read up to its NUL", string("\xE4\xBD\xA0\0\xE5\xA5\xBD", 7), "\xC4\xE3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToLocal(c.in), c.want) << c.name;
  }
}

TEST(CodePageTest, LocalToUtf8FailsOnInvalidGbk) {
  const Case cases[] = {
      {"lead byte at the end", "\xC4\xE3\xBA", ""},
      {"0xFF is no GBK byte", "ab\xFF\xFF", ""},
      {"lead byte before a space", "\xC4 x", ""},
      {"0x7F is no trail byte", "\xC4\x7F", ""},
      {"input read up to its NUL", string("\xC4\xE3\0\xFF", 4), "\xE4\xBD\xA0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalToUtf8(c.in), c.want) << c.name;
  }
}

TEST(CodePageTest, EmptyInputs) {
  EXPECT_EQ(LocalToUtf8(""), "");
  EXPECT_EQ(Utf8ToLocal(""), "");
  EXPECT_EQ(LocalToUtf8(string("\0\xC4\xE3", 3)), "");
  EXPECT_EQ(Utf8ToLocal(string("\0a", 2)), "");
  string out = "x";
  EXPECT_TRUE(platform::GbkToUtf8("", &out));
  EXPECT_EQ(out, "");
  out = "x";
  EXPECT_TRUE(platform::Utf8ToGbk("", &out));
  EXPECT_EQ(out, "");
}

// The code-page layer itself converts every byte, NULs included; only the
// text helpers stop at the first NUL.
TEST(CodePageTest, PlatformLayerKeepsNuls) {
  string out;
  ASSERT_TRUE(platform::Utf8ToGbk(string("\xE4\xBD\xA0\0a", 5), &out));
  EXPECT_EQ(out, string("\xC4\xE3\0a", 4));
  ASSERT_TRUE(platform::GbkToUtf8(string("\xC4\xE3\0a", 4), &out));
  EXPECT_EQ(out, string("\xE4\xBD\xA0\0a", 5));
  EXPECT_FALSE(platform::GbkToUtf8("\xFF", &out));
  EXPECT_EQ(out, "");
}

TEST(CodePageTest, LongTextsConvertWhole) {
  // Well past any first guess of the output size.
  string gbk, utf8;
  for (int k = 0; k < 5000; ++k) {
    gbk +=
        "\xC4\xE3"
        "a\x80";
    utf8 +=
        "\xE4\xBD\xA0"
        "a\xE2\x82\xAC";
  }
  EXPECT_EQ(LocalToUtf8(gbk), utf8);
  EXPECT_EQ(Utf8ToLocal(utf8), gbk);
}

TEST(ConvertIfUtf8Test, ConvertsOnlyWhatIsDetectedAsUtf8) {
  struct DetectCase {
    const char* name;
    string value;
    bool converted;
    string want;  // the output afterwards
  };
  const DetectCase cases[] = {
      // 你好世界
      {"Chinese UTF-8", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", true,
       "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7"},
      {"UTF-8 with a character outside GBK", "\xE4\xBD\xA0\xE5\xA5\xBD\xED\x95\x9C\xEA\xB5\xAD",
       true, "\xC4\xE3\xBA\xC3??"},
      {"plain ASCII is named ASCII", "select * from t", false, "untouched"},
      {"GBK bytes", "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7", false, "untouched"},
      {"empty value", "", false, "untouched"},
      {"invalid bytes", "\xFF\xFE\xFD", false, "untouched"},
  };
  for (const DetectCase& c : cases) {
    string out = "untouched";
    EXPECT_EQ(ConvertIfUtf8(c.value, &out), c.converted) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(ConvertIfUtf8Test, ConvertsInPlace) {
  string value = "id=\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C";
  ASSERT_TRUE(ConvertIfUtf8(value, &value));
  EXPECT_EQ(value, "id=\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7");
  string ascii = "abc";
  EXPECT_FALSE(ConvertIfUtf8(ascii, &ascii));
  EXPECT_EQ(ascii, "abc");
}

TEST(Md5HexTest, KnownDigests) {
  const Case cases[] = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"RFC 1321 suite",
       "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"pangram", "The quick brown fox jumps over the lazy dog",
       "9e107d9d372bb6826bd81d3542a419d6"},
      // 你好 in GBK, hashed as the bytes they are
      {"bytes above 0x7F", "\xC4\xE3\xBA\xC3", "b94ae3c6d892b29cf48d9bea819b27b9"},
      {"NUL bytes included", string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Md5Hex(c.in), c.want) << c.name;
  }
  // The UTF-8 form of the same text is a different key.
  EXPECT_NE(Md5Hex("\xE4\xBD\xA0\xE5\xA5\xBD"), Md5Hex("\xC4\xE3\xBA\xC3"));
}

// A process whose OpenSSL allows only FIPS algorithms (default properties
// "fips=yes", as a FIPS-only configuration sets them) still gets real MD5
// keys: the digest comes from the default provider, never an empty key.
TEST(Md5HexTest, FipsOnlyConfigurationStillGivesRealDigests) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (EVP_set_default_properties(nullptr, "fips=yes") != 1) _exit(1);
    // The configuration really refuses MD5 to the process's default context.
    EVP_MD* refused = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (refused != nullptr) _exit(2);
    // A thread of its own: its per-thread digest context is made afresh.
    std::string digest;
    std::thread([&] { digest = Md5Hex("abc"); }).join();
    _exit(digest == "900150983cd24fb0d6963f7d28e17f72" && Md5Available() ? 0 : 3);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: properties not set, 2: MD5 not refused, 3: wrong digest";
}

}  // namespace
