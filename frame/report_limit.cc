/*
 * Spaces out log lines by steady time, counting refusals under one mutex.
 */
#include "frame/report_limit.h"

bool CReportLimit::Allow(unsigned* suppressed) {
  platform::MutexLock guard(&mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Refusals leave last_ unmoved, so a constant fault still gets lines.
  if (written_ && now - last_ < interval_) {
    ++suppressed_;
    return false;
  }
  written_ = true;
  last_ = now;
  *suppressed = suppressed_;
  suppressed_ = 0;
  return true;
}
