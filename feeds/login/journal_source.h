// sshd's messages from the systemd journal (sd-journal), each at its own
// real time. The state is the journal cursor of the last entry read.
//
// Whose entries: only fields journald adds itself (a leading underscore; no
// sender can set them) vouch for an entry. It is sshd's when its _COMM is
// an OpenSSH server program and either its _SYSTEMD_UNIT is one of the ssh
// units (`units`, shell patterns: "ssh.service", "sshd.service",
// "ssh@*.service", "sshd@*.service" by default) or its _UID is 0 (an sshd
// not started by systemd). SYSLOG_IDENTIFIER is chosen by the sender
// (`logger -t sshd`) and never suffices; it stands in for _COMM only when
// journald could not read _COMM (the process had ended), and then still
// needs the unit or uid 0. Refused entries are counted by reason.
//
// Thread safety: one object per thread (sd_journal is not thread-safe).
// Failure: Open reports why; a journal that cannot be read later on hands
// out nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

  static std::vector<std::string> DefaultUnits();
  // Before Open; empty: DefaultUnits().
  void SetUnits(std::vector<std::string> units) { units_ = std::move(units); }

  // Entries that claimed to be sshd's and were refused, by reason.
  struct Refused {
    uint64_t not_root = 0;     // an sshd program name, outside the ssh units, not uid 0
    uint64_t not_program = 0;  // SYSLOG_IDENTIFIER sshd, but another program (_COMM)
  };
  const Refused& refused() const { return refused_; }

  size_t Poll(SshdLogins* logins, std::vector<std::string>* records) override;
  std::string State() const override { return cursor_; }
  void Wait(std::chrono::milliseconds longest) override;

  static constexpr size_t kBatchEntries = 4096;

 private:
  bool ReadEntry(SshdLogins* logins, std::vector<std::string>* records);

  bool Trusted(std::string_view* program);

  sd_journal* journal_ = nullptr;
  std::vector<std::string> units_;
  Refused refused_;
  std::string cursor_;
  bool current_unread_ = false;  // positioned on an entry not yet handed out
};

}  // namespace login_feed
