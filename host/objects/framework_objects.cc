#include "host/objects/framework_objects.h"

#include <utility>
#include <vector>

namespace host {

namespace {

Value T(const std::string& text) { return Value::Text(text); }
Value I(int64_t value) { return Value::Integer(value); }

// The row of the values given, each moved in. A braced list would copy every
// value once more (the elements of an initializer_list are const): for a web
// record that was twenty more string copies, and the cloud event's text
// twice, on the receiver's thread.
template <typename... Values>
std::vector<Value> Row(Values&&... values) {
  std::vector<Value> row;
  row.reserve(sizeof...(values));
  (row.push_back(std::forward<Values>(values)), ...);
  return row;
}

}  // namespace

fwbase::ResultCode CRecordingLogOut::WriteLoginEvent(const LoginEvent& e) {
  clock_->Touch();
  recorder_->Record(Table::kLoginEvents,
                    Row(T(e.reservedText), T(e.timeText), I(e.reservedValue), T(e.loginUser),
                        T(e.ip), I(e.eventId), I(e.reservedValue2), T(e.resultText), T(e.message)));
  return fwbase::kFwOk;
}

fwbase::ResultCode CRecordingLogOut::WriteWebEvent(const WebEvent& e) {
  clock_->Touch();
  int64_t seq = 0, recorded_ms = 0;
  const bool recorded = recorder_->Record(
      Table::kWebEvents,
      Row(T(e.reservedText), T(e.timeText), I(e.reservedValue), I(e.type), I(e.result), T(e.ip),
          T(e.proxy_ip), T(e.x_forwarded), T(e.userAgent), T(e.host), T(e.url), T(e.queryString),
          T(e.referer), T(e.method), T(e.cookie), T(e.regexMatch), T(e.ruleDesc),
          T(e.webPagePhysicalPath), T(e.reserve1), I(e.localTimestamp), T(e.message)),
      &seq, &recorded_ms);
  IRecordedEvents* observer = observer_.load();
  if (recorded && observer != nullptr) observer->WebEventRecorded(seq, recorded_ms, e);
  return fwbase::kFwOk;
}

void CRecordingWarningWindow::ShowWarning(std::string timeText, std::string title,
                                          std::string message) {
  clock_->Touch();
  recorder_->Record(Table::kWarnings,
                    Row(Value::Text(std::move(timeText)), Value::Text(std::move(title)),
                        Value::Text(std::move(message))));
}

fwbase::ResultCode CRecordingGlobalConfig::GetWarningMask(uint64_t* mask) {
  clock_->Touch();
  recorder_->Record(Table::kConfigQueries, Row(T("GetWarningMask")));
  if (mask != nullptr) *mask = mask_;
  return fwbase::kFwOk;
}

fwbase::ResultCode CRecordingGlobalConfig::GetBruteForceSettings(uint32_t* v1, uint32_t* v2,
                                                                 uint32_t* v3,
                                                                 uint32_t* blockTimeout) {
  clock_->Touch();
  recorder_->Record(Table::kConfigQueries, Row(T("GetBruteForceSettings")));
  for (uint32_t* unused : {v1, v2, v3})
    if (unused != nullptr) *unused = 0;
  if (blockTimeout != nullptr) *blockTimeout = block_timeout_;
  return fwbase::kFwOk;
}

bool CRecordingCloudCenter::SendEventText(const std::string& text) {
  clock_->Touch();
  int64_t seq = 0, recorded_ms = 0;
  const bool recorded = recorder_->Record(Table::kCloudEvents, Row(T(text)), &seq, &recorded_ms);
  IRecordedEvents* observer = observer_.load();
  if (recorded && observer != nullptr) observer->CloudEventRecorded(seq, recorded_ms, text);
  return recorded;
}

bool CRecordingCloudCenter::SendUrlSample(const std::string& address, const std::string& method,
                                          const std::string& body) {
  clock_->Touch();
  return recorder_->Record(Table::kUrlSamples, Row(T(address), T(method), T(body)));
}

void CRecordingRunLog::write(uint32_t level, const char* message, const char* location) {
  clock_->Touch();
  recorder_->Record(Table::kRunLog, Row(I(level), T(message != nullptr ? message : ""),
                                        location != nullptr ? T(location) : Value::Null()));
}

}  // namespace host
