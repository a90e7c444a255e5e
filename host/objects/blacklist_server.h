// The host's IP blacklist manager: the server of interface
// "284429b9-5af6-4def-b214-0f02e2656b03" on the RPC transport. It records
// every request in ip_controls (the 51 address bytes, the method name
// unpacked from the call, the request text, call flag and time-out, and what
// was done) and answers with a packed reply carrying success or
// kBlacklistFailure.
//
// Without an enforcer (enforcement off), or when told to fail, every request
// is answered with success, or with kBlacklistFailure when told to fail, and
// nothing is done.
// With one, add_ip_control requests are handed to it and answered with
// success only when every entry was blocked; any other call is a failure.
//
// Thread safety: handle may run on any thread; it keeps no state of its own
// besides the recorder and the enforcer, which serialise.
#pragma once

#include <cstdint>

#include "frame/framework/rpc.h"
#include "host/enforcement/host_enforcement.h"
#include "host/objects/framework_objects.h"
#include "host/recorder/event_recorder.h"

namespace host {

constexpr char kBlacklistInterfaceId[] = "284429b9-5af6-4def-b214-0f02e2656b03";
// The manager's answers: success, and the failure code of --blacklist-fail.
constexpr fwbase::ResultCode kBlacklistSuccess = fwbase::kSucceeded;
constexpr fwbase::ResultCode kBlacklistFailure = 0x04290001u;

class CBlacklistServer final : public fwbase::IRpcServer {
 public:
  // `factory` unpacks calls and packs replies; it must outlive the server.
  // `enforcer` may be null (enforcement off); it must outlive the server.
  CBlacklistServer(fwbase::ICallPackerFactory* factory, CEventRecorder* recorder,
                   ActivityClock* clock, bool fail,
                   enforcement::CHostEnforcement* enforcer = nullptr)
      : factory_(factory), recorder_(recorder), clock_(clock), fail_(fail), enforcer_(enforcer) {}

  // Records the request (a call that does not unpack is recorded with an
  // empty method and NULL request) and fills `reply`. Returns kFwOk when a
  // reply was packed, kFwBadArgument / kFwNoMemory otherwise.
  fwbase::ResultCode handle(const uint8_t* request, size_t length, const uint8_t* address,
                            size_t address_length, uint32_t call_flag, uint32_t timeout_ms,
                            fwbase::IMessageBuffer* reply) override;

 private:
  fwbase::ICallPackerFactory* factory_;
  CEventRecorder* recorder_;
  ActivityClock* clock_;
  const bool fail_;
  enforcement::CHostEnforcement* const enforcer_;
};

}  // namespace host
