/*
 * Wraps the NATS C library for a host: it builds a connection from the settings, opens a JetStream
 * context on it, creates the event stream if it is absent, reads back which seqs the stream holds,
 * and drains a connection before its owner frees it. A context needs a connection, and the two
 * stream functions need a context, so callers go through them in that order. No state is kept here
 * between calls. The functions that return bool put library failures into words through
 * StatusText, which masks passwords in URLs.
 */
#include "host/forwarding/nats_link.h"

#include <openssl/crypto.h>

#include <chrono>
#include <thread>
#include <vector>

#include "host/forwarding/credentials.h"
#include "host/forwarding/event_message.h"
#include "service/secret_text.h"

namespace host {
namespace forwarding {

std::string StatusText(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  // The library keeps a more precise last error per thread.
  const char* last = nats_GetLastError(nullptr);
  // The detail is added only when it says more than the status text. Masking comes last, on the
  // joined string, so it covers both parts.
  if (last != nullptr && *last != '\0' && text != last) text += ": " + std::string(last);
  return service::RedactUrlPasswords(text);
}

std::string ServersText(const ForwardSettings& settings) {
  std::string text;
  for (const std::string& url : settings.servers) text += (text.empty() ? "" : ",") + url;
  return service::RedactUrlPasswords(text);
}

bool Connect(const ForwardSettings& settings, const std::string& name, natsConnection** nc,
             std::string* error) {
  natsOptions* opts = nullptr;
  // Every later step runs only while s is still NATS_OK, so the first failure skips the rest and
  // reaches the single error branch before the connect with its status intact.
  natsStatus s = natsOptions_Create(&opts);
  std::vector<const char*> urls;
  bool tls = !settings.tls_ca.empty() || !settings.tls_cert.empty();
  for (const std::string& url : settings.servers) {
    urls.push_back(url.c_str());
    tls = tls || url.rfind("tls://", 0) == 0;
  }
  if (s == NATS_OK) s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, name.c_str());
  // The list is the operator's order of preference.
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, true);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 250);
  // A server that stopped answering is noticed within seconds, not minutes.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 2000);
  // With a ping every 2000 ms and 3 allowed to go unanswered, a silent server is given up after
  // some 6 to 8 seconds, and reconnecting starts.
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 3);
  if (s == NATS_OK && tls) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && !settings.tls_ca.empty())
    s = natsOptions_LoadCATrustedCertificates(opts, settings.tls_ca.c_str());
  if (s == NATS_OK && !settings.tls_cert.empty())
    s = natsOptions_LoadCertificatesChain(opts, settings.tls_cert.c_str(),
                                          settings.tls_key.c_str());
  if (s == NATS_OK && !settings.creds_file.empty())
    s = natsOptions_SetUserCredentialsFromFiles(opts, settings.creds_file.c_str(), nullptr);
  std::string problem;
  if (s == NATS_OK && !settings.user_file.empty()) {
    std::string user, password;
    if (!ReadUserFile(settings.user_file, &user, &password, &problem)) {
      natsOptions_Destroy(opts);
      *error = "NATS connection settings: " + problem;
      return false;
    }
    s = natsOptions_SetUserInfo(opts, user.c_str(), password.c_str());
    // The library has made its own copy by now. This one is wiped whether or not the call
    // succeeded, before the string gives its memory back.
    OPENSSL_cleanse(&password[0], password.size());
  }
  if (s == NATS_OK && !settings.nkey_seed_file.empty()) {
    std::string public_key;
    if (!ReadNkeySeedFile(settings.nkey_seed_file, &public_key, &problem)) {
      natsOptions_Destroy(opts);
      *error = "NATS connection settings: " + problem;
      return false;
    }
    // The library reads the seed again when it signs, and wipes it after.
    s = natsOptions_SetNKeyFromSeed(opts, public_key.c_str(), settings.nkey_seed_file.c_str());
  }
  if (s != NATS_OK) {
    *error = "NATS connection settings: " + StatusText(s);
    natsOptions_Destroy(opts);
    return false;
  }
  s = natsConnection_Connect(nc, opts);
  // The connection works from its own copy of the options, so they can go at once, on success and
  // on failure alike.
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    std::string why = StatusText(s);
    // A TLS server that wants a client certificate closes the connection
    // at the handshake's end; the library only says what it missed.
    if (why.find("Expected 'PONG', got ''") != std::string::npos)
      why = settings.tls_cert.empty()
                ? "the server closed the connection during the handshake; it may require a "
                  "client certificate (--tls-cert, --tls-key) or refuse this one"
                : "the server closed the connection during the handshake; it may refuse the "
                  "client certificate " +
                      settings.tls_cert;
    *error = "cannot connect to " + service::RedactUrlPasswords(settings.servers.front()) +
             (settings.servers.size() > 1 ? " (or the other servers)" : "") + ": " + why;
    *nc = nullptr;
    return false;
  }
  return true;
}

