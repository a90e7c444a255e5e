#include "host/forwarding/fleet_view.h"

#include <nats/nats.h>

#include <vector>

#include "host/format/row_text.h"
#include "host/format/terminal_text.h"
#include "host/forwarding/event_message.h"
#include "host/forwarding/fleet_block_message.h"
#include "host/forwarding/nats_link.h"

namespace host {
namespace forwarding {

namespace {

constexpr int kFetchBatch = 256;
constexpr int64_t kFetchWaitMs = 500;

// The host id of a subject halvex.<host-id>.<table>; empty when the
// subject is not of that form.
std::string HostOfSubject(const std::string& subject) {
  const std::string prefix = std::string(kSubjectPrefix) + ".";
  if (subject.rfind(prefix, 0) != 0) return "";
  const size_t end = subject.find('.', prefix.size());
  if (end == std::string::npos) return "";
  const std::string host = subject.substr(prefix.size(), end - prefix.size());
  return HostIdProblem(host).empty() ? host : "";
}

// Prints one message; false when it is not a recorded row of the host its
// subject names (nothing printed then).
bool PrintMessage(natsMsg* msg, bool json, FILE* out) {
  const std::string body(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  // Whoever may publish on the stream's subjects may write any body; the
  // subject is what the server's permissions vouch for.
  const std::string host = HostOfSubject(natsMsg_GetSubject(msg));
  FleetBlockMessage block;
  std::string why;
  if (!host.empty() && HostOfFleetBlocksSubject(natsMsg_GetSubject(msg)) == host &&
      ParseFleetBlockBody(body, &block, &why)) {
    if (json) {
      std::fprintf(out, "%s\n", DisplayText(body).c_str());
    } else {
      std::fprintf(out, "%s fleet %s %s%s%s (%s)%s\n", host.c_str(),
                   block.unblock ? "unblock" : "block", block.range.ToText().c_str(),
                   block.unblock ? "" : " until ",
                   block.unblock ? "" : std::to_string(block.until).c_str(),
                   DisplayText(block.origin_event).c_str(),
                   block.reason.empty() ? "" : (": " + DisplayText(block.reason)).c_str());
    }
    return true;
  }
  std::string claimed;
  Table table;
  std::vector<Value> values;
  if (host.empty() || !ParseMessageBody(body, &claimed, &table, &values)) return false;
  const bool mismatch = claimed != host;
  if (json) {
    // The body as it came (its texts through the terminal-safe printer,
    // which leaves a clean body as it is), flagged when it names another
    // host than its subject.
    const std::string shown = DisplayText(body);
    if (mismatch)
      std::fprintf(out, "{\"subject_host_id\":\"%s\",\"host_id_mismatch\":true,%s\n", host.c_str(),
                   shown.c_str() + 1);
    else
      std::fprintf(out, "%s\n", shown.c_str());
    return true;
  }
  if (mismatch)
    std::fprintf(out, "%s [the body says host_id \"%s\"] %s\n", host.c_str(),
                 DisplayText(claimed).c_str(), FormatRow(table, values).c_str());
  else
    std::fprintf(out, "%s %s\n", host.c_str(), FormatRow(table, values).c_str());
  return true;
}

// Bad messages are each reported (they are terminated, so never come
// again); past this many, only counted.
constexpr int kReportedBadMessages = 20;

// True when the consumer has handed out everything the stream holds for it.
// Asked of the stream by name: the subscription's own question fails when it
// bound to a consumer an earlier call made.
bool Drained(jsCtx* js, const std::string& durable) {
  jsConsumerInfo* info = nullptr;
  if (js_GetConsumerInfo(&info, js, kStreamName, durable.c_str(), nullptr, nullptr) != NATS_OK)
    return false;
  // Messages handed to an earlier reader that ended before acknowledging
  // them come back after the consumer's ack wait; they do not hold up this
  // call.
  const bool drained = info->NumPending == 0;
  jsConsumerInfo_Destroy(info);
  return drained;
}

}  // namespace

std::string DurableName(const FleetViewOptions& options) {
  if (!options.durable.empty()) return options.durable;
  return options.host_id.empty() ? "agent-host-events" : "agent-host-events-" + options.host_id;
}

int RunFleetView(const FleetViewOptions& options, FILE* out, FILE* err, const volatile bool* stop) {
  if (options.connection.servers.empty()) {
    std::fprintf(err, "agent-host events: no NATS server given\n");
    return 1;
  }
  if (!options.host_id.empty() && !HostIdProblem(options.host_id).empty()) {
    std::fprintf(err, "agent-host events: %s\n", HostIdProblem(options.host_id).c_str());
    return 1;
  }
  const std::string durable = DurableName(options);
  if (!HostIdProblem(durable).empty()) {
    std::fprintf(err,
                 "agent-host events: the consumer name \"%s\" may hold only letters, "
                 "digits, '_' and '-'\n",
                 durable.c_str());
    return 1;
  }
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  std::string error;
  int status = 1;
  jsStreamInfo* info = nullptr;
  if (!Connect(options.connection, "agent-host events", &nc, &error) ||
      !OpenJetStream(nc, 5000, nullptr, nullptr, &js, &error)) {
    std::fprintf(err, "agent-host events: %s\n", error.c_str());
  } else if (natsStatus found = js_GetStreamInfo(&info, js, kStreamName, nullptr, nullptr);
             found != NATS_OK) {
    std::fprintf(err, "agent-host events: no stream %s: %s\n", kStreamName,
                 StatusText(found).c_str());
  } else {
    jsStreamInfo_Destroy(info);
    const std::string filter = std::string(kSubjectPrefix) + "." +
                               (options.host_id.empty() ? ">" : options.host_id + ".>");
    jsSubOptions sub_options;
    jsSubOptions_Init(&sub_options);
    sub_options.Stream = kStreamName;
    sub_options.Config.AckPolicy = js_AckExplicit;
    sub_options.Config.DeliverPolicy = js_DeliverAll;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s =
        js_PullSubscribe(&sub, js, filter.c_str(), durable.c_str(), nullptr, &sub_options, &code);
    if (s != NATS_OK) {
      std::fprintf(err, "agent-host events: cannot read %s through consumer %s: %s\n", kStreamName,
                   durable.c_str(), StatusText(s).c_str());
      sub = nullptr;
    } else {
      status = 0;
      int64_t bad = 0;
      for (;;) {
        if (stop != nullptr && *stop) break;
        natsMsgList list{nullptr, 0};
        s = natsSubscription_Fetch(&list, sub, kFetchBatch, kFetchWaitMs, nullptr);
        if (s == NATS_OK && list.Count > 0) {
          for (int i = 0; i < list.Count; ++i) {
            natsMsg* msg = list.Msgs[i];
            if (PrintMessage(msg, options.json, out)) {
              natsMsg_Ack(msg, nullptr);
              continue;
            }
            // Not for this reader, now or at a redelivery: taken off the
            // consumer, said once.
            natsMsg_Term(msg, nullptr);
            if (++bad <= kReportedBadMessages)
              std::fprintf(err,
                           "agent-host events: a message on %s (%d bytes) is not a recorded "
                           "row; skipped%s\n",
                           DisplayText(natsMsg_GetSubject(msg)).c_str(), natsMsg_GetDataLength(msg),
                           bad == kReportedBadMessages ? " (further ones are only counted)" : "");
          }
          natsMsgList_Destroy(&list);
          std::fflush(out);
          // The acknowledgements are on their way before more is asked for,
          // so that a reader that ends now leaves nothing to be redelivered.
          natsConnection_FlushTimeout(nc, 5000);
          continue;
        }
        natsMsgList_Destroy(&list);
        // A lost connection comes back by itself; only a closed one ends.
        if (natsConnection_IsClosed(nc)) {
          std::fprintf(err, "agent-host events: %s\n", StatusText(s).c_str());
          status = 1;
          break;
        }
        if (s != NATS_OK && s != NATS_TIMEOUT && s != NATS_NOT_FOUND) nats_Sleep(200);
        if (!options.follow && Drained(js, durable)) break;
      }
      if (bad > kReportedBadMessages)
        std::fprintf(err, "agent-host events: %lld messages skipped that were not recorded rows\n",
                     static_cast<long long>(bad));
    }
  }
  // Destroy, not unsubscribe: the durable consumer and its position stay on
  // the server for the next call.
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return status;
}

}  // namespace forwarding
}  // namespace host
