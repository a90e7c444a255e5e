// The named framework objects that the module looks up in the registry, with
// the interface type that each name stands for. Every operation may be called
// from several receiver threads at once; the module takes no lock around them.
#pragma once

#include <cstdint>
#include <string>

#include "frame/framework/events.h"
#include "frame/framework/fwbase.h"

namespace fwbase {

constexpr const char kObjLogOut[] = "obj.m.log.out";                     // ILogOut
constexpr const char kObjWarningWindow[] = "obj.m.show.warning.window";  // IWarningWindow
constexpr const char kObjGlobalConfig[] = "obj.m.global.config";         // IGlobalConfig
constexpr const char kObjCloudCenter[] = "obj.m.cloud.center";           // ICloudCenter
constexpr const char kObjRpc[] = "obj.fws.rpc";                          // IRpcFacility (rpc.h)

class FWBASE_API ILogOut : public IObject {
 public:
  virtual ResultCode WriteLoginEvent(const LoginEvent& event) = 0;
  virtual ResultCode WriteWebEvent(const WebEvent& event) = 0;
};

class FWBASE_API IWarningWindow : public IObject {
 public:
  virtual void ShowWarning(std::string timeText, std::string title, std::string message) = 0;
};

class FWBASE_API IGlobalConfig : public IObject {
 public:
  // The caller sets *mask to 0 first; bits 0-15 web types, 20 logins, 21 brute force.
  virtual ResultCode GetWarningMask(uint64_t* mask) = 0;
  // The caller sets all four to 0 first; the fourth is the block time-out.
  virtual ResultCode GetBruteForceSettings(uint32_t* v1, uint32_t* v2, uint32_t* v3,
                                           uint32_t* blockTimeout) = 0;
};

class FWBASE_API ICloudCenter : public IObject {
 public:
  virtual bool SendEventText(const std::string& text) = 0;
  virtual bool SendUrlSample(const std::string& address, const std::string& method,
                             const std::string& body) = 0;
};

}  // namespace fwbase
