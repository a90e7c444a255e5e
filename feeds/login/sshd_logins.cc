/*
 * Takes sshd log lines one at a time, writes login and attack records and feeds failures to the
 * tracker so that one attempt counts once. AddLine and AddProgramMessage drop other programs'
 * lines and hand the rest to AddMessage, which parses the text, appends the login record, then
 * tests role, mode and address before it touches the count. Lines of one connection meet in a
 * fixed slot table through a key made from the process id, or else from address and port. Lines
 * must come in log order, since a slot remembers only what earlier lines set.
 */
#include "feeds/login/sshd_logins.h"

#include <cstring>

#include "feeds/login/login_records.h"

namespace login_feed {

namespace {

// Connections silent this long are over (sshd's LoginGraceTime is 120 s).
constexpr int64_t kConnectionLifetime = 600;
// A power of two; sshd lets 100 unauthenticated connections wait at most
// (MaxStartups), so a few thousand slots rarely share one, and stay in cache.
constexpr size_t kConnectionSlots = 1 << 12;

// An unknown name yields 0, which is also a real row, so the names passed in must exist in the
// table.
size_t ShapeNamed(const char* name) {
  for (size_t i = 0; i < ShapeCount(); ++i)
    if (std::strcmp(Shape(i).class_name, name) == 0) return i;
  return 0;
}

// Function statics: the table lives in another file, initialised in its own
// time.
size_t KexShape() {
  static const size_t index = ShapeNamed("kex-identification");
  return index;
}

size_t MaxTriesShape() {
  static const size_t index = ShapeNamed("max-auth-tries");
  return index;
}

// The order decides: a wrong password for an invalid user is kUnknownUser, since that test comes
// before the method. Methods not listed, such as keyboard-interactive/pam, end as kAuthFailed.
FailureReason ReasonOf(const SshdMessage& message) {
  if (message.shape == MaxTriesShape()) return FailureReason::kTooManyAttempts;
  if (message.invalid_user) return FailureReason::kUnknownUser;
  if (message.method == "password") return FailureReason::kWrongPassword;
  if (message.method == "publickey") return FailureReason::kKeyRejected;
  return FailureReason::kAuthFailed;
}

uint64_t Mix(uint64_t hash, const unsigned char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

uint64_t PeerHash(const PeerAddress& address) {
  return Mix(1469598103934665603ull ^ address.family, address.bytes, 16);
}

// Never 0 (0 is "no connection" to the tracker).
uint64_t ConnectionKey(uint32_t pid, uint64_t peer, bool has_port, uint16_t port) {
  // The top bit separates the two kinds of key: set for a process id (4711 gives
  // 0x8000000000001267), cleared below for a hash, so one can't equal the other.
  if (pid != 0) return (uint64_t{1} << 63) | pid;
  uint64_t key = peer;
  if (has_port) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8),
                                    static_cast<unsigned char>(port)};
    key = Mix(key, bytes, 2);
  }
  key &= ~(uint64_t{1} << 63);
  return key == 0 ? 1 : key;
}

LineOutcome Recorded(size_t shape, const char* why) {
  LineOutcome outcome;
  outcome.verdict = Verdict::kRecorded;
  outcome.shape = static_cast<int>(shape);
  outcome.why = why;
  return outcome;
}

}  // namespace

std::string SshdLogins::Describe(const Attack& attack) {
  std::string text = std::string(attack.rule) + " from " + std::string(attack.last.Text()) + ": " +
                     std::to_string(attack.failures) + " failures (";
  for (size_t i = 0; i < attack.classes.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::string(attack.classes[i].first < ShapeCount()
                            ? Shape(attack.classes[i].first).class_name
                            : "?") +
            " " + std::to_string(attack.classes[i].second);
  }
  text += ")";
  if (attack.known_good) text += " after a good login";
  return text;
}

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kCounted:
      return "counted";
    case Verdict::kRecorded:
      return "recorded";
    case Verdict::kIgnored:
      return "ignored";
    case Verdict::kUnknown:
      return "unknown";
  }
  return "unknown";
}

