#include "login_events/login_message.h"

#include <cstdarg>
#include <cstdio>

#include "event_catalogue/event_type_name.h"

namespace {

// Sentences and texts, GBK bytes.
// 本地登录，用户名：%s， 登录结果：%s
constexpr char kLocalLoginFormat[] =
    "\xb1\xbe\xb5\xd8\xb5\xc7\xc2\xbc\xa3\xac\xd3\xc3\xbb\xa7\xc3\xfb\xa3\xba%s\xa3\xac "
    "\xb5\xc7\xc2\xbc\xbd\xe1\xb9\xfb\xa3\xba%s";
// 远程登录，用户名：%s， IP：%s(%s)， 登录结果：%s
constexpr char kRemoteLoginFormat[] =
    "\xd4\xb6\xb3\xcc\xb5\xc7\xc2\xbc\xa3\xac\xd3\xc3\xbb\xa7\xc3\xfb\xa3\xba%s\xa3\xac "
    "IP\xa3\xba%s(%s)\xa3\xac \xb5\xc7\xc2\xbc\xbd\xe1\xb9\xfb\xa3\xba%s";
// 检测到疑似远程桌面暴力破解行为，IP：%s(%s)，未拦截[因未能获取到用户名]。
constexpr char kSuspectedFormat[] =
    "\xbc\xec\xb2\xe2\xb5\xbd\xd2\xc9\xcb\xc6\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6"
    "\xc6\xc6\xbd\xe2\xd0\xd0\xce\xaa\xa3\xacIP\xa3\xba%s(%s)\xa3\xac\xce\xb4\xc0\xb9\xbd\xd8"
    "[\xd2\xf2\xce\xb4\xc4\xdc\xbb\xf1\xc8\xa1\xb5\xbd\xd3\xc3\xbb\xa7\xc3\xfb]\xa1\xa3";
// 检测到远程桌面暴力破解，IP：%s(%s)，未拦截[监控模式]。
constexpr char kMonitoredFormat[] =
    "\xbc\xec\xb2\xe2\xb5\xbd\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6\xc6\xc6\xbd\xe2"
    "\xa3\xacIP\xa3\xba%s(%s)\xa3\xac\xce\xb4\xc0\xb9\xbd\xd8[\xbc\xe0\xbf\xd8\xc4\xa3\xca\xbd]"
    "\xa1\xa3";
// 疑似远程桌面暴力破解
constexpr char kSuspectedTitle[] =
    "\xd2\xc9\xcb\xc6\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6\xc6\xc6\xbd\xe2";

// Both unblocked brute-force handlers: identical but for sentence and title.
ResultCode ReportUnblockedBruteForce(rpc::IEventContext& context, LoginEvent& event,
                                     const char* format, const std::string& title) {
  // Returns before the location lookup and the mask query, so an event without an address touches
  // no framework object.
  if (event.ip.empty()) return kModuleOk;
  const std::string location = context.LookupIpLocation(event.ip);
  // Each producer tests its own bit: a mask of 0x100000 warns of logins but not of brute-force
  // attacks.
  const bool warn = (QueryWarningMask(context) & kWarnBruteForceBit) != 0;
  // Any format passed in must take exactly two strings, the address and then the location.
  event.message = FormatLoginSentence(format, event.ip.c_str(), location.c_str());
  return ShowAndWriteLoginEvent(context, event, warn, title);
}

}  // namespace

bool IsBuiltinAccount(const std::string& user) {
  static constexpr char kBuiltin[] = "BUILTIN";
  // The terminating NUL is not counted, so only 7-byte names go on. This also keeps the index into
  // kBuiltin in range below.
  if (user.size() != sizeof(kBuiltin) - 1) return false;
  for (size_t i = 0; i < user.size(); ++i) {
    char c = user[i];
    // Plain ASCII arithmetic keeps the comparison independent of the process locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kBuiltin[i]) return false;
  }
  return true;
}

std::string FormatLoginSentence(const char* format, ...) {
  char buffer[kSentenceBufferSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return std::string();
  size_t length = static_cast<size_t>(n);
  // vsnprintf returns the length the whole text needed, not what it stored. A 5000-byte sentence
  // returns 5000 while the buffer holds 4095 bytes and the NUL, so the length must be cut before
  // the copy.
  if (length > sizeof buffer - 1) length = sizeof buffer - 1;
  return std::string(buffer, length);
}

uint64_t QueryWarningMask(rpc::IEventContext& context) {
  uint64_t mask = 0;
  if (fwbase::IGlobalConfig* config = context.GlobalConfig()) config->GetWarningMask(&mask);
  return mask;
}

ResultCode ShowAndWriteLoginEvent(rpc::IEventContext& context, const LoginEvent& event, bool warn,
                                  const std::string& title) {
  // The warning only adds the window; the log write below happens with or without it.
  if (warn) {
    if (fwbase::IWarningWindow* window = context.WarningWindow())
      window->ShowWarning(event.timeText, title, event.message);
  }
  fwbase::ILogOut* out = context.LogOut();
  if (out == nullptr) return kModuleOk;
  return out->WriteLoginEvent(event);
}

ResultCode ReportLogin(rpc::IEventContext& context, LoginEvent& event) {
  // The lookup and the mask query come before the BUILTIN test, as the
  // framework objects have always seen them. An empty address has no location.
  const std::string location = context.LookupIpLocation(event.ip);
  const bool warn = (QueryWarningMask(context) & kWarnLoginBit) != 0;
  // Leaves event.message as it was, since no sentence has been formatted yet.
  if (IsBuiltinAccount(event.loginUser)) return kModuleOk;
  if (event.ip.empty()) {
    event.message =
        FormatLoginSentence(kLocalLoginFormat, event.loginUser.c_str(), event.resultText.c_str());
  } else {
    event.message =
        FormatLoginSentence(kRemoteLoginFormat, event.loginUser.c_str(), event.ip.c_str(),
                            location.c_str(), event.resultText.c_str());
  }
  return ShowAndWriteLoginEvent(context, event, warn,
                                EventTypeName(kEventClassLogin, event.eventId, true));
}

ResultCode ReportSuspectedBruteForce(rpc::IEventContext& context, LoginEvent& event) {
  // The title is fixed here, while the monitored handler below derives its title from the event
  // id.
  return ReportUnblockedBruteForce(context, event, kSuspectedFormat, kSuspectedTitle);
}

ResultCode ReportMonitoredBruteForce(rpc::IEventContext& context, LoginEvent& event) {
  return ReportUnblockedBruteForce(context, event, kMonitoredFormat,
                                   EventTypeName(kEventClassLogin, event.eventId, true));
}
