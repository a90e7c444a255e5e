// The agent host's framework objects: the event log output, the warning
// window, the global configuration, the cloud centre and the run-log writer.
// Each records every call it receives in the recorder, one row per call, and
// notes the time of the call on the activity clock (idle detection).
//
// Thread safety: every operation may run on any thread at once (the three
// receiver threads call them without a lock); the recorder serialises.
// Lifetime: the host owns the objects; they must outlive their registration.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "frame/framework/counted_object.h"
#include "frame/framework/objects.h"
#include "host/recorder/event_recorder.h"

namespace host {

// When something last reached a framework object. Any thread.
class ActivityClock {
 public:
  ActivityClock() { Touch(); }
  void Touch() { last_ms_.store(NowMs()); }
  // Milliseconds since the last Touch.
  int64_t QuietMs() const { return NowMs() - last_ms_.load(); }
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  std::atomic<int64_t> last_ms_{0};
};

// Told of each web event and each cloud event once it is recorded, with the
// row's seq and recorded_at (the host's decisions). Called on the thread that
// recorded it (a receiver's), from several at once; must not throw.
class IRecordedEvents {
 public:
  virtual ~IRecordedEvents() = default;
  virtual void WebEventRecorded(int64_t seq, int64_t recorded_ms, const WebEvent& event) = 0;
  virtual void CloudEventRecorded(int64_t seq, int64_t recorded_ms, const std::string& text) = 0;
};

class CRecordingLogOut final : public fwbase::CountedObject<fwbase::ILogOut> {
 public:
  CRecordingLogOut(CEventRecorder* recorder, ActivityClock* clock)
      : recorder_(recorder), clock_(clock) {}
  // Both answer kFwOk.
  fwbase::ResultCode WriteLoginEvent(const LoginEvent& event) override;
  fwbase::ResultCode WriteWebEvent(const WebEvent& event) override;

  // Set before the module starts (null: none); must outlive the calls.
  void SetObserver(IRecordedEvents* observer) { observer_ = observer; }

 private:
  CEventRecorder* recorder_;
  ActivityClock* clock_;
  std::atomic<IRecordedEvents*> observer_{nullptr};
};

class CRecordingWarningWindow final : public fwbase::CountedObject<fwbase::IWarningWindow> {
 public:
  CRecordingWarningWindow(CEventRecorder* recorder, ActivityClock* clock)
      : recorder_(recorder), clock_(clock) {}
  void ShowWarning(std::string timeText, std::string title, std::string message) override;

 private:
  CEventRecorder* recorder_;
  ActivityClock* clock_;
};

// Hands out the configured warning mask and block time-out; the first three
// brute-force values are 0 (the module does not read them).
class CRecordingGlobalConfig final : public fwbase::CountedObject<fwbase::IGlobalConfig> {
 public:
  CRecordingGlobalConfig(CEventRecorder* recorder, ActivityClock* clock, uint64_t warning_mask,
                         uint32_t block_timeout)
      : recorder_(recorder), clock_(clock), mask_(warning_mask), block_timeout_(block_timeout) {}
  // Both answer kFwOk; a null pointer is skipped.
  fwbase::ResultCode GetWarningMask(uint64_t* mask) override;
  fwbase::ResultCode GetBruteForceSettings(uint32_t* v1, uint32_t* v2, uint32_t* v3,
                                           uint32_t* blockTimeout) override;

  // New values for the next calls (a reload); any thread.
  void Set(uint64_t warning_mask, uint32_t block_timeout) {
    mask_ = warning_mask;
    block_timeout_ = block_timeout;
  }

 private:
  CEventRecorder* recorder_;
  ActivityClock* clock_;
  std::atomic<uint64_t> mask_;
  std::atomic<uint32_t> block_timeout_;
};

class CRecordingCloudCenter final : public fwbase::CountedObject<fwbase::ICloudCenter> {
 public:
  CRecordingCloudCenter(CEventRecorder* recorder, ActivityClock* clock)
      : recorder_(recorder), clock_(clock) {}
  // Both answer true when the row was recorded.
  bool SendEventText(const std::string& text) override;
  bool SendUrlSample(const std::string& address, const std::string& method,
                     const std::string& body) override;

  // Set before the module starts (null: none); must outlive the calls.
  void SetObserver(IRecordedEvents* observer) { observer_ = observer; }

 private:
  CEventRecorder* recorder_;
  ActivityClock* clock_;
  std::atomic<IRecordedEvents*> observer_{nullptr};
};

// Installed with IFWBase::set_run_log for the life of the host's run.
class CRecordingRunLog final : public fwbase::IRunLogWriter {
 public:
  CRecordingRunLog(CEventRecorder* recorder, ActivityClock* clock)
      : recorder_(recorder), clock_(clock) {}
  // A null message is recorded as an empty text, a null location as NULL.
  void write(uint32_t level, const char* message, const char* location) override;

 private:
  CEventRecorder* recorder_;
  ActivityClock* clock_;
};

}  // namespace host
