// The catalogue's names, compared as GBK bytes with the UTF-8 spellings
// converted by the platform's code page.
#include "event_catalogue/event_type_name.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/gbk.h"

namespace {

// Checks the name lookup from three sides: a table of named pairs, a list of pairs without a name,
// and literal bytes. The first two tests ask for each (class, type) pair in both modes, where
// false selects the ASCII key and true the Chinese display text.
struct NameCase {
  int32_t eventClass;
  int32_t eventType;
  const char* key;
  const char* display;  // UTF-8
};

// Keys are not unique: types 0, 1, 17 and 18 of class 30 share cc_attack, so a key cannot be
// mapped back to one type.
const NameCase kNamed[] = {
    {20, 0, "system_login", "系统登录"},
    {20, 0x100005, "rdp_crack", "远程桌面暴力破解"},
    {20, 0x100006, "ssh_crack", "SSH暴力破解"},
    {30, 0, "cc_attack", "CC攻击"},
    {30, 1, "cc_attack", "CC攻击"},
    {30, 2, "malform_file", "畸形文件"},
    {30, 3, "file_parse_vul", "文件解析漏洞"},
    {30, 4, "deny_leech", "防盗链"},
    {30, 5, "multi_down", "防多线程下载"},
    {30, 6, "application_val", "防应用程序漏洞"},
    {30, 7, "deny_overflow", "防溢出"},
    {30, 8, "sql_inject", "防SQL注入"},
    {30, 9, "xss_inject", "防XSS攻击"},
    {30, 10, "file_download", "防文件下载"},
    {30, 11, "method_protect", "防非法请求"},
    {30, 12, "sensitive", "敏感词过滤"},
    {30, 13, "background", "后台防护"},
    {30, 17, "cc_attack", "CC攻击"},
    {30, 18, "cc_attack", "CC攻击"},
    {30, 19, "active_defense", "网页浏览实时防护"},
    {30, 20, "http_key", "HTTP请求防护"},
    {30, 25, "data_collection", "可疑访问"},
    {30, 26, "deny_scanner", "扫描器屏蔽"},
};

TEST(EventTypeNameTest, NamedPairs) {
  for (const NameCase& c : kNamed) {
    // The expectations don't end the loop, so the trace tells which pair failed; types print in
    // decimal, 0x100005 as 1048581.
    SCOPED_TRACE(testing::Message() << "class " << c.eventClass << " type " << c.eventType);
    EXPECT_EQ(EventTypeName(c.eventClass, c.eventType, false), c.key);
    EXPECT_EQ(EventTypeName(c.eventClass, c.eventType, true), Gbk(c.display));
  }
}

// Pairs without a name answer the Chinese fallback in both modes.
TEST(EventTypeNameTest, UnnamedPairsFallBackInBothModes) {
  const std::string fallback = Gbk("未定义此类型");
  // Covers the gaps (14 to 16, 21 to 24), the neighbours of each range (-1 and 27, 0x100004 and
  // 0x100007), and types named only under another class, such as 8 with class 20.
  const struct {
    int32_t eventClass, eventType;
  } unnamed[] = {
      {30, 14}, {30, 15}, {30, 16},       {30, 21},       {30, 22},      {30, 23},
      {30, 24}, {30, -1}, {30, 27},       {30, INT_MIN},  {30, INT_MAX}, {30, 0x100005},
      {20, 1},  {20, -1}, {20, 0x100004}, {20, 0x100007}, {20, 8},       {0, 0},
      {21, 0},  {31, 8},  {-30, 8},
  };
  for (const auto& c : unnamed) {
    SCOPED_TRACE(testing::Message() << "class " << c.eventClass << " type " << c.eventType);
    EXPECT_EQ(EventTypeName(c.eventClass, c.eventType, false), fallback);
    EXPECT_EQ(EventTypeName(c.eventClass, c.eventType, true), fallback);
  }
}

// The spelling of the fallback byte for byte, independent of the converter.
TEST(EventTypeNameTest, FallbackBytes) {
  EXPECT_EQ(EventTypeName(30, 14, false),
            "\xce\xb4\xb6\xa8\xd2\xe5\xb4\xcb\xc0\xe0\xd0\xcd");         // 未定义此类型
  // ASCII letters stay single bytes between two-byte characters, nine bytes in all; S is no hex
  // digit, so it ends the \xc0 escape.
  EXPECT_EQ(EventTypeName(30, 8, true), "\xb7\xc0SQL\xd7\xa2\xc8\xeb");  // 防SQL注入
}

}  // namespace