void CloseAfterDeliveries(natsConnection* nc, int64_t timeout_ms) {
  if (natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) return;
  // A successful call only starts the drain and returns, which is why the loop below has to wait
  // for the close. If the drain cannot start, there is nothing to wait for.
  if (natsConnection_DrainTimeout(nc, timeout_ms) != NATS_OK) return;
  // The drain runs on a thread of the library and ends with the close; a
  // second past its own deadline is only a guard.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms + 1000);
  while (!natsConnection_IsClosed(nc) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool OpenJetStream(natsConnection* nc, int64_t wait_ms, jsPubAckHandler on_ack, void* closure,
                   jsCtx** js, std::string* error) {
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = wait_ms;
  options.PublishAsync.AckHandler = on_ack;
  options.PublishAsync.AckHandlerClosure = closure;
  // The forwarder bounds its window itself; the library's limit only stops
  // a runaway and must never stall a publish inside the window.
  options.PublishAsync.MaxPending = 0;
  natsStatus s = natsConnection_JetStream(js, nc, &options);
  if (s != NATS_OK) {
    *error = "JetStream: " + StatusText(s);
    *js = nullptr;
    return false;
  }
  return true;
}

bool EnsureStream(jsCtx* js, const ForwardSettings& settings, std::string* error) {
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, js, kStreamName, nullptr, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return true;
  }
  // Either the status or the JetStream error code may report a missing stream. Any other failure,
  // such as a timeout, says nothing about whether it exists, so creation is not attempted.
  if (s != NATS_NOT_FOUND && code != JSStreamNotFoundErr) {
    *error = std::string("stream ") + kStreamName + ": " + StatusText(s);
    return false;
  }
  // The ".>" wildcard matches one or more further tokens, so the stream captures every subject
  // below the prefix but not the bare prefix itself.
  const std::string subjects = std::string(kSubjectPrefix) + ".>";
  const char* subject_list[] = {subjects.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = kStreamName;
  config.Subjects = subject_list;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Retention = js_LimitsPolicy;
  config.Replicas = settings.replicas;
  // JetStream takes durations in nanoseconds: a window of 120 s becomes 120000000000. The LL
  // factor keeps the product in 64 bits. MaxAge is converted the same way, and stays at the
  // initialised default, no age limit, when the setting is not positive.
  config.Duplicates = settings.duplicate_window_s * 1000000000LL;
  if (settings.max_age_s > 0) config.MaxAge = settings.max_age_s * 1000000000LL;
  config.MaxBytes = settings.max_bytes;
  config.MaxMsgs = settings.max_msgs;
  code = static_cast<jsErrCode>(0);
  s = js_AddStream(&info, js, &config, nullptr, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return true;
  }
  *error = std::string("cannot create the stream ") + kStreamName + ": " + StatusText(s);
  return false;
}

bool SeqsInStream(jsCtx* js, const std::string& host_id, int64_t after, int64_t since_ms,
                  size_t limit, int64_t wait_ms, std::set<int64_t>* seqs, std::string* error) {
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = kStreamName;
  options.Ordered = true;
  options.Config.DeliverPolicy = js_DeliverByStartTime;
  // Milliseconds to nanoseconds: 1500 ms becomes 1500000000.
  options.Config.OptStartTime = since_ms * 1000000;
  natsSubscription* sub = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const std::string filter = std::string(kSubjectPrefix) + "." + host_id + ".>";
  natsStatus s = js_SubscribeSync(&sub, js, filter.c_str(), nullptr, &options, &code);
  if (s != NATS_OK) {
    *error = "cannot read the stream: " + StatusText(s);
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  bool done = false;
  // Nothing of this host from that time on (the common case after a clean
  // stop): known at once rather than after a read that times out.
  jsConsumerInfo* info = nullptr;
  if (natsSubscription_GetConsumerInfo(&info, sub, nullptr, nullptr) == NATS_OK) {
    // Both counts are needed. The consumer starts delivering as soon as it is subscribed, so
    // NumPending can already be 0 because the messages are on their way here; only with nothing
    // delivered either is there nothing to read.
    done = info->NumPending == 0 && info->Delivered.Consumer == 0;
    jsConsumerInfo_Destroy(info);
  }
  // The deadline is checked between messages, and one wait lasts up to 1000 ms, so the read can
  // run past wait_ms by about that much.
  for (size_t read = 0; !done && read < limit && std::chrono::steady_clock::now() < end; ++read) {
    natsMsg* msg = nullptr;
    s = natsSubscription_NextMsg(&msg, sub, 1000);
    if (s == NATS_TIMEOUT) {
      // Nothing (more) from that time on.
      done = true;
      break;
    }
    if (s != NATS_OK) break;
    const char* id = nullptr;
    int64_t seq = 0;
    // The colon in the prefix keeps host "a" from accepting an id of host "a1". Messages without a
    // matching id are passed over but still count towards limit. The id points into msg, so it
    // must be used before msg is destroyed.
    if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr &&
        std::string(id).rfind(host_id + ":", 0) == 0 && SeqOfMessageId(id, &seq) && seq > after)
      seqs->insert(seq);
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
      // The metadata tells how many matching messages follow this one, so the read ends at the
      // last one without waiting for a timeout. If limit is 3 and the stream holds 3, the third
      // sets done and the read succeeds; with 4, the third still sees 1 pending and the read
      // fails.
      done = meta->NumPending == 0;
      jsMsgMetaData_Destroy(meta);
    }
    natsMsg_Destroy(msg);
    if (done) break;
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  // Reaching limit or the deadline leaves s at NATS_OK, so both are reported as "too many
  // messages"; a failed read reports its own status.
  if (!done) *error = s != NATS_OK && s != NATS_TIMEOUT ? StatusText(s) : "too many messages";
  return done;
}

}  // namespace forwarding
}  // namespace host