SshdLogins::SshdLogins(const LoginSettings& settings)
    : settings_(settings), tracker_(settings.tracker) {
  connections_.resize(kConnectionSlots);
}

LineOutcome SshdLogins::AddLine(std::string_view line, int64_t now,
                                std::vector<std::string>* records) {
  LogLine split = SplitLogLine(line, now, &clock_);
  // A line without a prefix comes from sshd's own log file.
  if (!split.program.empty() && !IsSshdProgram(split.program)) {
    // AddMessage counts the line itself, so only the early return counts it here.
    ++counters_.lines;
    ++counters_.other_programs;
    LineOutcome outcome;
    outcome.verdict = Verdict::kIgnored;
    return outcome;
  }
  return AddMessage(split.message, split.time, split.pid, records);
}

LineOutcome SshdLogins::AddProgramMessage(std::string_view program, std::string_view message,
                                          int64_t time, uint32_t pid,
                                          std::vector<std::string>* records) {
  if (!IsSshdProgram(program)) {
    ++counters_.lines;
    ++counters_.other_programs;
    LineOutcome outcome;
    outcome.verdict = Verdict::kIgnored;
    return outcome;
  }
  return AddMessage(message, time, pid, records);
}

SshdLogins::Connection* SshdLogins::Find(uint64_t key) {
  // Takes bits 40 to 51 of the product, which spread consecutive process ids over the slots. The
  // stored key must match, because different keys may share a slot.
  Connection& slot = connections_[(key * 0x9e3779b97f4a7c15ull >> 40) & (kConnectionSlots - 1)];
  return slot.key == key ? &slot : nullptr;
}

SshdLogins::Connection* SshdLogins::ConnectionOf(uint64_t key, uint64_t peer, int64_t time) {
  Connection& slot = connections_[(key * 0x9e3779b97f4a7c15ull >> 40) & (kConnectionSlots - 1)];
  // A slot starts afresh for another key, for another address under a reused process id, or more
  // than 600 seconds after its last line: last seen at 1000, it is kept at 1600 and reset at 1601.
  if (slot.key != key || slot.peer != peer || slot.time + kConnectionLifetime < time)
    slot = Connection{key, peer, time, 0, false, false};
  slot.time = time;
  return &slot;
}

