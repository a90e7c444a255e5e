// The server side of the RPC interface "IApplicationFilterLog": the interface
// realisation that the exported factory hands to the framework, with its
// description, method table, dispatch and the three method stubs.
#pragma once

#include <map>
#include <string>

#include "filter_log/filter_log.h"
#include "frame/framework/iface.h"
#include "frame/framework/rpc.h"
#include "frame/result_code.h"

namespace rpc {

// Reads `count` words from `value`'s field reader into `words`, the first word
// read into the last place (words read 1, 2, ..., n give the record n, ..., 1).
// False when the reader yields fewer words; a missing word is never read, and
// `words` may then be partly filled.
bool ReadParameterWords(fwbase::IValue* value, uint32_t* words, size_t count);

// Lifecycle: constructed on the first call of the export → init → any number
// of description, method_list and dispatch calls → fini → destroyed when the
// library is unloaded. init and fini run on the framework's thread; dispatch,
// method_list and description on its calling threads, and only read the
// method table and description, which init fills before the service starts
// and fini clears after it has stopped. No lock is taken. Before init and
// after fini, dispatch answers 0x040C0008 (there is no RPC facility to use)
// and method_list gives an empty list.
class CIfaceRealize_IApplicationFilterLog : public IIfaceRealize {
 public:
  // A method stub: (call object, reply place, context) -> result.
  using Handler = ResultCode (CIfaceRealize_IApplicationFilterLog::*)(
      fwbase::ICall* call, fwbase::IMessageBuffer** reply, void* context);
  struct MethodEntry {
    Handler handler = nullptr;
    MethodInfo info;  // name and description, as the framework sees them
  };

  // Builds the members only: the service with its receivers (on `queues`),
  // an empty method table and an empty description.
  explicit CIfaceRealize_IApplicationFilterLog(const ReceiverQueues& queues = ReceiverQueues());
  // Stops receivers that still run before any member goes.
  ~CIfaceRealize_IApplicationFilterLog() override;

  // Fills the description and method table, looks up "obj.fws.rpc" (its
  // failure is returned and the service is not started), then starts the
  // service and returns its code; when the start fails the RPC facility is
  // given back.
  ResultCode init(void* context) override;
  // Stops the service, gives back the RPC facility and clears the method
  // table; the description keeps its texts. Safe after a failed init, twice.
  void fini() override;
  const InterfaceDescription& description() const override { return description_; }
  // The method infos in ascending name order; 0x840C0000.
  ResultCode method_list(MethodList& out) override;
  // Request: byte 2 = E, then E bytes skipped, then the packed call to the
  // end of the buffer. 0x040C0008 no call object, 0x040C000A too short or not
  // unpacked, 0x040C0001 unknown method, else the stub's code.
  ResultCode dispatch(fwbase::IMessageBuffer* request, fwbase::IMessageBuffer** reply,
                      void* context) override;

  // The stubs. Each reads its parameter record(s) (6 or 11 words from a field
  // reader, stored in reverse order of reading), calls the service method and
  // packs its result into a reply buffer of exactly the reply's packed size
  // in *reply. 0x040C0005 no parameter; 0x040C000A a parameter that does not
  // hold the words; 0x040C0009 no reply object; 0x840C000C a reply of 65520
  // bytes or more (reported, *reply untouched); the allocator's code;
  // 0x040C000B a serialised size other than the packed size; 0x840C0000 sent.
  ResultCode cf_send_login_log(fwbase::ICall* call, fwbase::IMessageBuffer** reply, void* context);
  ResultCode cf_send_web_log(fwbase::ICall* call, fwbase::IMessageBuffer** reply, void* context);
  ResultCode cf_send_web_logs(fwbase::ICall* call, fwbase::IMessageBuffer** reply, void* context);

  IApplicationFilterLog& service() { return service_; }

 private:
  // Report sites of the too-long reply: one per stub, the line for a
  // successful service result and the line for a failed one.
  struct ReplySite {
    const char* function;
    int line_ok;
    int line_failed;
  };
  ResultCode SendReply(ResultCode result, void* context, fwbase::IMessageBuffer** reply,
                       const ReplySite& site);

  IApplicationFilterLog service_;
  std::map<std::string, MethodEntry> methods_;
  InterfaceDescription description_;
  fwbase::ScopedRef<fwbase::IRpcFacility> rpc_;
};

}  // namespace rpc
