// ConvertIfUtf8 skips the detector for values without a byte above 0x7F.
// These tests hold it to the detector-per-call behaviour it replaces: a
// reference that always asks a fresh uchardet detector must give the same
// result and the same output for every value of a corpus, and no 7-bit value
// of the corpus may be named "UTF-8" by the detector itself.
#include <uchardet/uchardet.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "collection/normalise.h"
#include "collection/text_helpers.h"

namespace {

// The detector's name for `value`, with a fresh detector, as ConvertIfUtf8
// always did.
std::string DetectorName(const std::string& value) {
  uchardet_t detector = uchardet_new();
  std::string name;
  if (uchardet_handle_data(detector, value.data(), value.size()) == 0) {
    uchardet_data_end(detector);
    if (const char* n = uchardet_get_charset(detector)) name = n;
  }
  uchardet_delete(detector);
  return name;
}

// ConvertIfUtf8 as it was: the detector on every value.
bool ReferenceConvertIfUtf8(const std::string& value, std::string* out) {
  if (DetectorName(value) != "UTF-8") return false;
  std::string converted = Utf8ToLocal(value);
  out->swap(converted);
  return true;
}

// 7-bit values: every value of one and two bytes, the escape sequences of
// the 7-bit encodings the detector knows (ISO-2022-JP/KR/CN, HZ-GB-2312),
// parameter values of every kind the filters send, and pseudo-random texts
// over all 128 byte values and over the printable ones.
std::vector<std::string> SevenBitCorpus() {
  std::vector<std::string> corpus = {"",
                                     "\x1b$B$3$s$K$A$O\x1b(B",
                                     "\x1b$)C\x0e\x21\x21\x0f",
                                     "\x1b$)A\x0e\x3b\x3b\x0f",
                                     "\x1b$*H\x1bN\x21\x21",
                                     "~{<:Ky2;S{#,~}",
                                     "~{VPND~}abc~~",
                                     "union select 1,2,3--",
                                     "%E4%BD%A0%E5%A5%BD",
                                     "L2V0Yy9wYXNzd2Q=",
                                     "dW5pb24gc2VsZWN0",
                                     "john.doe@example.com",
                                     "+ADw-script+AD4-",  // UTF-7
                                     "\\u4f60\\u597d",
                                     "&#20320;&#22909;"};
  for (int a = 0; a < 128; ++a) {
    corpus.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 128; ++b) {
      corpus.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
  }
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<int> any(0, 127), printable(0x20, 0x7E), length(3, 300);
  for (int i = 0; i < 4000; ++i) {
    std::string value(static_cast<size_t>(length(rng)), '\0');
    for (char& c : value) c = static_cast<char>(i % 2 ? any(rng) : printable(rng));
    corpus.push_back(value);
  }
  // Long runs of escape-introducing bytes.
  corpus.push_back(std::string(4096, '\x1b'));
  corpus.push_back(std::string(4096, '~') + "{");
  return corpus;
}

TEST(ConvertIfUtf8Equivalence, TheDetectorNeverNamesASevenBitValueUtf8) {
  for (const std::string& value : SevenBitCorpus()) {
    ASSERT_NE(DetectorName(value), "UTF-8") << testing::PrintToString(value);
  }
}

// Values with bytes above 0x7F still go to the detector; values without go
// nowhere. Either way result and output must match the reference, with an
// output that starts out holding a sentinel (an untouched output keeps it).
TEST(ConvertIfUtf8Equivalence, SameResultAndOutputAsADetectorOnEveryValue) {
  std::vector<std::string> corpus = SevenBitCorpus();
  const std::vector<std::string> high = {
      "\xe4\xbd\xa0\xe5\xa5\xbd",              // 你好 in UTF-8
      "\xc4\xe3\xba\xc3",                      // 你好 in GBK
      "caf\xc3\xa9",                           // café
      "\xe4\xb8\xad\xe6\x96\x87 search terms",  // 中文 + ASCII
      "\xff\xfe\x00\x41",                      // a UTF-16 mark
      "\x80",
      "\xc3",
      "abc\xe4\xbd",  // cut-off sequence
  };
  corpus.insert(corpus.end(), high.begin(), high.end());
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255), length(1, 64);
  for (int i = 0; i < 500; ++i) {
    std::string value(static_cast<size_t>(length(rng)), '\0');
    for (char& c : value) c = static_cast<char>(byte(rng));
    corpus.push_back(value);
  }
  for (const std::string& value : corpus) {
    std::string expected = "sentinel", actual = "sentinel";
    const bool expected_result = ReferenceConvertIfUtf8(value, &expected);
    const bool actual_result = ConvertIfUtf8(value, &actual);
    ASSERT_EQ(actual_result, expected_result) << testing::PrintToString(value);
    ASSERT_EQ(actual, expected) << testing::PrintToString(value);
  }
}

// The normalisation, which calls ConvertIfUtf8 up to twice per pass, ends in
// the same value as with a detector on every call. The reference loop below
// restates the normalisation's passes with ReferenceConvertIfUtf8.
std::string ReferenceNormalise(std::string value) {
  bool percent = false, converted = false, base64 = false;
  for (int pass = 0; pass < 9; ++pass) {
    std::string decoded = UrlDecode(value);
    const bool changed = decoded != value;
    value.swap(decoded);
    if (changed && !percent) {
      percent = true;
      continue;
    }
    if (ReferenceConvertIfUtf8(value, &value) && !converted) {
      converted = true;
      continue;
    }
    if (IsDigitSpaceOrPunct(value) || IsAllLetters(value)) return value;
    if (!base64) {
      std::string bytes;
      if (LooksLikeBase64(value, bytes)) {
        ReferenceConvertIfUtf8(bytes, &bytes);
        bool printable = true;
        for (char c : bytes) printable = printable && c >= 0x20 && c <= 0x7e;
        if (printable) {
          value.swap(bytes);
          base64 = true;
          continue;
        }
      }
    }
    return value;
  }
  return value;
}

TEST(ConvertIfUtf8Equivalence, NormalisedValuesAreUnchanged) {
  const std::vector<std::string> values = {
      "%2527%20or%201%3D1", "L2V0Yy9wYXNzd2Q=", "dW5pb24gc2VsZWN0", "YWJj", "abcdEFGH", "12345",
      "1,2;3", "%E4%BD%A0%E5%A5%BD%E4%B8%96%E7%95%8C", "\xe5\xbc\xa0\xe4\xb8\x89",
      "5L2g5aW95LiW55WM",  // base64 of 你好世界 in UTF-8
      "xOO6ww==",          // base64 of 你好 in GBK
      "dXNlcj1hZG1pbiZyb2xlPTE%3D", "%25E4%25BD%25A0", "john.doe%40example.com",
      "1%27%20union%20select%201,2,3--", "~{VPND~}", "\x1b$B$3$s\x1b(B"};
  for (const std::string& v : values) {
    std::string actual = v;
    NormaliseValue(actual);
    EXPECT_EQ(actual, ReferenceNormalise(v)) << testing::PrintToString(v);
  }
}

}  // namespace
