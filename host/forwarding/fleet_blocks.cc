/*
 * Shares blocks between the hosts of a fleet over a JetStream stream, from one worker thread. Each
 * pass of its loop makes sure of the connection, publishes local changes not yet published, then
 * fetches messages of the other hosts and applies or refuses them. The mutex guards the stop flag
 * and the statistics, which other threads touch; the NATS handles and the rate history belong to
 * the worker and are used without it. Starting validates the settings and opens the enforcement
 * before the thread exists, and stopping joins the thread before the enforcement is released.
 */
#include "host/forwarding/fleet_blocks.h"

#include <algorithm>
#include <chrono>

#include "host/format/terminal_text.h"
#include "host/forwarding/nats_link.h"
#include "service/log.h"

namespace host {
namespace forwarding {

namespace {

using service::Log;
using service::LogLevel;

constexpr int64_t kFirstBackoffMs = 250;
constexpr int64_t kBackoffMaxMs = 2000;
constexpr int kFetchBatch = 64;

// Wall clock, because it is compared with the Unix times that other hosts put in their messages.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One durable consumer per host: each host keeps its own position in the stream instead of sharing
// the messages out with the others.
std::string DurableOf(const std::string& host_id) { return "fleet-blocks-" + host_id; }

// One line a minute per kind at most: a hostile origin must not flood the
// journal.
service::RateLimitedLog& Reports() {
  static service::RateLimitedLog log(std::chrono::minutes(1));
  return log;
}

}  // namespace

const char* FleetIgnoredName(FleetIgnored reason) {
  // Indexed by the enum's value, so the names must stay in the order of the enumerators.
  static const char* const kNames[kFleetIgnoredKinds] = {
      "untrusted", "forged", "too_wide", "rate", "allowlisted", "refused", "expired", "malformed"};
  return kNames[static_cast<int>(reason)];
}

// A std::thread destroyed while still joinable ends the process, hence the stop here.
CFleetBlocks::~CFleetBlocks() { Stop(); }

bool CFleetBlocks::Start(const FleetBlockSettings& settings,
                         enforcement::CHostEnforcement* enforcement, std::string* error) {
  const std::string problem = SettingsProblem(settings.connection);
  if (!problem.empty()) {
    *error = "fleet blocks: " + problem;
    return false;
  }
  if (enforcement == nullptr || !enforcement->Enabled()) {
    *error = "fleet blocks need enforcement (--enforce nftables)";
    return false;
  }
  for (const std::string& id : settings.trust) {
    if (!HostIdProblem(id).empty()) {
      *error = "fleet_trust: " + HostIdProblem(id);
      return false;
    }
  }
  // Written before the thread starts, which is why the worker may read the settings without the
  // lock. A running instance must be stopped before it is started again: assigning to a joinable
  // std::thread ends the process.
  settings_ = settings;
  trust_ = std::set<std::string>(settings.trust.begin(), settings.trust.end());
  enforcement_ = std::make_unique<CFleetEnforcement>(enforcement, settings.db);
  if (!enforcement_->Open(error)) {
    enforcement_.reset();
    return false;
  }
  {
    platform::MutexLock lock(&mutex_);
    // Stop leaves the flag set; clearing it allows a new start afterwards.
    stopping_ = false;
  }
  thread_ = std::thread(&CFleetBlocks::Run, this);
  return true;
}

void CFleetBlocks::Stop() {
  {
    platform::MutexLock lock(&mutex_);
    // Makes a second call, or one without a successful start, do nothing.
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake_.NotifyAll();
  }
  // Joined outside the lock, since the worker takes the same mutex and could not finish otherwise.
  // The worker uses enforcement_ until it ends, so that goes last. A fetch in progress is not
  // interrupted by the wake-up and may delay this by up to poll_ms.
  thread_.join();
  enforcement_.reset();
}

FleetBlockStats CFleetBlocks::Stats() const {
  platform::MutexLock lock(&mutex_);
  return stats_;
}

void CFleetBlocks::Count(FleetIgnored reason) {
  platform::MutexLock lock(&mutex_);
  ++stats_.ignored[static_cast<int>(reason)];
}

void CFleetBlocks::Pause(int64_t ms) {
  platform::MutexLock lock(&mutex_);
  // The deadline is fixed once and on the steady clock, so neither a spurious wake-up nor a change
  // of the system time lengthens the pause. Stop cuts it short.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_) {
    if (!wake_.WaitUntil(&mutex_, deadline)) break;
  }
}

// Can be called again after a failure: it keeps the steps that worked and goes on from the first
// one missing. A live subscription means there is nothing to do.
bool CFleetBlocks::Connect() {
  if (sub_ != nullptr) return true;
  std::string error;
  if (nc_ == nullptr &&
      !forwarding::Connect(settings_.connection,
                           "agent-host fleet blocks " + settings_.connection.host_id, &nc_,
                           &error)) {
    Reports().Log(LogLevel::kWarning, "connect", "fleet blocks: %s; trying again", error.c_str());
    return false;
  }
  if (js_ == nullptr && (!OpenJetStream(nc_, 5000, nullptr, nullptr, &js_, &error) ||
                         !EnsureStream(js_, settings_.connection, &error))) {
    // Dropped although the context itself may be good, so that the next attempt goes through the
    // stream check again instead of passing over it.
    jsCtx_Destroy(js_);
    js_ = nullptr;
    Reports().Log(LogLevel::kWarning, "stream", "fleet blocks: %s; trying again", error.c_str());
    return false;
  }
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = kStreamName;
  options.Config.AckPolicy = js_AckExplicit;
  // Applies when the consumer is first created: a host new to the fleet reads everything the
  // stream still holds. Later starts go on from the consumer's stored position.
  options.Config.DeliverPolicy = js_DeliverAll;
  // A message handled but not acknowledged (a crash) comes back soon.
  options.Config.AckWait = 30LL * 1000 * 1000 * 1000;
  const std::string durable = DurableOf(settings_.connection.host_id);
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s = js_PullSubscribe(&sub_, js_, AllFleetBlocksSubject().c_str(),
                                        durable.c_str(), nullptr, &options, &code);
  if (s != NATS_OK) {
    sub_ = nullptr;
    Reports().Log(LogLevel::kWarning, "consumer", "fleet blocks: cannot read through %s: %s",
                  durable.c_str(), StatusText(s).c_str());
    return false;
  }
  platform::MutexLock lock(&mutex_);
  stats_.connected = natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
  return true;
}

void CFleetBlocks::Disconnect() {
  // Destroyed, not unsubscribed: the durable consumer keeps the position.
  natsSubscription_Destroy(sub_);
  // Child objects go before the connection they use. Cleared pointers make Connect build them
  // anew, and make a second call harmless, as the library's destroy functions accept null.
  sub_ = nullptr;
  jsCtx_Destroy(js_);
  js_ = nullptr;
  natsConnection_Destroy(nc_);
  nc_ = nullptr;
  platform::MutexLock lock(&mutex_);
  stats_.connected = false;
}

bool CFleetBlocks::PublishLocal() {
  std::vector<LocalBlockChange> changes;
  std::string error;
  const int64_t now = NowMs() / 1000;
  if (!enforcement_->Unpublished(now, &changes, &error)) {
    Reports().Log(LogLevel::kError, "read", "fleet blocks: cannot read the blocks table: %s",
                  error.c_str());
    return true;  // the connection is fine; read again next time
  }
  for (const LocalBlockChange& change : changes) {
    FleetBlockMessage m;
    m.unblock = change.unblock;
    m.range = change.range;
    // An unblock has no end, so its field is always 0.
    m.until = change.unblock ? 0 : change.until;
    m.reason = change.reason;
    m.origin_host = settings_.connection.host_id;
    m.origin_event =
        std::string(change.unblock ? "unblock " : "block ") + std::to_string(change.block_id);
    m.sent = now;
    const std::string body = FleetBlockBody(m);
    const std::string subject = FleetBlocksSubject(m.origin_host);
    natsMsg* msg = nullptr;
    natsStatus s =
        natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", FleetBlockMessageId(m).c_str());
    jsPubAck* ack = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    // Waits for the stream's acknowledgement. Only after it is the change marked; a crash in
    // between publishes it again under the same Nats-Msg-Id, which lets the stream drop the repeat
    // within its duplicate window.
    if (s == NATS_OK) s = js_PublishMsg(&ack, js_, msg, nullptr, &code);
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(msg);
    if (s != NATS_OK) {
      Reports().Log(LogLevel::kWarning, "publish", "fleet blocks: cannot publish %s: %s",
                    m.range.ToText().c_str(), StatusText(s).c_str());
      // This change and those after it stay unmarked, so a later pass finds them again.
      return false;
    }
    if (!enforcement_->MarkPublished(change, &error))
      Reports().Log(LogLevel::kError, "mark", "fleet blocks: %s (it may be published again)",
                    error.c_str());
    platform::MutexLock lock(&mutex_);
    ++stats_.published;
  }
  return true;
}

// A sliding window of one minute per origin, timed by when this host handles a message and not by
// its "sent". With a limit of 2 and messages at 0 s and 10 s, one at 30 s is refused and one at 60
// s is accepted, as the first has just left the window.
bool CFleetBlocks::WithinRate(const std::string& origin, int64_t now_ms) {
  std::vector<int64_t>& times = recent_[origin];
  times.erase(
      std::remove_if(times.begin(), times.end(), [&](int64_t t) { return t <= now_ms - 60000; }),
      times.end());
  // A refused message is not recorded, so a host that keeps sending does not prolong its own
  // refusal.
  if (static_cast<int>(times.size()) >= settings_.rate_per_minute) return false;
  times.push_back(now_ms);
  return true;
}

// Returns whether the message is to be acknowledged: false just for a malformed one, which is then
// terminated. A refused message is acknowledged too, since delivering it again would not change
// the decision. The checks run from sender to content to rate, so a message refused earlier uses
// up none of its origin's allowance.
bool CFleetBlocks::Handle(const std::string& subject, const std::string& body) {
  const std::string origin = HostOfFleetBlocksSubject(subject);
  // Our own messages: applied here already.
  if (origin == settings_.connection.host_id) return true;
  {
    platform::MutexLock lock(&mutex_);
    ++stats_.received;
  }
  FleetBlockMessage m;
  std::string error;
  if (origin.empty() || !ParseFleetBlockBody(body, &m, &error)) {
    Reports().Log(LogLevel::kWarning, "malformed",
                  "fleet blocks: a message on %s is not a fleet block (%s); skipped",
                  DisplayText(subject).c_str(), error.c_str());
    Count(FleetIgnored::kMalformed);
    return false;
  }
  const std::string what = (m.unblock ? "unblock " : "block ") + m.range.ToText();
  // Reported once a minute per origin and kind of refusal.
  auto refuse = [&](FleetIgnored kind, const std::string& why) {
    Reports().Log(LogLevel::kWarning, std::string(FleetIgnoredName(kind)) + " " + origin,
                  "fleet blocks: %s from %s ignored: %s", what.c_str(), origin.c_str(),
                  why.c_str());
    Count(kind);
    return true;
  };
  // An empty list accepts every host.
  if (!trust_.empty() && trust_.count(origin) == 0)
    return refuse(FleetIgnored::kUntrusted, "the host is not in fleet_trust");
  // The server can restrict which subjects a client publishes on, but the body can claim anything;
  // the subject therefore decides who the origin is.
  if (m.origin_host != origin)
    return refuse(FleetIgnored::kForged,
                  "the message claims the origin \"" + DisplayText(m.origin_host) + "\"");
  const int widest = m.range.begin.family == 4 ? settings_.widest_ipv4 : settings_.widest_ipv6;
  // A smaller prefix is a wider range: with a limit of 24, a range that needs a /23 is refused.
  // Unblocks are held to the same limit.
  if (CoveringPrefix(m.range) < widest)
    return refuse(FleetIgnored::kTooWide, "wider than a /" + std::to_string(widest));
  const int64_t now_ms = NowMs();
  if (!WithinRate(origin, now_ms))
    return refuse(FleetIgnored::kRate, "more than " + std::to_string(settings_.rate_per_minute) +
                                           " messages from it in a minute");
  const std::string reason = DisplayText(m.reason);
  if (m.unblock) {
    const int64_t lifted =
        enforcement_->Lift(m.range, std::string("fleet unblock from ") + origin, &error);
    if (lifted < 0) {
      Reports().Log(LogLevel::kError, "lift", "fleet blocks: cannot lift %s: %s",
                    m.range.ToText().c_str(), error.c_str());
      return true;
    }
    Log(LogLevel::kNotice, "fleet unblock %s from %s (%s): %lld block(s) lifted",
        m.range.ToText().c_str(), origin.c_str(), DisplayText(m.origin_event).c_str(),
        static_cast<long long>(lifted));
    platform::MutexLock lock(&mutex_);
    // Counts unblock messages carried out, not blocks: one that lifted nothing adds 1 as well.
    ++stats_.lifted;
    return true;
  }
  // The message carries an end time, not a duration, so one read late blocks just for the rest:
  // until 1000, read at 940, gives 60 seconds. After an outage many may have ended, so these are
  // counted without a log line.
  const int64_t left = m.until - now_ms / 1000;
  if (left <= 0) {
    Count(FleetIgnored::kExpired);
    return true;
  }
  const std::string remark = std::string(kFleetRemark) + origin + " (" +
                             DisplayText(m.origin_event) + ")" +
                             (reason.empty() ? "" : ": " + reason);
  std::string state;
  const std::string refused = enforcement_->Apply(m.range, left, remark, &state);
  if (!refused.empty()) {
    Log(LogLevel::kNotice, "fleet block %s from %s not applied: %s", m.range.ToText().c_str(),
        origin.c_str(), refused.c_str());
    Count(state == "allowlisted" ? FleetIgnored::kAllowlisted : FleetIgnored::kRefused);
    return true;
  }
  Log(LogLevel::kNotice, "fleet block %s from %s for %lld s (%s)", m.range.ToText().c_str(),
      origin.c_str(), static_cast<long long>(left), reason.c_str());
  platform::MutexLock lock(&mutex_);
  ++stats_.applied;
  return true;
}

bool CFleetBlocks::Consume() {
  natsMsgList list{nullptr, 0};
  // The wait is the pace of the loop when nothing comes: the blocks table
  // is looked at between two fetches.
  const natsStatus s = natsSubscription_Fetch(&list, sub_, kFetchBatch, settings_.poll_ms, nullptr);
  if (s == NATS_OK) {
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* msg = list.Msgs[i];
      const std::string body(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
      // Acknowledged after handling, so a crash in between brings the message back instead of
      // losing it. Terminating stops redelivery of a body that would never parse.
      if (Handle(natsMsg_GetSubject(msg), body))
        natsMsg_Ack(msg, nullptr);
      else
        natsMsg_Term(msg, nullptr);
    }
  }
  natsMsgList_Destroy(&list);
  {
    // While the library reconnects the consumer stays, but nothing comes.
    const bool connected = natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
    platform::MutexLock lock(&mutex_);
    stats_.connected = connected;
  }
  // A timeout is the normal end of a quiet wait, not a failure.
  if (s == NATS_OK || s == NATS_TIMEOUT) return true;
  // The connection comes back by itself; a closed one is made again.
  if (natsConnection_IsClosed(nc_)) return false;
  if (s != NATS_NOT_FOUND) {
    Reports().Log(LogLevel::kWarning, "fetch", "fleet blocks: %s", StatusText(s).c_str());
    // Such an error can return at once, without the fetch's wait; the pause keeps the loop from
    // spinning.
    Pause(settings_.poll_ms);
  }
  return true;
}

void CFleetBlocks::Run() {
  int64_t backoff = kFirstBackoffMs;
  for (;;) {
    {
      platform::MutexLock lock(&mutex_);
      if (stopping_) break;
    }
    // The order matters: publishing and fetching use the handles Connect makes, and the first step
    // that fails skips the rest of the pass.
    if (!Connect() || !PublishLocal() || !Consume()) {
      // Torn down just when the library has given the connection up; after other failures it is
      // kept and used again.
      if (nc_ != nullptr && natsConnection_IsClosed(nc_)) Disconnect();
      Pause(backoff);
      // Failures in a row wait 250, 500, 1000 and then 2000 ms each time; one complete pass goes
      // back to 250.
      backoff = std::min(backoff * 2, kBackoffMaxMs);
      continue;
    }
    backoff = kFirstBackoffMs;
  }
  Disconnect();
}

}  // namespace forwarding
}  // namespace host
