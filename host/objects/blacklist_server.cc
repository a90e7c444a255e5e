#include "host/objects/blacklist_server.h"

#include <string>
#include <vector>

namespace host {

namespace {

// Header of a request buffer: three bytes, then byte 2 gives the length of an
// extra header block that precedes the packed call.
constexpr size_t kRequestHeader = 4;

}  // namespace

fwbase::ResultCode CBlacklistServer::handle(const uint8_t* request, size_t length,
                                            const uint8_t* address, size_t address_length,
                                            uint32_t call_flag, uint32_t timeout_ms,
                                            fwbase::IMessageBuffer* reply) {
  clock_->Touch();
  std::string method;
  Value text = Value::Null();
  if (request != nullptr && length >= kRequestHeader && length - kRequestHeader >= request[2]) {
    const size_t start = kRequestHeader + request[2];
    fwbase::ICall* call = factory_ != nullptr ? factory_->create_call("") : nullptr;
    if (call != nullptr) {
      if (call->unpack(request + start, length - start) != 0) {
        if (call->method_name() != nullptr) method = call->method_name();
        fwbase::IArgList* args = call->args();
        fwbase::IValue* first = args != nullptr ? args->get(0) : nullptr;
        if (first != nullptr && first->type_code() == fwbase::kTypeText) {
          const uint8_t* bytes = first->bytes();
          text = Value::Text(bytes != nullptr
                                 ? std::string(reinterpret_cast<const char*>(bytes), first->size())
                                 : std::string());
        }
      }
      call->release();
    }
  }
  std::string where;
  if (address != nullptr) where.assign(reinterpret_cast<const char*>(address), address_length);
  std::vector<Value> row = {Value::Text(where), Value::Text(method), text,
                            Value::Integer(call_flag), Value::Integer(timeout_ms)};
  fwbase::ResultCode outcome = fail_ ? kBlacklistFailure : kBlacklistSuccess;
  const bool enforcing = enforcer_ != nullptr && !fail_ && enforcer_->Enabled();
  if (enforcing && (method != "add_ip_control" || text.kind != Value::kText)) {
    row.insert(row.end(), {Value::Integer(0), Value::Text("not an add_ip_control request"),
                           Value::Null(), Value::Null()});
    recorder_->Record(Table::kIpControls, std::move(row));
    outcome = kBlacklistFailure;
  } else if (enforcing) {
    enforcement::Decision decision;
    const bool handled = enforcer_->Handle(
        text.text,
        [&](const enforcement::Decision& d) {
          row.push_back(Value::Integer(d.success ? 1 : 0));
          row.push_back(d.reason.empty() ? Value::Null() : Value::Text(d.reason));
          row.push_back(d.elements.empty() ? Value::Null() : Value::Text(d.elements));
          row.push_back(d.expires != 0 ? Value::Integer(d.expires) : Value::Null());
          int64_t seq = 0;
          recorder_->Record(Table::kIpControls, std::move(row), &seq);
          return seq;
        },
        &decision);
    if (handled) {
      outcome = decision.success ? kBlacklistSuccess : kBlacklistFailure;
    } else {  // turned off by a reload meanwhile: recorded only
      for (int i = 0; i < 4; ++i) row.push_back(Value::Null());
      recorder_->Record(Table::kIpControls, std::move(row));
    }
  } else {
    for (int i = 0; i < 4; ++i) row.push_back(Value::Null());
    recorder_->Record(Table::kIpControls, std::move(row));
  }

  if (reply == nullptr || factory_ == nullptr) return fwbase::kFwBadArgument;
  fwbase::IReply* answer = factory_->create_reply(nullptr, outcome);
  if (answer == nullptr) return fwbase::kFwNoMemory;
  // Give the buffer its final length first, then write inside it: bytes
  // written beyond the length would not survive a later set_length.
  const size_t size = answer->packed_size();
  const size_t start = reply->length();
  reply->set_length(start + size);
  uint8_t* bytes = reply->data();
  const size_t written = bytes != nullptr && reply->length() == start + size
                             ? answer->serialize(bytes + start, size)
                             : 0;
  answer->release();
  reply->set_length(start + written);
  return written != 0 ? fwbase::kFwOk : fwbase::kFwNoMemory;
}

}  // namespace host
