// The module's central object: the framework objects that the event handlers
// use, the three receiver tasks, the IP location data with its lookup lock,
// and the loopback flag. The interface realisation holds it by value, starts
// it from its init and stops it from its fini.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/event_context.h"
#include "frame/framework/objects.h"
#include "frame/result_code.h"
#include "login_events/ip_location.h"
#include "platform/mutex.h"
#include "transport/queue_catalogue.h"
#include "transport/recv_collection_log.h"
#include "transport/recv_login_log.h"
#include "transport/recv_web_log.h"

namespace rpc {

class CIfaceRealize_IApplicationFilterLog;

// Parameter records of the RPC methods: 32-bit words that no part of the
// module interprets.
struct LoginLogRecord {
  uint32_t words[6] = {};
};
struct WebLogRecord {
  uint32_t words[11] = {};
};
using WebLogRecordList = std::vector<WebLogRecord>;

// Names of the three queues the receivers drain. The module uses the real
// names; tests give their own so that they do not meet other processes.
struct ReceiverQueues {
  std::string web = transport::kWebQueueName;
  std::string login = transport::kLoginQueueName;
  std::string collection = transport::kCollectionQueueName;
};

// Thread safety: init and fini run on the framework's thread. Everything the
// receiver threads read (IP tables, framework references, loopbackBlocking)
// is set before the receivers open and left alone until they have stopped.
// LookupIpLocation may run on any thread; it holds the IP lookup lock.
class IApplicationFilterLog : public IEventContext {
 public:
  explicit IApplicationFilterLog(const ReceiverQueues& queues = ReceiverQueues());
  // Stops receivers that still run; references still held are left alone
  // (their owners may be gone when the module is unloaded).
  ~IApplicationFilterLog() override;
  IApplicationFilterLog(const IApplicationFilterLog&) = delete;
  IApplicationFilterLog& operator=(const IApplicationFilterLog&) = delete;

  // Set by the realisation before init.
  void set_owner(CIfaceRealize_IApplicationFilterLog* owner) { owner_ = owner; }
  CIfaceRealize_IApplicationFilterLog* owner() const { return owner_; }

  // Loads the IP location files, looks up "obj.m.log.out",
  // "obj.m.show.warning.window" and "obj.m.global.config" (a failure is
  // reported at level 8 and skips the later lookups; a missing configuration
  // returns its code at once, with no receiver started), reads the package
  // number and opens the web, login and collection receivers. Returns the
  // configuration lookup's code on success, else the failing lookup's code.
  // `context` is not used. A second init first stops the running service.
  ResultCode init(void* context);
  // Stops the web, login and collection receivers (each returns when its
  // thread has ended), then gives back the event log output, the warning
  // window and the global configuration. Safe after a failed init and twice.
  void fini();
  // Stops the three receivers, keeping the references. Idempotent.
  void StopReceivers();

  // The RPC methods: they only acknowledge, with 0x98280000.
  ResultCode send_login_log(void* context, const LoginLogRecord& record);
  ResultCode send_web_log(void* context, const WebLogRecord& record);
  ResultCode send_web_logs(void* context, const WebLogRecordList& records);

  // IEventContext
  fwbase::ILogOut* LogOut() override { return log_out_.get(); }
  fwbase::IWarningWindow* WarningWindow() override { return warning_window_.get(); }
  fwbase::IGlobalConfig* GlobalConfig() override { return global_config_.get(); }
  std::string LookupIpLocation(const std::string& address) override;
  bool LoopbackBlocking() const override { return loopbackBlocking; }

  // The receivers, for tests (inspect their queues after fini).
  CRecvWebLog& web_receiver_for_testing() { return web_receiver_; }
  CRecvLoginLog& login_receiver() { return login_receiver_; }
  CRecvCollectionLog& collection_receiver() { return collection_receiver_; }

 private:
  // Hands collection records to the process-wide CCollectionAnalyzer.
  class CollectionAnalyzerProcessor : public ICollectionRecordProcessor {
   public:
    bool Init(const std::string& install_path, fwbase::ICloudCenter* cloud) override;
    void Process(const std::string& text) override;
  };

  void ReleaseReferences();

  CIfaceRealize_IApplicationFilterLog* owner_ = nullptr;
  // Serialises the location lookups; the tables they read are loaded by
  // init, before the receivers start, and only read after.
  platform::Mutex ip_lookup_lock_;
  fwbase::ScopedRef<fwbase::ILogOut> log_out_;
  fwbase::ScopedRef<fwbase::IGlobalConfig> global_config_;
  fwbase::ScopedRef<fwbase::IWarningWindow> warning_window_;
  CRecvWebLog web_receiver_;
  CRecvLoginLog login_receiver_;
  CRecvCollectionLog collection_receiver_;
  bool loopbackBlocking = false;
  ::IpLocationDb IpLocationDb;

  CollectionAnalyzerProcessor collection_processor_;
  bool started_ = false;  // init ran and fini has not
};

}  // namespace rpc
