// ConvertIfUtf8 skips the detector for values without a byte above 0x7F and
// reuses one detector per thread (reset before each value) for the others.
// These tests hold it to the detector-per-call behaviour it replaces: a
// reference that always asks a fresh uchardet detector must give the same
// result and the same output for every value of a corpus, in any order, and
// no 7-bit value of the corpus may be named "UTF-8" by the detector itself.
#include <uchardet/uchardet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "collection/normalise.h"
#include "text/text_helpers.h"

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
      "\xe4\xbd\xa0\xe5\xa5\xbd",               // 你好 in UTF-8
      "\xc4\xe3\xba\xc3",                       // 你好 in GBK
      "caf\xc3\xa9",                            // café
      "\xe4\xb8\xad\xe6\x96\x87 search terms",  // 中文 + ASCII
      "\xff\xfe\x00\x41",                       // a UTF-16 mark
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

// Texts of many languages in their usual encodings, whole and cut short.
std::vector<std::string> LanguageCorpus() {
  // The byte strings stay one text per line.
  // clang-format off
  const std::vector<std::string> texts = {
      "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c\xef\xbc\x8c\xe8\xbf\x99\xe6\x98\xaf\xe4\xb8\x80\xe4\xb8\xaa\xe6\xb5\x8b\xe8\xaf\x95",  // 你好世界，这是一个测试 (utf-8)
      "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf\xe4\xb8\x96\xe7\x95\x8c",  // こんにちは世界 (utf-8)
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80",  // Привет, мир (utf-8)
      "\xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1 \xce\xba\xcf\x8c\xcf\x83\xce\xbc\xce\xb5",  // Καλημέρα κόσμε (utf-8)
      "cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e \xc3\xa0 la fran\xc3\xa7" "aise",  // crème brûlée à la française (utf-8)
      "emoji \xf0\x9f\x98\x80 test",  // emoji 😀 test (utf-8)
      "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xed\x85\x8d\xec\x8a\xa4\xed\x8a\xb8",  // 한국어 텍스트 (utf-8)
      "\xc4\xe3\xba\xc3\xca\xc0\xbd\xe7\xa3\xac\xd5\xe2\xca\xc7\xd2\xbb\xb8\xf6\xb2\xe2\xca\xd4",  // 你好世界，这是一个测试 (gbk)
      "\xd6\xd0\xce\xc4\xcb\xd1\xcb\xf7\xb9\xd8\xbc\xfc\xb4\xca",  // 中文搜索关键词 (gb18030)
      "\xc1" "c\xc5\xe9\xa4\xa4\xa4\xe5\xb4\xfa\xb8\xd5",  // 繁體中文測試 (big5)
      "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\x90\xa2\x8a" "E",  // こんにちは世界 (shift_jis)
      "\xc6\xfc\xcb\xdc\xb8\xec\xa4\xce\xa5\xc6\xa5\xad\xa5\xb9\xa5\xc8",  // 日本語のテキスト (euc-jp)
      "\xc7\xd1\xb1\xb9\xbe\xee \xc5\xd8\xbd\xba\xc6\xae",  // 한국어 텍스트 (euc-kr)
      "\xf0\xd2\xc9\xd7\xc5\xd4, \xcd\xc9\xd2",  // Привет, мир (koi8-r)
      "\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0",  // Привет, мир (cp1251)
      "cr\xe8me br\xfbl\xe9" "e",  // crème brûlée (iso-8859-1)
      "na\xefve caf\xe9 \x93quoted\x94",  // naïve café “quoted” (cp1252)
      "\xca\xe1\xeb\xe7\xec\xdd\xf1\xe1 \xea\xfc\xf3\xec\xe5",  // Καλημέρα κόσμε (iso-8859-7)
      "\xf9\xec\xe5\xed \xf2\xe5\xec\xed",  // שלום עולם (cp1255)
      "\xca\xc7\xd1\xca\xb4\xd5\xaa\xd2\xc7\xe2\xc5\xa1",  // สวัสดีชาวโลก (tis-620)
  };
  // clang-format on
  std::vector<std::string> corpus;
  for (const std::string& t : texts) {
    for (size_t n = 1; n <= t.size(); ++n) corpus.push_back(t.substr(0, n));
    corpus.push_back(t + " " + t);
    corpus.push_back("q=" + t + "&page=2");
  }
  return corpus;
}

// ConvertIfUtf8 keeps one detector per thread and resets it before every
// value. In any order of values, each must be named as a fresh detector
// names it: the corpus is run through three times, shuffled differently,
// after values that drive the detector into every state (found early on a
// BOM, pure ASCII, escape encodings, long binary runs).
TEST(ConvertIfUtf8Equivalence, AReusedDetectorNamesEveryValueAsAFreshOne) {
  std::vector<std::string> corpus = LanguageCorpus();
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> byte(0, 255), high(0x80, 0xff), printable(0x20, 0x7e),
      length(1, 200);
  for (int i = 0; i < 6000; ++i) {
    std::string value(static_cast<size_t>(length(rng)), '\0');
    for (char& c : value) {
      c = static_cast<char>(i % 3 == 0   ? byte(rng)
                            : i % 3 == 1 ? high(rng)
                                         : (rng() % 4 ? printable(rng) : high(rng)));
    }
    corpus.push_back(value);
  }
  corpus.push_back(
      "\xef\xbb\xbf"
      "BOM then text \xc4\xe3");
  corpus.push_back("\xef\xbb\xbf");
  corpus.push_back("\xfe\xff\x00h\x00i");
  corpus.push_back("\xff\xfeh\x00i\x00");
  corpus.push_back(std::string(5000, '\xa1'));
  corpus.push_back(std::string(5000, '\xe4'));
  for (int round = 0; round < 3; ++round) {
    std::shuffle(corpus.begin(), corpus.end(), rng);
    for (const std::string& value : corpus) {
      std::string expected = "sentinel", actual = "sentinel";
      const bool expected_result = ReferenceConvertIfUtf8(value, &expected);
      ASSERT_EQ(ConvertIfUtf8(value, &actual), expected_result) << testing::PrintToString(value);
      ASSERT_EQ(actual, expected) << testing::PrintToString(value);
    }
  }
}

}  // namespace