LineOutcome SshdLogins::AddMessage(std::string_view text, int64_t time, uint32_t pid,
                                   std::vector<std::string>* records) {
  ++counters_.lines;
  SshdMessage message;
  if (!ParseSshdMessage(text, &message)) {
    ++counters_.unknown;
    return LineOutcome();
  }
  size_t shape = message.shape;
  const ShapeInfo* info = &Shape(shape);
  char display_text[66];
  std::string_view display;
  if (message.has_address) DisplayText(message.address, display_text, &display);
  if (info->role == LineRole::kLogin) {
    ++counters_.accepted;
    records->push_back(SuccessRecord(display, message.user, time));
    if (message.address.refusal == nullptr) tracker_.AddSuccess(message.address, time);
    return Recorded(shape, "");
  }
  // Written before the mode, address and repeat tests below, so a failure gets its login record
  // even when it does not count toward an attack.
  if (info->login_record) {
    ++counters_.failed;
    records->push_back(FailureRecord(display, message.user, time, ReasonOf(message)));
  }
  if (info->role == LineRole::kRecorded) return Recorded(shape, "never counted");
  if (info->role == LineRole::kScanMark) {
    // No address of its own: the connection's next end names it.
    if (pid == 0) return Recorded(shape, "no process id to tie it to its connection");
    // The address is not known yet: the connection's end fills it in.
    const uint64_t key = ConnectionKey(pid, 0, false, 0);
    // Looked up first because ConnectionOf with peer 0 would reset a live slot that already knows
    // its address, and lose its count.
    Connection* connection = Find(key);
    if (connection == nullptr || connection->time + kConnectionLifetime < time)
      connection = ConnectionOf(key, 0, time);
    connection->scanner = true;
    connection->time = time;
    return Recorded(shape, "counted with its connection's end");
  }
  const uint64_t peer = PeerHash(message.address);
  const uint64_t key = ConnectionKey(pid, peer, message.has_port, message.port);
  LineRole role = info->role;
  if (role == LineRole::kPeerEnd) {
    Connection* found = Find(key);
    if (found != nullptr && found->scanner) {
      // The end takes over the class kex-identification, which counts from ddos mode, where a bare
      // end needs aggressive mode. Storing the peer keeps ConnectionOf below from resetting the
      // slot as another address's.
      found->scanner = false;
      found->peer = peer;  // the mark did not know the address yet
      shape = KexShape();
      info = &Shape(shape);
    } else if (!message.preauth) {
      return Recorded(shape, "a connection's end after authentication");
    }
    role = LineRole::kTerminal;
  }
  // A class counts when its mode is not above the configured one. Returning here leaves `pending`
  // and `counted` alone, so an uncounted line cannot suppress a later one.
  if (info->mode > settings_.mode) {
    switch (info->mode) {
      case DetectionMode::kDdos:
        return Recorded(shape, "counted in ddos mode");
      default:
        return Recorded(shape, "counted in aggressive mode");
    }
  }
  if (message.address.refusal != nullptr) {
    ++counters_.not_blockable;
    return Recorded(shape, message.address.refusal);
  }
  Connection* connection = ConnectionOf(key, peer, time);
  switch (role) {
    case LineRole::kAttempt:
      // After "Invalid user admin" has counted, the next "Failed password" only clears the flag; a
      // second "Failed password" finds it clear and counts, giving two failures for two attempts.
      if (connection->pending) {
        connection->pending = false;
        return Recorded(shape, "the attempt its connection counted already");
      }
      if (pid == 0 && message.has_port) {
        // A precursor without a port (PAM's) in a log without process ids.
        Connection* portless = Find(ConnectionKey(0, peer, false, 0));
        // The PAM line's key comes from the address alone and this line's from address and port,
        // so the flag sits in another slot entry.
        if (portless != nullptr && portless->pending && portless->peer == peer) {
          portless->pending = false;
          return Recorded(shape, "the attempt its connection counted already");
        }
      }
      break;
    case LineRole::kPrecursor:
      if (connection->pending) return Recorded(shape, "the attempt its connection counted already");
      connection->pending = true;
      break;
    default:  // kTerminal
      if (connection->counted > 0) return Recorded(shape, "its connection counted already");
      break;
  }
  ++connection->counted;
  ++counters_.counted;
  LineOutcome outcome;
  outcome.verdict = Verdict::kCounted;
  outcome.shape = static_cast<int>(shape);
  FailureFacts facts;
  facts.has_user = message.has_user && !message.user.empty();
  facts.invalid_user = message.invalid_user && message.has_user;
  facts.user_hash = static_cast<uint32_t>(
      Mix(1469598103934665603ull, reinterpret_cast<const unsigned char*>(message.user.data()),
          message.user.size()));
  // Narrowed to 8 bits: a table index above 255 would wrap onto another class.
  facts.failure_class = static_cast<uint8_t>(shape);
  facts.connection = key;
  // True when this failure completes a burst; attack_ then describes it, and the attack record
  // follows the failure's own login record, when it has one.
  if (tracker_.AddFailure(message.address, time, facts, &attack_)) {
    ++counters_.attacks;
    outcome.attack = true;
    records->push_back(
        AttackRecord(attack_.last.Text(), time, settings_.monitor, attack_.without_user));
    if (listener_) listener_(attack_);
  }
  return outcome;
}

}  // namespace login_feed
