// Fakes of the warning window, the event log output and the cloud centre
// that also append what they were asked to one shared sequence, so that a
// test can check the order of request, window, log entry and forwarding.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_framework.h"

namespace login_test {

class Sequence {
 public:
  void Add(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(step);
  }
  std::vector<std::string> Steps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

// Records "window".
class OrderedWindow : public testing_support::FakeWarningWindow {
 public:
  explicit OrderedWindow(Sequence* seq) : seq_(seq) {}
  void ShowWarning(std::string t, std::string title, std::string m) override {
    seq_->Add("window");
    FakeWarningWindow::ShowWarning(std::move(t), std::move(title), std::move(m));
  }

 private:
  Sequence* seq_;
};

// Records "log", or "log:<eventId>" when `with_id` is set.
class OrderedLogOut : public testing_support::FakeLogOut {
 public:
  explicit OrderedLogOut(Sequence* seq, bool with_id = false) : seq_(seq), with_id_(with_id) {}
  fwbase::ResultCode WriteLoginEvent(const LoginEvent& e) override {
    seq_->Add(with_id_ ? "log:" + std::to_string(e.eventId) : std::string("log"));
    return FakeLogOut::WriteLoginEvent(e);
  }

 private:
  Sequence* seq_;
  bool with_id_;
};

// Records "cloud".
class OrderedCloud : public testing_support::FakeCloudCenter {
 public:
  explicit OrderedCloud(Sequence* seq) : seq_(seq) {}
  bool SendEventText(const std::string& text) override {
    seq_->Add("cloud");
    return FakeCloudCenter::SendEventText(text);
  }

 private:
  Sequence* seq_;
};

}  // namespace login_test
