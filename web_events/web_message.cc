// Web event sentences and the warning decision. Every fixed piece is GBK,
// written as escapes with its text beside it; the event's own texts are GBK
// already and are copied without conversion.
#include "web_events/web_message.h"

#include <cstdint>
#include <string>

#include "event_catalogue/event_type_name.h"

namespace {

constexpr const char kUsingProxy[] = " \xca\xb9\xd3\xc3\xb4\xfa\xc0\xed ";  // " 使用代理 "
constexpr const char kVisits[] = " \xb7\xc3\xce\xca ";                      // " 访问 "
constexpr const char kTriggeredRule[] =
    ", \xb4\xa5\xb7\xa2\xb9\xe6\xd4\xf2\xa3\xba";  // ", 触发规则："
constexpr const char kNotBlocked[] = "\xa3\xac\xce\xb4\xc0\xb9\xbd\xd8\xa1\xa3";  // "，未拦截。"
constexpr const char kBlocked[] =
    "\xa3\xac\xd2\xd1\xb1\xbb\xc0\xb9\xbd\xd8\xa1\xa3";  // "，已被拦截。"
constexpr const char kLeeching[] =
    " \xd5\xfd\xd4\xda\xb5\xc1\xc1\xb4\xc4\xfa\xb5\xc4\xd7\xca\xd4\xb4)";  // " 正在盗链您的资源)"
constexpr const char kAccessBlockedBecause[] =
    " \xb5\xc4\xb7\xc3\xce\xca\xd2\xd1\xb1\xbb\xc0\xb9\xbd\xd8\xa3\xac"
    "\xc0\xb9\xbd\xd8\xd4\xad\xd2\xf2\xa3\xba";  // " 的访问已被拦截，拦截原因："
constexpr const char kAttackedUrl[] = "\xb1\xbb\xb9\xa5\xbb\xf7URL\xa3\xba";  // "被攻击URL："
constexpr const char kProxyServer[] =
    "\xb4\xfa\xc0\xed\xb7\xfe\xce\xf1\xc6\xf7\xa3\xba";  // "代理服务器："
constexpr const char kPossibleSource[] =
    "\xa3\xac\xbf\xc9\xc4\xdc\xb5\xc4\xd4\xb4IP\xa3\xba";  // "，可能的源IP："
constexpr const char kSuspicious[] =
    ", \xbf\xc9\xd2\xc9\xd0\xd0\xce\xaa\xa3\xba";  // ", 可疑行为："
constexpr const char kBackgroundLoginOk[] =
    "\xba\xf3\xcc\xa8\xb1\xa3\xbb\xa4\xb5\xc7\xc2\xbd\xb3\xc9\xb9\xa6";  // "后台保护登陆成功"
constexpr const char kPassedBackground[] =
    " \xd2\xd1\xcd\xa8\xb9\xfd\xc4\xfa\xc9\xe8\xd6\xc3\xb5\xc4\xd7\xd4\xb6\xa8\xd2\xe5"
    "\xba\xf3\xcc\xa8\xb5\xd8\xd6\xb7\xa3\xba";  // " 已通过您设置的自定义后台地址："
constexpr const char kSucceeded[] = " \xb3\xc9\xb9\xa6\xa1\xa3";  // " 成功。"
constexpr const char kScanner[] =
    " \xd2\xc9\xcb\xc6\xc9\xa8\xc3\xe8\xc6\xf7\xd0\xd0\xce\xaa\xa3\xac\xd2\xd1\xb1\xbb"
    "\xc0\xb9\xbd\xd8(60\xb7\xd6\xd6\xd3\xba\xf3\xbd\xe2\xb7\xe2)\xa1\xa3";  // "
                                                                             // 疑似扫描器行为，已被拦截(60分钟后解封)。"

// Left in the query by the filters; never shown.
constexpr const char kRiskMarker[] = "HIGH_RISK_OPERATION:0";

// The warning mask bit of a web type, or -1 for a type that never warns.
int WarningBit(int32_t type) {
  switch (type) {
    case 0:
    case 1:
    case 17:
    case 18:
      return 0;  // cc_attack
    case 13:
      return 1;  // background
    case 12:
      return 2;  // sensitive
    case 4:
      return 3;  // deny_leech
    case 5:
      return 4;  // multi_down
    case 2:
      return 5;  // malform_file
    case 3:
      return 6;  // file_parse_vul
    case 6:
      return 7;  // application_val
    case 7:
      return 8;  // deny_overflow
    case 8:
      return 9;  // sql_inject
    case 9:
      return 10;  // xss_inject
    case 10:
      return 11;  // file_download
    case 11:
      return 12;  // method_protect
    case 20:
      return 13;  // http_key
    case 19:
      return 14;  // active_defense
    case 26:
      return 15;  // deny_scanner
    default:
      return -1;  // 14-16, 21-25 and anything outside 0-26
  }
}

// Every occurrence of the marker removed, left to right, in one pass.
std::string WithoutMarker(const std::string& text) {
  const std::string marker = kRiskMarker;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at; (at = text.find(marker, from)) != std::string::npos; from = at + marker.size()) {
    out.append(text, from, at - from);
  }
  out.append(text, from, std::string::npos);
  return out;
}

