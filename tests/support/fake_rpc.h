// A recording RPC facility for the login tests: a call packer factory whose
// objects count themselves, and a transport that keeps every request buffer
// it is handed and answers with a reply buffer carrying a chosen result code.
// Each knob makes one step of the blacklist request fail.
//
// Packed layout of this fake (not the framework's): method name, a zero byte,
// then per argument: its type code (one byte), its size (four bytes, little
// endian) and its bytes. A reply is its result code, four bytes little endian.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "frame/framework/counted_object.h"
#include "frame/framework/rpc.h"

namespace login_test {

struct SentRequest {
  std::string bytes;  // the whole request buffer as handed to the transport
  uint32_t call_flag = 0;
  uint32_t timeout_ms = 0;
  void* context = nullptr;
  uint32_t a = 0, b = 0;
};

// What a fake call serialised: decoded back from a request buffer.
struct DecodedCall {
  bool ok = false;
  std::string method;
  std::vector<std::pair<uint32_t, std::string>> args;  // type code, bytes
};
DecodedCall DecodeFakeCall(const std::string& packed);

class FakeRpcFacility : public fwbase::CountedObject<fwbase::IRpcFacility>,
                        public fwbase::ICallPackerFactory,
                        public fwbase::ITransport {
 public:
  FakeRpcFacility();
  ~FakeRpcFacility() override;

  // Knobs: each makes one step fail.
  bool no_call = false;            // create_call gives null
  bool no_value = false;           // pack_value gives null
  bool serialize_nothing = false;  // serialize writes 0 bytes
  fwbase::ResultCode send_result = fwbase::kSucceeded;
  bool reply_on_failure = false;  // a failing send still hands out a reply
  bool no_reply_object = false;   // create_reply gives null
  bool unpack_fails = false;      // unpack answers 0
  fwbase::ResultCode remote_result = fwbase::kSucceeded;
  // Called inside send, before it answers (for ordering checks).
  std::function<void()> on_send;

  std::vector<SentRequest> requests() const;
  std::vector<std::string> created_calls() const;  // method names asked for
  // Call, reply, value and reply-buffer objects not yet released.
  int live_objects() const { return live_.load(); }

  // IRpcFacility
  fwbase::ICallPackerFactory* packer_factory() override { return this; }
  fwbase::ITransport* transport() override { return this; }
  // ICallPackerFactory
  fwbase::ICall* create_call(const char* method) override;
  fwbase::IReply* create_reply(void* context_or_reply_buffer, fwbase::ResultCode result) override;
  fwbase::IValue* pack_value(uint32_t type_code, const void* data, size_t size, int flags) override;
  // ITransport
  fwbase::ResultCode send(fwbase::IMessageBuffer** reply, fwbase::IMessageBuffer* request,
                          uint32_t call_flag, uint32_t timeout_ms, void* context, uint32_t a,
                          uint32_t b) override;
  void register_server(const std::string&, fwbase::IRpcServer*) override {}

  std::atomic<int> live_{0};

 private:
  mutable std::mutex mutex_;
  std::vector<SentRequest> requests_;
  std::vector<std::string> calls_;
};

// Registers a facility as "obj.fws.rpc" for the life of the object.
class ScopedRpcRegistration {
 public:
  explicit ScopedRpcRegistration(fwbase::IRpcFacility* facility);
  ~ScopedRpcRegistration();
  ScopedRpcRegistration(const ScopedRpcRegistration&) = delete;
  ScopedRpcRegistration& operator=(const ScopedRpcRegistration&) = delete;
};

}  // namespace login_test
