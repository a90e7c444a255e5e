// A condition variable that waits on a platform::Mutex, so that the code
// around a wait stays under clang's thread-safety analysis.
//
// Each wait requires the mutex held, releases it while asleep and holds it
// again when it returns; the analysis sees the mutex held throughout, as it
// is whenever the caller's code runs. There is no predicate form (a lambda
// is not analysed with the caller's locks): the caller loops,
//
//   while (!ready_) ready_changed_.Wait(&mutex_);
//
// and, for a bounded wait, loops on WaitUntil with one deadline. Waits may
// return spuriously. Notify from any thread, with or without the mutex.
#pragma once

#include <chrono>
#include <condition_variable>

#include "platform/mutex.h"

namespace platform {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mutex) REQUIRES(mutex) { cv_.wait(*mutex); }

  // False when `deadline` passed, true when woken (or spuriously) before.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex* mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    return cv_.wait_until(*mutex, deadline) == std::cv_status::no_timeout;
  }

  // False when `timeout` passed, true when woken (or spuriously) before.
  template <class Rep, class Period>
  bool WaitFor(Mutex* mutex, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mutex) {
    return cv_.wait_for(*mutex, timeout) == std::cv_status::no_timeout;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace platform