class SentenceBuilder {
 public:
  SentenceBuilder(rpc::IEventContext& context, const WebEvent& event)
      : context_(context), event_(event) {}

  // address "(" location ")"
  void AddressWithLocation(const std::string& address) {
    text_ += address;
    text_ += '(';
    text_ += context_.LookupIpLocation(address);
    text_ += ')';
  }

  // The client, and its proxy unless that is a CDN or the loopback address.
  void Client() {
    AddressWithLocation(event_.ip);
    const std::string& proxy = event_.proxy_ip;
    if (!proxy.empty() && proxy.find("cdn") == std::string::npos && proxy != "127.0.0.1") {
      text_ += kUsingProxy;
      AddressWithLocation(proxy);
    }
  }

  // host url ["?" query]
  void Target() {
    text_ += event_.host;
    text_ += event_.url;
    if (!event_.queryString.empty()) {
      text_ += '?';
      text_ += event_.queryString;
    }
  }

  void ClientWithRequest() {
    Client();
    text_ += kVisits;
    Target();
    text_ += kTriggeredRule;
    text_ += event_.ruleDesc;
  }

  void Outcome() { text_ += event_.result != 0 ? kNotBlocked : kBlocked; }

  void Add(const std::string& piece) { text_ += piece; }

  std::string Take() { return std::move(text_); }

 private:
  rpc::IEventContext& context_;
  const WebEvent& event_;
  std::string text_;
};

// The sentence of `event`; for the types without a row of their own the
// marker is first removed from the event's query.
std::string BuildSentence(rpc::IEventContext& context, WebEvent& event) {
  SentenceBuilder s(context, event);
  switch (event.type) {
    case 4:  // deny_leech
      s.ClientWithRequest();
      s.Outcome();
      if (!event.referer.empty()) {
        s.Add("(");
        s.Add(event.referer);
        s.Add(kLeeching);
      }
      break;
    case 0:
    case 1:
    case 18:  // cc_attack: always blocked
      s.Client();
      s.Add(kAccessBlockedBecause);
      s.Add(event.ruleDesc);
      if (event.type == 1) {
        s.Add(kAttackedUrl);
        s.Target();
      }
      break;
    case 17:  // cc_attack through a proxy: the proxy is named whatever it is
      s.Add(event.ruleDesc);
      s.Add(kProxyServer);
      s.AddressWithLocation(event.proxy_ip);
      s.Add(kPossibleSource);
      s.AddressWithLocation(event.ip);
      break;
    case 7:  // deny_overflow
      s.ClientWithRequest();
      s.Add(kSuspicious);
      s.Add(event.regexMatch);
      s.Outcome();
      break;
    case 5:  // multi_down
      s.ClientWithRequest();
      s.Outcome();
      break;
    case 13:  // background
      if (event.ruleDesc == kBackgroundLoginOk) {
        s.Client();
        s.Add(kPassedBackground);
        s.Add(event.regexMatch);
        s.Add(kVisits);
        s.Target();
        s.Add(kSucceeded);
      } else {
        s.ClientWithRequest();
        s.Add(kSuspicious);
        s.Add(event.regexMatch);
        s.Add(kBlocked);
      }
      break;
    case 11:
    case 19:  // method_protect, active_defense
      s.ClientWithRequest();
      s.Add("(");
      s.Add(event.regexMatch);
      s.Add(")");
      s.Outcome();
      break;
    case 26:  // deny_scanner
      s.Client();
      s.Add(kScanner);
      break;
    default:
      event.queryString = WithoutMarker(event.queryString);
      s.ClientWithRequest();
      s.Add(kSuspicious);
      s.Add(event.regexMatch);
      s.Outcome();
      break;
  }
  return s.Take();
}

}  // namespace

ResultCode ComposeWebEvent(rpc::IEventContext& context, WebEvent& event) {
  uint64_t mask = 0;
  if (fwbase::IGlobalConfig* config = context.GlobalConfig()) {
    config->GetWarningMask(&mask);  // result ignored: an unfilled mask stays 0
  }
  const int bit = WarningBit(event.type);
  const bool warningDue = bit >= 0 && (mask & (uint64_t{1} << bit)) != 0;

  if (event.message.empty()) {
    event.message = BuildSentence(context, event);
    event.message += event.reserve1;
  }

  if (warningDue) {
    if (fwbase::IWarningWindow* window = context.WarningWindow()) {
      window->ShowWarning(event.timeText, EventTypeName(kEventClassWeb, event.type, true),
                          event.message);
    }
  }

  // The sentence and the window show the port; the event log output gets the
  // host without it.
  const size_t colon = event.host.find(':');
  if (colon != std::string::npos) event.host.resize(colon);

  fwbase::ILogOut* logOut = context.LogOut();
  if (logOut == nullptr) return kModuleOk;
  return logOut->WriteWebEvent(event);
}
