// The event type catalogue. Display names are GBK bytes, written as escapes
// with their text beside them.
#include "event_catalogue/event_type_name.h"

#include <cstddef>

namespace {

struct TypeName {
  int32_t type;
  const char* key;      // English key, ASCII
  const char* display;  // display name, GBK
};

// "未定义此类型": the answer, in both modes, for a pair without a name.
constexpr const char kUndefinedName[] = "\xce\xb4\xb6\xa8\xd2\xe5\xb4\xcb\xc0\xe0\xd0\xcd";

constexpr TypeName kLoginNames[] = {
    {0, "system_login", "\xcf\xb5\xcd\xb3\xb5\xc7\xc2\xbc"},  // 系统登录
    {0x100005, "rdp_crack",
     "\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6\xc6\xc6\xbd\xe2"},  // 远程桌面暴力破解
    {0x100006, "ssh_crack", "SSH\xb1\xa9\xc1\xa6\xc6\xc6\xbd\xe2"},        // SSH暴力破解
};

// "CC攻击"
constexpr const char kCcAttack[] = "CC\xb9\xa5\xbb\xf7";

// Types 14-16 and 21-24 have no name.
constexpr TypeName kWebNames[] = {
    {0, "cc_attack", kCcAttack},
    {1, "cc_attack", kCcAttack},
    {2, "malform_file", "\xbb\xfb\xd0\xce\xce\xc4\xbc\xfe"},                    // 畸形文件
    {3, "file_parse_vul", "\xce\xc4\xbc\xfe\xbd\xe2\xce\xf6\xc2\xa9\xb6\xb4"},  // 文件解析漏洞
    {4, "deny_leech", "\xb7\xc0\xb5\xc1\xc1\xb4"},                              // 防盗链
    {5, "multi_down", "\xb7\xc0\xb6\xe0\xcf\xdf\xb3\xcc\xcf\xc2\xd4\xd8"},  // 防多线程下载
    {6, "application_val",
     "\xb7\xc0\xd3\xa6\xd3\xc3\xb3\xcc\xd0\xf2\xc2\xa9\xb6\xb4"},        // 防应用程序漏洞
    {7, "deny_overflow", "\xb7\xc0\xd2\xe7\xb3\xf6"},                    // 防溢出
    {8, "sql_inject", "\xb7\xc0SQL\xd7\xa2\xc8\xeb"},                    // 防SQL注入
    {9, "xss_inject", "\xb7\xc0XSS\xb9\xa5\xbb\xf7"},                    // 防XSS攻击
    {10, "file_download", "\xb7\xc0\xce\xc4\xbc\xfe\xcf\xc2\xd4\xd8"},   // 防文件下载
    {11, "method_protect", "\xb7\xc0\xb7\xc7\xb7\xa8\xc7\xeb\xc7\xf3"},  // 防非法请求
    {12, "sensitive", "\xc3\xf4\xb8\xd0\xb4\xca\xb9\xfd\xc2\xcb"},       // 敏感词过滤
    {13, "background", "\xba\xf3\xcc\xa8\xb7\xc0\xbb\xa4"},              // 后台防护
    {17, "cc_attack", kCcAttack},
    {18, "cc_attack", kCcAttack},
    {19, "active_defense",
     "\xcd\xf8\xd2\xb3\xe4\xaf\xc0\xc0\xca\xb5\xca\xb1\xb7\xc0\xbb\xa4"},  // 网页浏览实时防护
    {20, "http_key", "HTTP\xc7\xeb\xc7\xf3\xb7\xc0\xbb\xa4"},              // HTTP请求防护
    {25, "data_collection", "\xbf\xc9\xd2\xc9\xb7\xc3\xce\xca"},           // 可疑访问
    {26, "deny_scanner", "\xc9\xa8\xc3\xe8\xc6\xf7\xc6\xc1\xb1\xce"},      // 扫描器屏蔽
};

template <size_t N>
const TypeName* Find(const TypeName (&table)[N], int32_t type) {
  for (const TypeName& entry : table) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string EventTypeName(int32_t eventClass, int32_t eventType, bool display) {
  const TypeName* entry = nullptr;
  if (eventClass == kEventClassWeb) {
    entry = Find(kWebNames, eventType);
  } else if (eventClass == kEventClassLogin) {
    entry = Find(kLoginNames, eventType);
  }
  // Any other class has no names: no caller asks for one.
  if (entry == nullptr) return kUndefinedName;
  return display ? entry->display : entry->key;
}
