// The login feed's own glue to sd-journal.
#include "feeds/login/journal_source.h"

#include <systemd/sd-journal.h>

#include <fnmatch.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace login_feed {

namespace {

constexpr const char* kPrograms[] = {"sshd", "sshd-session", "sshd-auth"};

// The value of `field` in the current entry; false when it has none.
bool Field(sd_journal* journal, const char* field, std::string_view* value) {
  const void* data = nullptr;
  size_t length = 0;
  if (sd_journal_get_data(journal, field, &data, &length) < 0) return false;
  const size_t name = std::strlen(field) + 1;  // "FIELD="
  if (length < name) return false;
  *value = std::string_view(static_cast<const char*>(data) + name, length - name);
  return true;
}

// Candidates: entries whose program claims to be sshd's, or that its units
// logged; Trusted() then decides on journald's own fields.
bool AddMatches(sd_journal* journal) {
  for (const char* field : {"SYSLOG_IDENTIFIER=", "_COMM="}) {
    for (const char* program : kPrograms) {
      std::string match = std::string(field) + program;
      if (sd_journal_add_match(journal, match.data(), match.size()) < 0) return false;
    }
    if (sd_journal_add_disjunction(journal) < 0) return false;
  }
  return true;
}

bool IsProgram(std::string_view name) {
  for (const char* program : kPrograms)
    if (name == program) return true;
  return false;
}

}  // namespace

constexpr size_t JournalSource::kBatchEntries;

JournalSource::~JournalSource() {
  if (journal_ != nullptr) sd_journal_close(journal_);
}

bool JournalSource::Open(const std::string& directory, const std::string& cursor, bool from_start,
                         std::string* error) {
  if (units_.empty()) units_ = DefaultUnits();
  int rc = directory.empty() ? sd_journal_open(&journal_, SD_JOURNAL_LOCAL_ONLY)
                             : sd_journal_open_directory(&journal_, directory.c_str(), 0);
  if (rc < 0) {
    journal_ = nullptr;
    *error = "cannot open the journal" + (directory.empty() ? "" : " in " + directory) + ": " +
             std::strerror(-rc);
    return false;
  }
  if (!AddMatches(journal_)) {
    *error = "cannot select sshd's entries of the journal";
    return false;
  }
  cursor_.clear();
  if (!cursor.empty() && sd_journal_seek_cursor(journal_, cursor.c_str()) >= 0 &&
      sd_journal_next(journal_) > 0) {
    cursor_ = cursor;
    // The saved entry itself was handed out before; a different one means
    // the saved entry is gone (rotated away) and this is the next one.
    current_unread_ = sd_journal_test_cursor(journal_, cursor.c_str()) <= 0;
    return true;
  }
  if (from_start || !cursor.empty()) {
    // A cursor that is no longer found: everything still there is after it.
    sd_journal_seek_head(journal_);
  } else {
    sd_journal_seek_tail(journal_);
    // Onto the last entry, so that the next step is the first new one.
    sd_journal_previous(journal_);
  }
  current_unread_ = false;
  return true;
}

std::vector<std::string> JournalSource::DefaultUnits() {
  return {"ssh.service", "sshd.service", "ssh@*.service", "sshd@*.service"};
}

bool JournalSource::Trusted(std::string_view* program) {
  std::string_view comm, unit, uid;
  if (!Field(journal_, "_COMM", &comm)) {
    // journald reads _COMM from /proc when the entry comes in: a process
    // that has ended by then (sshd's per-connection process, often) has
    // none. Its own name then, which only the uid or the unit below vouch
    // for.
    if (!Field(journal_, "SYSLOG_IDENTIFIER", &comm)) comm = std::string_view();
  }
  if (!IsProgram(comm)) {
    ++refused_.not_program;
    return false;
  }
  *program = comm;
  if (Field(journal_, "_UID", &uid) && uid == "0") return true;
  if (Field(journal_, "_SYSTEMD_UNIT", &unit) && unit.size() < 256) {
    const std::string name(unit);
    for (const std::string& pattern : units_)
      if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  }
  ++refused_.not_root;
  return false;
}

bool JournalSource::ReadEntry(SshdLogins* logins, std::vector<std::string>* records) {
  std::string_view message, program, pid_text;
  if (Trusted(&program)) {
    uint64_t usec = 0;
    if (!Field(journal_, "MESSAGE", &message)) message = std::string_view();
    if (sd_journal_get_realtime_usec(journal_, &usec) < 0) usec = 0;
    uint32_t pid = 0;
    if (Field(journal_, "_PID", &pid_text) && !pid_text.empty() && pid_text.size() <= 9) {
      for (char c : pid_text) pid = pid * 10 + static_cast<uint32_t>(c - '0');
      for (char c : pid_text)
        if (c < '0' || c > '9') pid = 0;
    }
    logins->AddProgramMessage(program, message, static_cast<int64_t>(usec / 1000000), pid, records);
  }
  char* cursor = nullptr;
  if (sd_journal_get_cursor(journal_, &cursor) >= 0 && cursor != nullptr) {
    cursor_ = cursor;
    std::free(cursor);
  }
  return true;
}

size_t JournalSource::Poll(SshdLogins* logins, std::vector<std::string>* records) {
  if (journal_ == nullptr) return 0;
  size_t entries = 0;
  if (current_unread_) {
    current_unread_ = false;
    ReadEntry(logins, records);
    ++entries;
  }
  while (entries < kBatchEntries && sd_journal_next(journal_) > 0) {
    ReadEntry(logins, records);
    ++entries;
  }
  return entries;
}

void JournalSource::Wait(std::chrono::milliseconds longest) {
  if (journal_ == nullptr) return;
  sd_journal_wait(journal_, static_cast<uint64_t>(longest.count()) * 1000);
}

}  // namespace login_feed
