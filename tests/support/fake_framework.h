// Recording fakes of the framework objects, shared by the tests. Each fake
// records what it received under a mutex (the receivers call from several
// threads) and counts its references. FakeFramework registers them under
// their names and unregisters them when it goes out of scope.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "frame/event_context.h"
#include "frame/framework/counted_object.h"
#include "frame/framework/objects.h"

namespace testing_support {

class FakeLogOut : public fwbase::CountedObject<fwbase::ILogOut> {
 public:
  fwbase::ResultCode WriteLoginEvent(const LoginEvent& event) override;
  fwbase::ResultCode WriteWebEvent(const WebEvent& event) override;
  std::vector<LoginEvent> login_events() const;
  std::vector<WebEvent> web_events() const;
  fwbase::ResultCode answer = fwbase::kSucceeded;

 private:
  mutable std::mutex mutex_;
  std::vector<LoginEvent> login_;
  std::vector<WebEvent> web_;
};

struct Warning {
  std::string timeText, title, message;
};

class FakeWarningWindow : public fwbase::CountedObject<fwbase::IWarningWindow> {
 public:
  void ShowWarning(std::string timeText, std::string title, std::string message) override;
  std::vector<Warning> warnings() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Warning> warnings_;
};

class FakeGlobalConfig : public fwbase::CountedObject<fwbase::IGlobalConfig> {
 public:
  fwbase::ResultCode GetWarningMask(uint64_t* mask) override;
  fwbase::ResultCode GetBruteForceSettings(uint32_t* v1, uint32_t* v2, uint32_t* v3,
                                           uint32_t* blockTimeout) override;
  uint64_t mask = 0;
  uint32_t block_timeout = 3600;
  int queries() const;

 private:
  mutable std::mutex mutex_;
  int queries_ = 0;
};

struct UrlSample {
  std::string address, method, body;
};

class FakeCloudCenter : public fwbase::CountedObject<fwbase::ICloudCenter> {
 public:
  bool SendEventText(const std::string& text) override;
  bool SendUrlSample(const std::string& address, const std::string& method,
                     const std::string& body) override;
  std::vector<std::string> texts() const;
  std::vector<UrlSample> samples() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::vector<UrlSample> samples_;
};

// Records every run-log line; installs itself as the framework's writer.
struct RunLogLine {
  uint32_t level;
  std::string message;
  std::string location;
  bool has_location;
};

class RecordingRunLog : public fwbase::IRunLogWriter {
 public:
  RecordingRunLog();
  ~RecordingRunLog() override;
  void write(uint32_t level, const char* message, const char* location) override;
  std::vector<RunLogLine> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RunLogLine> lines_;
};

// An event context over the fakes, with a fixed table of locations.
class FakeEventContext : public rpc::IEventContext {
 public:
  FakeEventContext() = default;
  // The one wiring of a context to its objects (any of them may be null).
  FakeEventContext(fwbase::ILogOut* log_out, fwbase::IWarningWindow* warning,
                   fwbase::IGlobalConfig* config)
      : log_out(log_out), warning(warning), config(config) {}

  fwbase::ILogOut* LogOut() override { return log_out; }
  fwbase::IWarningWindow* WarningWindow() override { return warning; }
  fwbase::IGlobalConfig* GlobalConfig() override { return config; }
  std::string LookupIpLocation(const std::string& address) override;
  bool LoopbackBlocking() const override { return loopback_blocking; }

  fwbase::ILogOut* log_out = nullptr;
  fwbase::IWarningWindow* warning = nullptr;
  fwbase::IGlobalConfig* config = nullptr;
  bool loopback_blocking = false;
  std::vector<std::pair<std::string, std::string>> locations;  // address -> GBK text
};

// All fakes, registered under their names for the life of the object.
// Names listed in `without` are not registered.
class FakeFramework {
 public:
  explicit FakeFramework(const std::vector<std::string>& without = {});
  ~FakeFramework();
  FakeFramework(const FakeFramework&) = delete;
  FakeFramework& operator=(const FakeFramework&) = delete;

  // A context that uses the fakes directly.
  FakeEventContext context();

  FakeLogOut log_out;
  FakeWarningWindow warning;
  FakeGlobalConfig config;
  FakeCloudCenter cloud;

 private:
  std::vector<std::string> registered_;
};

}  // namespace testing_support
