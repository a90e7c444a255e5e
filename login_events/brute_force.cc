/*
 * Handles a detected brute-force attack: it completes the login event, requests a block of the
 * source and passes the event on for display and writing. BlockBruteForce runs these steps in a
 * fixed order, and the outcome of the request reaches the run log but not the event. The address
 * test turns dotted text into 32-bit numbers with the first octet highest, so unsigned comparison
 * follows address order. The loopback check is the same test with a range of one address.
 */
#include "login_events/brute_force.h"

#include <cstdint>

#include "event_catalogue/event_type_name.h"
#include "login_events/login_message.h"
#include "modules/server_agent/ip_blacklist_manager_v2/ip_blacklist_manager_v2_c.h"

namespace {

// 检测到远程桌面暴力破解，IP：%s(%s)，已拦截。
constexpr char kBlockedFormat[] =
    "\xbc\xec\xb2\xe2\xb5\xbd\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6\xc6\xc6\xbd\xe2"
    "\xa3\xacIP\xa3\xba%s(%s)\xa3\xac\xd2\xd1\xc0\xb9\xbd\xd8\xa1\xa3";
// 向IP黑名单管理器添加拦截失败,IP[%s], rt[0x%x]
constexpr char kBlockFailedFormat[] =
    "\xcf\xf2IP\xba\xda\xc3\xfb\xb5\xa5\xb9\xdc\xc0\xed\xc6\xf7\xcc\xed\xbc\xd3\xc0\xb9\xbd\xd8"
    "\xca\xa7\xb0\xdc,IP[%s], rt[0x%x]";
constexpr char kBlockFunction[] = "rpc::IApplicationFilterLog::BlockBruteForce";
constexpr char kBlockSource[] = "login_events/brute_force";

// Reads one dotted address starting at `*pos`, leaving `*pos` just past the
// hyphen that ended it (or at the end of the text).
uint32_t ReadAddress(const std::string& text, size_t* pos) {
  uint32_t octets[4] = {0, 0, 0, 0};
  size_t count = 0;
  uint32_t number = 0;
  size_t i = *pos;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      number = number * 10u + static_cast<uint32_t>(c - '0');
    } else if (c == '.') {
      // Keeps the low eight bits, so "300." yields 44; a fifth octet is dropped.
      if (count < 4) octets[count++] = number & 0xffu;
      number = 0;
    } else if (c == '-') {
      ++i;
      break;
    }
  }
  *pos = i;
  // The last number has no dot after it and is stored here. Skipping a zero changes nothing, as
  // the octets start at zero.
  if (number != 0 && count < 4) octets[count++] = number & 0xffu;
  return (octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3];
}

}  // namespace

bool AddressInRange(const std::string& range, const std::string& address) {
  size_t pos = 0;
  const uint32_t first = ReadAddress(range, &pos);
  uint32_t last = pos < range.size() ? ReadAddress(range, &pos) : 0;
  if (last == 0) last = first;
  size_t address_pos = 0;
  const uint32_t value = ReadAddress(address, &address_pos);
  // A range written with the higher address first matches nothing.
  return first <= value && value <= last;
}

bool IsLoopbackAddress(const std::string& address) { return AddressInRange("127.0.0.1", address); }

ResultCode BlockBruteForce(rpc::IEventContext& context, LoginEvent& event) {
  if (event.ip.empty()) return kModuleOk;
  const std::string location = context.LookupIpLocation(event.ip);
  const bool warn = (QueryWarningMask(context) & kWarnBruteForceBit) != 0;
  // The sentence says blocked whatever the request below does.
  event.message = FormatLoginSentence(kBlockedFormat, event.ip.c_str(), location.c_str());

  if (context.LoopbackBlocking() || !IsLoopbackAddress(event.ip)) {
    // Without a configuration the time-out goes into the request as 0. The first three settings
    // are fetched because the call returns them together; they are not used here.
    uint32_t v1 = 0, v2 = 0, v3 = 0, block_timeout = 0;
    if (fwbase::IGlobalConfig* config = context.GlobalConfig())
      config->GetBruteForceSettings(&v1, &v2, &v3, &block_timeout);

    rpc::IIpBlackListManagerV2 client;
    fwbase::ScopedRef<fwbase::IMessageBuffer> reply;
    ResultCode rc =
        client.AddIpControl(reply.receive(), nullptr, rpc::IIpBlackListManagerV2::ObjectAddress(),
                            rpc::IIpBlackListManagerV2::kCallFlag,
                            rpc::IIpBlackListManagerV2::IpControlRequest(event.ip, block_timeout),
                            rpc::IIpBlackListManagerV2::kTimeoutMs);
    // A delivered call is not yet a block: the manager's own answer is in the reply and replaces
    // `rc`, so a refusal is reported below like a transport failure.
    if (IsOk(rc) && reply) rc = client.HandleAddIpControlReply(reply.get());
    // The too-long request (success flag, no reply) was reported where it
    // was refused; every failure is reported here, with the address.
    if (IsFailed(rc)) {
      ReportToRunLog(kRunLogError, context.ReportingObject(), kBlockFunction, kBlockSource,
                     __LINE__, kBlockFailedFormat, event.ip.c_str(), rc);
    }
  }

  // `rc` is left out of the result, so a caller cannot tell from it whether the block was made.
  return ShowAndWriteLoginEvent(context, event, warn,
                                EventTypeName(kEventClassLogin, event.eventId, true));
}
