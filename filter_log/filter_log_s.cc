#include "filter_log/filter_log_s.h"

#include <cstring>

#include "collection/collection_analyzer.h"
#include "frame/config_values.h"
#include "login_events/ip_location.h"

namespace rpc {

namespace {

constexpr char kSource[] = "filter_log_s";
// 请求包数据超长:%d(B)
constexpr char kTooLong[] = "\xc7\xeb\xc7\xf3\xb0\xfc\xca\xfd\xbe\xdd\xb3\xac\xb3\xa4:%d(B)";
// A reply must stay below this many bytes (at most 0xFFEF).
constexpr size_t kReplyLimit = 65520;
// Bytes before the extra header block of a request; byte 2 gives its length.
constexpr size_t kRequestHeader = 4;

constexpr char kInterfaceName[] = "IApplicationFilterLog";
constexpr char kInterfaceId[] = "ae68049a-8fd8-4aed-af13-71ce76192910";
// 应用过滤插件日志接口
constexpr char kInterfaceDisplay[] =
    "\xd3\xa6\xd3\xc3\xb9\xfd\xc2\xcb\xb2\xe5\xbc\xfe\xc8\xd5\xd6\xbe\xbd\xd3\xbf\xda";
// 发送登录日志
constexpr char kLoginDescription[] = "\xb7\xa2\xcb\xcd\xb5\xc7\xc2\xbc\xc8\xd5\xd6\xbe";
// 发送WEB拦截日志
constexpr char kWebDescription[] =
    "\xb7\xa2\xcb\xcd"
    "WEB"
    "\xc0\xb9\xbd\xd8\xc8\xd5\xd6\xbe";

fwbase::IValue* FirstParameter(fwbase::ICall* call) {
  fwbase::IArgList* args = call != nullptr ? call->args() : nullptr;
  return args != nullptr ? args->get(0) : nullptr;
}

}  // namespace

bool ReadParameterWords(fwbase::IValue* value, uint32_t* words, size_t count) {
  if (value == nullptr) return false;
  fwbase::IFieldReader* reader = value->field_reader();
  if (reader == nullptr) return false;
  for (size_t i = 0; i < count; ++i) {
    const void* at = reader->next();
    if (at == nullptr) return false;
    std::memcpy(&words[count - 1 - i], at, sizeof(uint32_t));
  }
  return true;
}

CIfaceRealize_IApplicationFilterLog::CIfaceRealize_IApplicationFilterLog(
    const ReceiverQueues& queues)
    : service_(queues) {
  // The receivers use these function-local statics. Built here, before this
  // object is complete, they are destroyed after it when the module is
  // unloaded, so that the destructor can still stop the receivers.
  CCollectionAnalyzer::Instance();
  ProcessAreaIndexDb();
  CRunLogFile::Instance();
}

CIfaceRealize_IApplicationFilterLog::~CIfaceRealize_IApplicationFilterLog() {
  // Unloaded without fini: end the receiver threads before anything they use
  // goes. The framework references are not given back here: their owners may
  // be gone already.
  service_.StopReceivers();
}

ResultCode CIfaceRealize_IApplicationFilterLog::init(void* context) {
  description_.name = kInterfaceName;
  description_.id = kInterfaceId;
  description_.display = kInterfaceDisplay;
  description_.reserved.clear();

  const struct {
    const char* name;
    const char* description;
    Handler handler;
  } kMethods[] = {
      {"send_login_log", kLoginDescription,
       &CIfaceRealize_IApplicationFilterLog::cf_send_login_log},
      {"send_web_log", kWebDescription, &CIfaceRealize_IApplicationFilterLog::cf_send_web_log},
      {"send_web_logs", kWebDescription, &CIfaceRealize_IApplicationFilterLog::cf_send_web_logs},
  };
  for (const auto& m : kMethods) {
    MethodEntry& entry = methods_[m.name];
    entry.handler = m.handler;
    entry.info.name = m.name;
    entry.info.description = m.description;
  }

  // A second init gives back the reference of the first.
  ResultCode rc = fwbase::LookupObject(fwbase::kObjRpc, &rpc_);
  if (IsFailed(rc)) return rc;

  service_.set_owner(this);
  rc = service_.init(context);
  if (IsFailed(rc)) rpc_.reset();
  return rc;
}

void CIfaceRealize_IApplicationFilterLog::fini() {
  service_.fini();
  rpc_.reset();
  methods_.clear();
}

ResultCode CIfaceRealize_IApplicationFilterLog::method_list(MethodList& out) {
  out.clear();
  if (!out.reserve(methods_.size())) return fwbase::kFwNoMemory;
  for (const auto& entry : methods_) out.push_back(&entry.second.info);
  return kIfaceOk;
}

ResultCode CIfaceRealize_IApplicationFilterLog::dispatch(fwbase::IMessageBuffer* request,
                                                         fwbase::IMessageBuffer** reply,
                                                         void* context) {
  fwbase::ICallPackerFactory* factory = rpc_ ? rpc_->packer_factory() : nullptr;
  fwbase::ScopedRef<fwbase::ICall> call(factory != nullptr ? factory->create_call("") : nullptr);
  if (!call) return kIfaceNoCall;

  const uint8_t* bytes = request != nullptr ? request->data() : nullptr;
  const size_t length = request != nullptr ? request->length() : 0;
  // Byte 2 can only be read from a buffer of at least the 4 header bytes,
  // and the extra block must lie inside the buffer.
  if (bytes == nullptr || length < kRequestHeader || length - kRequestHeader < bytes[2]) {
    return kIfaceUnpackFailed;
  }
  const size_t start = kRequestHeader + bytes[2];
  if (call->unpack(bytes + start, length - start) == 0) return kIfaceUnpackFailed;

  const char* name = call->method_name();
  auto it = methods_.find(name != nullptr ? name : "");
  if (it == methods_.end() || it->second.handler == nullptr) return kIfaceNoMethod;
  try {
    return (this->*(it->second.handler))(call.get(), reply, context);
  } catch (...) {
    // No exception leaves the interface: memory ran out inside a stub.
    return fwbase::kFwNoMemory;
  }
}

ResultCode CIfaceRealize_IApplicationFilterLog::cf_send_login_log(fwbase::ICall* call,
                                                                  fwbase::IMessageBuffer** reply,
                                                                  void* context) {
  fwbase::IValue* parameter = FirstParameter(call);
  if (parameter == nullptr) return kIfaceNoParam;
  LoginLogRecord record;
  if (!ReadParameterWords(parameter, record.words, 6)) return kIfaceUnpackFailed;
  const ResultCode result = service_.send_login_log(context, record);
  static const ReplySite kSite = {"rpc::CIfaceRealize_IApplicationFilterLog::cf_send_login_log",
                                  195, 223};
  return SendReply(result, context, reply, kSite);
}

ResultCode CIfaceRealize_IApplicationFilterLog::cf_send_web_log(fwbase::ICall* call,
                                                                fwbase::IMessageBuffer** reply,
                                                                void* context) {
  fwbase::IValue* parameter = FirstParameter(call);
  if (parameter == nullptr) return kIfaceNoParam;
  WebLogRecord record;
  if (!ReadParameterWords(parameter, record.words, 11)) return kIfaceUnpackFailed;
  const ResultCode result = service_.send_web_log(context, record);
  static const ReplySite kSite = {"rpc::CIfaceRealize_IApplicationFilterLog::cf_send_web_log", 332,
                                  360};
  return SendReply(result, context, reply, kSite);
}

ResultCode CIfaceRealize_IApplicationFilterLog::cf_send_web_logs(fwbase::ICall* call,
                                                                 fwbase::IMessageBuffer** reply,
                                                                 void* context) {
  fwbase::IValue* parameter = FirstParameter(call);
  if (parameter == nullptr) return kIfaceNoParam;
  // The parameter is an array of records; anything else holds no records.
  if (parameter->type_code() != fwbase::kTypeArray) return kIfaceUnpackFailed;
  WebLogRecordList records;
  const size_t count = parameter->element_count();
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    WebLogRecord record;
    if (!ReadParameterWords(parameter->element(i), record.words, 11)) return kIfaceUnpackFailed;
    records.push_back(record);
  }
  const ResultCode result = service_.send_web_logs(context, records);
  static const ReplySite kSite = {"rpc::CIfaceRealize_IApplicationFilterLog::cf_send_web_logs", 476,
                                  504};
  return SendReply(result, context, reply, kSite);
}

