// Client side of the agent's IP blacklist manager, reached through the
// framework's RPC facility ("obj.fws.rpc") under its interface id. The module
// uses one method, "add_ip_control", which asks the manager to block a range
// of addresses for a number of seconds.
//
// Thread safety: the client keeps no state; any thread may use its own
// instance. Every call looks the facility up afresh and holds its reference
// only while it uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/framework/rpc.h"
#include "frame/result_code.h"

namespace rpc {

class IIpBlackListManagerV2 {
 public:
  static constexpr char kInterfaceId[] = "284429b9-5af6-4def-b214-0f02e2656b03";
  static constexpr char kAddIpControl[] = "add_ip_control";
  // Length of the object address.
  static constexpr size_t kAddressLength = 51;
  // Longest request buffer the transport accepts (65520 is already too long).
  static constexpr size_t kMaxRequestLength = 65519;
  // What this client passes to call_add_ip_control.
  static constexpr uint32_t kCallFlag = 1;
  static constexpr uint32_t kTimeoutMs = 5000;

  // Result codes of call_add_ip_control and of the reply handling.
  static constexpr ResultCode kSent = 0x84100000u;           // sent; *reply is set
  static constexpr ResultCode kTooLong = 0x8410000Cu;        // not sent, no reply (success flag!)
  static constexpr ResultCode kNoCallPacker = 0x04100001u;   // factory gave no call object
  static constexpr ResultCode kNoUnpacker = 0x04100002u;     // factory gave no reply object
  static constexpr ResultCode kNotPacked = 0x04100004u;      // the text was not packed
  static constexpr ResultCode kNotSerialized = 0x04100006u;  // serialising wrote nothing
  static constexpr ResultCode kNotUnpacked = 0x0410000Bu;    // the reply did not unpack

  // The 51-byte object address of the manager:
  // 0xFF "rpc:/" 0x01 "/local:" <interface id> "/".
  static std::string ObjectAddress();

  // The request text for blocking the single address `ip` for `timeout`
  // seconds, in jsoncpp's FastWriter layout with the bytes of `ip` copied as
  // they are:
  // {"list":[{"AddrBegin":ip,"AddrEnd":ip,"Remark":"","TimeOut":timeout}],"target":"kernel","type":0}
  // followed by a line feed.
  static std::string IpControlRequest(const std::string& ip, uint32_t timeout);

  // Sends `request` as the one text parameter of "add_ip_control" to the
  // object at `address`. The request buffer is 1, 0, 0, one byte left as the
  // allocator gave it, the packed call, the address; at most
  // kMaxRequestLength bytes, else the call is reported to the run log and
  // kTooLong returned. Returns kSent with `*reply` holding the reply buffer
  // (the caller releases it); any other result leaves `*reply` null. Codes
  // of the registry lookup, the buffer allocation and the transport are
  // passed on unchanged. Blocks for at most about `timeout_ms` (the
  // transport's wait).
  ResultCode AddIpControl(fwbase::IMessageBuffer** reply, void* context, const std::string& address,
                          uint32_t call_flag, const std::string& request, uint32_t timeout_ms);

  // Unpacks the reply of a successful AddIpControl (which stays the
  // caller's). Returns the remote call's own result code when it unpacked
  // (success or failure as the manager answered), kNoUnpacker, kNotUnpacked,
  // or the registry lookup's code.
  ResultCode HandleAddIpControlReply(fwbase::IMessageBuffer* reply);
};

}  // namespace rpc
