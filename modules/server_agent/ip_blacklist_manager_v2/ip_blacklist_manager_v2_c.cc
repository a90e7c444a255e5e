/*
 * Packs an "add_ip_control" call, sends it through the framework's RPC facility and decodes the
 * answer. ObjectAddress and IpControlRequest supply the address and the JSON text that
 * AddIpControl takes; the reply buffer it fills then goes to HandleAddIpControlReply, the only
 * link between the two steps. AddIpControl's result tells whether the exchange worked, and the
 * manager's own verdict comes out only when the reply is unpacked.
 */
#include "modules/server_agent/ip_blacklist_manager_v2/ip_blacklist_manager_v2_c.h"

#include <json/json.h>

#include <cstring>

#include "frame/framework/objects.h"
#include "frame/json_writer.h"

namespace rpc {

namespace {

constexpr char kFunction[] = "rpc::IIpBlackListManagerV2::call_add_ip_control";
constexpr char kSource[] = "modules/server_agent/ip_blacklist_manager_v2/ip_blacklist_manager_v2_c";
// 请求包数据超长:%d(B)
constexpr char kTooLongFormat[] = "\xc7\xeb\xc7\xf3\xb0\xfc\xca\xfd\xbe\xdd\xb3\xac\xb3\xa4:%d(B)";
// Bytes 0-2 of a request buffer, and the extra header block (none).
constexpr size_t kHeaderLength = 4;
constexpr size_t kExtraHeaderLength = 0;

}  // namespace

std::string IIpBlackListManagerV2::ObjectAddress() {
  std::string address;
  // The pieces appended below add up to kAddressLength: 1 + 5 + 1 + 7 + 36 + 1 = 51 bytes.
  address.reserve(kAddressLength);
  address.push_back('\xff');
  address.append("rpc:/");
  address.push_back('\x01');
  address.append("/local:");
  address.append(kInterfaceId);
  address.push_back('/');
  return address;
}

std::string IIpBlackListManagerV2::IpControlRequest(const std::string& ip, uint32_t timeout) {
  Json::Value entry(Json::objectValue);
  entry["AddrBegin"] = ip;
  // Both ends of the range are the same address, so the entry covers just that one.
  entry["AddrEnd"] = ip;
  entry["Remark"] = "";
  entry["TimeOut"] = Json::UInt(timeout);
  Json::Value root(Json::objectValue);
  root["list"].append(entry);
  root["target"] = "kernel";
  root["type"] = Json::Int(0);
  return WriteFastJson(root);
}

ResultCode IIpBlackListManagerV2::AddIpControl(fwbase::IMessageBuffer** reply, void* context,
                                               const std::string& address, uint32_t call_flag,
                                               const std::string& request, uint32_t timeout_ms) {
  // Cleared before anything can fail, so that each early return below leaves the caller a null
  // reply.
  if (reply != nullptr) *reply = nullptr;
  fwbase::ScopedRef<fwbase::IRpcFacility> facility;
  ResultCode rc = fwbase::LookupObject(fwbase::kObjRpc, &facility);
  if (IsFailed(rc)) return rc;
  fwbase::ICallPackerFactory* factory = facility->packer_factory();
  fwbase::ITransport* transport = facility->transport();
  if (factory == nullptr || transport == nullptr) return fwbase::kFwUnreachable;

  fwbase::ScopedRef<fwbase::ICall> call(factory->create_call(kAddIpControl));
  if (!call) return kNoCallPacker;
  fwbase::ScopedRef<fwbase::IValue> text(
      factory->pack_value(fwbase::kTypeText, request.data(), request.size(), 0));
  if (!text) return kNotPacked;
  fwbase::IArgList* args = call->args();
  if (args == nullptr) return kNotPacked;
  // detach gives up this scope's reference to the list. The text has to be added before
  // packed_size is read, or the total would not count it.
  args->add(text.detach());

  // With a packed call of 200 bytes and the 51-byte address, total is 4 + 0 + 200 + 51 = 255.
  const size_t total = call->packed_size() + address.size() + kExtraHeaderLength + kHeaderLength;
  if (total > kMaxRequestLength) {
    ReportToRunLog(kRunLogError, this, kFunction, kSource, 244, kTooLongFormat,
                   static_cast<int>(total > 0x7fffffffu ? 0x7fffffffu : total));
    return kTooLong;
  }

  fwbase::ScopedRef<fwbase::IMessageBuffer> buffer;
  rc = fwbase::IFWBase::instance().memory().alloc_buffer(buffer.receive(), total);
  // An allocation that reports success but yields no buffer is turned into a failure code here.
  if (IsFailed(rc) || !buffer) return IsFailed(rc) ? rc : fwbase::kFwNoMemory;

  // Give the buffer its whole length first, so that every byte written below
  // lies inside it, whatever the buffer does with room beyond its length.
  buffer->set_length(total);
  uint8_t* bytes = buffer->data();
  if (bytes == nullptr || buffer->length() != total) return fwbase::kFwNoMemory;
  bytes[0] = 1;
  bytes[1] = 0;
  bytes[2] = static_cast<uint8_t>(kExtraHeaderLength);
  // Byte 3 is left as the allocator gave it.
  if (call->serialize(bytes + kHeaderLength + kExtraHeaderLength,
                      total - kHeaderLength - kExtraHeaderLength) == 0)
    return kNotSerialized;

  // Cuts the length back to the end of the packed call, so that append puts the address right
  // behind it and restores the length to total. In the 255-byte example the length drops to 204
  // and the address fills bytes 204 to 254.
  buffer->set_length(total - address.size());
  if (!buffer->append(address.data(), address.size())) return fwbase::kFwNoMemory;

  rc = transport->send(reply, buffer.get(), call_flag, timeout_ms, context, 0, 0);
  if (IsFailed(rc)) {
    // The reply belongs to a successful send only.
    if (reply != nullptr && *reply != nullptr) {
      (*reply)->release();
      *reply = nullptr;
    }
    return rc;
  }
  return kSent;
}

ResultCode IIpBlackListManagerV2::HandleAddIpControlReply(fwbase::IMessageBuffer* reply) {
  fwbase::ScopedRef<fwbase::IRpcFacility> facility;
  const ResultCode rc = fwbase::LookupObject(fwbase::kObjRpc, &facility);
  if (IsFailed(rc)) return rc;
  fwbase::ICallPackerFactory* factory = facility->packer_factory();
  if (factory == nullptr) return kNoUnpacker;

  fwbase::ScopedRef<fwbase::IReply> unpacker(factory->create_reply(reply, 0));
  if (!unpacker) return kNoUnpacker;
  const uint8_t* data = reply != nullptr ? reply->data() : nullptr;
  const size_t length = reply != nullptr ? reply->length() : 0;
  // A null or empty reply ends here as kNotUnpacked, without unpack being called.
  if (data == nullptr || length == 0 || unpacker->unpack(data, length) == 0) return kNotUnpacked;

  // Read only after unpack has succeeded, since the code comes out of the reply's bytes.
  const ResultCode remote = unpacker->result_code();
  if (IsFailed(remote)) return remote;
  // The manager's return value carries nothing this module uses.
  (void)unpacker->return_value();
  return remote;
}

}  // namespace rpc
