// sshd's messages from the systemd journal (sd-journal): the entries whose
// SYSLOG_IDENTIFIER or _COMM is one of OpenSSH's server programs, each at
// its own real time. The state is the journal cursor of the last entry read.
//
// Thread safety: one object per thread (sd_journal is not thread-safe).
// Failure: Open reports why; a journal that cannot be read later on hands
// out nothing.
#pragma once

#include <string>

#include "feeds/login/login_source.h"

struct sd_journal;

namespace login_feed {

class JournalSource : public ILoginSource {
 public:
  JournalSource() = default;
  ~JournalSource() override;
  JournalSource(const JournalSource&) = delete;
  JournalSource& operator=(const JournalSource&) = delete;

  // The local system journal when `directory` is empty, else the journal
  // files in `directory`. Continues after `cursor` when it is given and
  // found; otherwise starts at the journal's head with `from_start`, at its
  // tail (new entries only) without. False with `*error` when the journal
  // cannot be opened.
  bool Open(const std::string& directory, const std::string& cursor, bool from_start,
            std::string* error);

  size_t Poll(SshdLogins* logins, std::vector<std::string>* records) override;
  std::string State() const override { return cursor_; }
  void Wait(std::chrono::milliseconds longest) override;

  static constexpr size_t kBatchEntries = 4096;

 private:
  bool ReadEntry(SshdLogins* logins, std::vector<std::string>* records);

  sd_journal* journal_ = nullptr;
  std::string cursor_;
  bool current_unread_ = false;  // positioned on an entry not yet handed out
};

}  // namespace login_feed