ResultCode CIfaceRealize_IApplicationFilterLog::SendReply(ResultCode result, void* context,
                                                          fwbase::IMessageBuffer** reply,
                                                          const ReplySite& site) {
  fwbase::ICallPackerFactory* factory = rpc_ ? rpc_->packer_factory() : nullptr;
  fwbase::ScopedRef<fwbase::IReply> answer(
      factory != nullptr ? factory->create_reply(context, result) : nullptr);
  if (!answer) return kIfaceNoReply;
  // A successful result carries an empty return value.
  if (IsOk(result)) (void)answer->return_value();

  const size_t size = answer->packed_size();
  if (size >= kReplyLimit) {
    answer.reset();
    ReportToRunLog(kRunLogError, this, site.function, kSource,
                   IsOk(result) ? site.line_ok : site.line_failed, kTooLong,
                   static_cast<int>(size > 0x7FFFFFFFu ? 0x7FFFFFFFu : size));
    return kIfaceReplyTooLong;
  }
  if (reply == nullptr) return fwbase::kFwBadArgument;

  // The buffer goes to the caller only once it holds the whole reply.
  fwbase::ScopedRef<fwbase::IMessageBuffer> buffer;
  ResultCode rc = fwbase::IFWBase::instance().memory().alloc_buffer(buffer.receive(), size);
  if (IsFailed(rc) || !buffer) {
    *reply = nullptr;
    return IsFailed(rc) ? rc : fwbase::kFwNoMemory;
  }
  uint8_t* room = buffer->writable(size);
  const size_t written = room != nullptr ? answer->serialize(room, size) : 0;
  if (written != size) {
    *reply = nullptr;
    return kIfaceSerializeMismatch;
  }
  buffer->set_length(size);
  *reply = buffer.detach();
  return kIfaceOk;
}

}  // namespace rpc
