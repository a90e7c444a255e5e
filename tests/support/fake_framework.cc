/*
 * Stores what the code under test sends and hands tests copies of it, so a test can look while
 * other threads are still calling. Replies come from public fields that the test sets, such as the
 * result code or the warning mask. The four framework fakes can be reached by two routes, by name
 * through the registry or by pointer through an event context, and both lead to the same objects.
 * The run-log recorder is separate and hooks itself in when constructed.
 */
#include "tests/support/fake_framework.h"

#include <algorithm>

namespace testing_support {

// The event is stored whatever the answer is, so a test that sets a failure code still sees what
// was sent. Set answer before other threads start calling, as outside code cannot take the private
// mutex.
fwbase::ResultCode FakeLogOut::WriteLoginEvent(const LoginEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  login_.push_back(event);
  return answer;
}
fwbase::ResultCode FakeLogOut::WriteWebEvent(const WebEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  web_.push_back(event);
  return answer;
}
std::vector<LoginEvent> FakeLogOut::login_events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is made before the lock is released, so a concurrent write cannot disturb it.
  return login_;
}
std::vector<WebEvent> FakeLogOut::web_events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return web_;
}

void FakeWarningWindow::ShowWarning(std::string timeText, std::string title, std::string message) {
  std::lock_guard<std::mutex> lock(mutex_);
  warnings_.push_back({std::move(timeText), std::move(title), std::move(message)});
}
std::vector<Warning> FakeWarningWindow::warnings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return warnings_;
}

fwbase::ResultCode FakeGlobalConfig::GetWarningMask(uint64_t* m) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++queries_;
  *m = mask;
  return fwbase::kSucceeded;
}
// The first three outputs are left untouched, so a caller sees whatever it put there. The call
// adds to the same counter as GetWarningMask.
fwbase::ResultCode FakeGlobalConfig::GetBruteForceSettings(uint32_t*, uint32_t*, uint32_t*,
                                                           uint32_t* blockTimeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++queries_;
  *blockTimeout = block_timeout;
  return fwbase::kSucceeded;
}
int FakeGlobalConfig::queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

bool FakeCloudCenter::SendEventText(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  texts_.push_back(text);
  return true;
}
bool FakeCloudCenter::SendUrlSample(const std::string& address, const std::string& method,
                                    const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.push_back({address, method, body});
  return true;
}
std::vector<std::string> FakeCloudCenter::texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_;
}
std::vector<UrlSample> FakeCloudCenter::samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

RecordingRunLog::RecordingRunLog() { fwbase::IFWBase::instance().set_run_log(this); }
// Leaves no writer installed and does not bring back an earlier one, so the lifetimes of two
// recorders must not overlap.
RecordingRunLog::~RecordingRunLog() { fwbase::IFWBase::instance().set_run_log(nullptr); }
void RecordingRunLog::write(uint32_t level, const char* message, const char* location) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null location is stored as empty text, and the last field tells it apart from a location
  // that really was empty.
  lines_.push_back({level, message ? message : "", location ? location : "", location != nullptr});
}
std::vector<RunLogLine> RecordingRunLog::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string FakeEventContext::LookupIpLocation(const std::string& address) {
  // The first match wins if an address is listed twice, and an unknown address gives empty text.
  // No lock is taken, so fill the table before threads use it.
  for (const auto& [addr, text] : locations)
    if (addr == address) return text;
  return std::string();
}

FakeFramework::FakeFramework(const std::vector<std::string>& without) {
  auto& registry = fwbase::IFWBase::instance().registry();
  // Remembers the names it registers, so the destructor leaves alone those that were skipped.
  auto offer = [&](const char* name, fwbase::IObject* object) {
    if (std::find(without.begin(), without.end(), name) != without.end()) return;
    registry.register_object(name, object);
    registered_.push_back(name);
  };
  offer(fwbase::kObjLogOut, &log_out);
  offer(fwbase::kObjWarningWindow, &warning);
  offer(fwbase::kObjGlobalConfig, &config);
  offer(fwbase::kObjCloudCenter, &cloud);
}

FakeFramework::~FakeFramework() {
  auto& registry = fwbase::IFWBase::instance().registry();
  // Runs before the fakes are destroyed, so the registry does not keep pointers to dead objects.
  for (const auto& name : registered_) registry.unregister_object(name.c_str());
}

// The context holds plain pointers into this object and must not outlive it. It gets its three
// fakes even if their names were left out of the registry.
FakeEventContext FakeFramework::context() { return FakeEventContext(&log_out, &warning, &config); }

}  // namespace testing_support
