/*
 * Turns sshd's log entries into records and counts. AddLine and AddProgramMessage drop entries of
 * other programs and pass the rest to AddMessage, which parses the text and appends what it yields
 * to `records`. That vector is only appended to, so the caller must clear it between batches. The
 * tracker and the counters carry over from one call to the next.
 */
#include "feeds/login/sshd_logins.h"

#include "feeds/login/login_records.h"
#include "feeds/login/sshd_message.h"

namespace login_feed {

namespace {

// The order of the tests decides: a "password" failure for an invalid user gives kUnknownUser, not
// kWrongPassword, and kMaxAuthTries wins over both.
FailureReason ReasonOf(const SshdMessage& message) {
  if (message.kind == SshdMessageKind::kMaxAuthTries) return FailureReason::kTooManyAttempts;
  if (message.invalid_user) return FailureReason::kUnknownUser;
  if (message.method == "password") return FailureReason::kWrongPassword;
  if (message.method == "publickey") return FailureReason::kKeyRejected;
  return FailureReason::kAuthFailed;
}

}  // namespace

SshdLogins::SshdLogins(const LoginSettings& settings)
    : settings_(settings), tracker_(settings.tracker) {}

void SshdLogins::AddLine(std::string_view line, int64_t now, std::vector<std::string>* records) {
  LogLine split = SplitLogLine(line, now, &clock_);
  // A line without a prefix comes from sshd's own log file.
  if (!split.program.empty() && !IsSshdProgram(split.program)) {
    // AddMessage counts the lines it receives; this one never gets there, so it is counted here.
    ++counters_.lines;
    ++counters_.other_programs;
    return;
  }
  AddMessage(split.message, split.time, records);
}

void SshdLogins::AddProgramMessage(std::string_view program, std::string_view message, int64_t time,
                                   std::vector<std::string>* records) {
  // Unlike in AddLine, an empty `program` gets no special treatment and is put to IsSshdProgram
  // like any other.
  if (!IsSshdProgram(program)) {
    ++counters_.lines;
    ++counters_.other_programs;
    return;
  }
  AddMessage(message, time, records);
}

void SshdLogins::AddMessage(std::string_view text, int64_t time,
                            std::vector<std::string>* records) {
  ++counters_.lines;
  SshdMessage message;
  if (!ParseSshdMessage(text, &message)) {
    ++counters_.unknown;
    return;
  }
  switch (message.kind) {
    case SshdMessageKind::kAccepted:
      ++counters_.accepted;
      records->push_back(SuccessRecord(message.address, message.user, time));
      return;
    case SshdMessageKind::kMaxAuthTries:
      ++counters_.failed;
      records->push_back(FailureRecord(message.address, message.user, time, ReasonOf(message)));
      return;
    case SshdMessageKind::kFailed: {
      // Leaving before the counter and the tracker keeps these probes out of `failed` and out of
      // the burst count; they show up in `lines` alone.
      if (message.method == "none") return;
      ++counters_.failed;
      records->push_back(FailureRecord(message.address, message.user, time, ReasonOf(message)));
      Attack attack;
      // An empty user name counts as a failure without a user. `attack` is read only after a true
      // result.
      if (tracker_.AddFailure(message.address, time, !message.user.empty(), &attack)) {
        ++counters_.attacks;
        records->push_back(
            AttackRecord(message.address, time, settings_.monitor, attack.without_user));
      }
      return;
    }
    case SshdMessageKind::kInvalidUser:
    case SshdMessageKind::kConnectionClosed:
    case SshdMessageKind::kConnectionReset:
    case SshdMessageKind::kDisconnected:
      return;
  }
}

}  // namespace login_feed
