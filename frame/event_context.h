// What the event producers (web records, login records and their handlers)
// need from the module's central object. rpc::IApplicationFilterLog
// implements it; tests put in a fake.
#pragma once

#include <string>

#include "frame/framework/objects.h"

namespace rpc {

class IEventContext {
 public:
  virtual ~IEventContext() = default;
  // Framework objects looked up at module start; each may be null. Borrowed:
  // valid while the receivers run.
  virtual fwbase::ILogOut* LogOut() = 0;
  virtual fwbase::IWarningWindow* WarningWindow() = 0;
  virtual fwbase::IGlobalConfig* GlobalConfig() = 0;
  // Location text (GBK) of an address, empty when unknown. Thread-safe.
  virtual std::string LookupIpLocation(const std::string& address) = 0;
  // True when the package number allows blocking 127.0.0.1.
  virtual bool LoopbackBlocking() const = 0;
  // The object that reports run-log lines for these producers (for the
  // "this(0x...)" location); the central object itself.
  virtual const void* ReportingObject() const { return this; }
};

}  // namespace rpc
