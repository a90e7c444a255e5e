// Where sshd's messages come from: a log file followed by name, or the
// systemd journal. Each source hands out batches of entries to SshdLogins
// and tells the state to save once the batch's records are written, so that
// a restart continues after the last entry of the last saved batch.
//
// Thread safety: one object per thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "feeds/login/sshd_logins.h"

namespace login_feed {

class ILoginSource {
 public:
  virtual ~ILoginSource() = default;
  // Reads the next batch: every entry goes through `logins`, which appends
  // its records. Returns the number of entries read (0: nothing new).
  virtual size_t Poll(SshdLogins* logins, std::vector<std::string>* records) = 0;
  // The position after the last batch, as text for the state directory;
  // empty when there is none yet.
  virtual std::string State() const = 0;
  // Waits up to `longest` for new entries (or less: spurious returns are fine).
  virtual void Wait(std::chrono::milliseconds longest) = 0;
};

}  // namespace login_feed
