#include "host/forwarding/nats_link.h"

#include <chrono>
#include <thread>
#include <vector>

namespace host {
namespace forwarding {

std::string StatusText(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  // The library keeps a more precise last error per thread.
  const char* last = nats_GetLastError(nullptr);
  if (last != nullptr && *last != '\0' && text != last) text += ": " + std::string(last);
  return text;
}

bool Connect(const ForwardSettings& settings, const std::string& name, natsConnection** nc,
             std::string* error) {
  natsOptions* opts = nullptr;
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
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 3);
  if (s == NATS_OK && tls) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && !settings.tls_ca.empty())
    s = natsOptions_LoadCATrustedCertificates(opts, settings.tls_ca.c_str());
  if (s == NATS_OK && !settings.tls_cert.empty())
    s = natsOptions_LoadCertificatesChain(opts, settings.tls_cert.c_str(),
                                          settings.tls_key.c_str());
  if (s == NATS_OK && !settings.creds_file.empty())
    s = natsOptions_SetUserCredentialsFromFiles(opts, settings.creds_file.c_str(), nullptr);
  if (s != NATS_OK) {
    *error = "NATS connection settings: " + StatusText(s);
    natsOptions_Destroy(opts);
    return false;
  }
  s = natsConnection_Connect(nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    *error = "cannot connect to " + settings.servers.front() +
             (settings.servers.size() > 1 ? " (or the other servers)" : "") + ": " + StatusText(s);
    *nc = nullptr;
    return false;
  }
  return true;
}

void CloseAfterDeliveries(natsConnection* nc, int64_t timeout_ms) {
  if (natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) return;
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
  if (s != NATS_NOT_FOUND && code != JSStreamNotFoundErr) {
    *error = std::string("stream ") + kStreamName + ": " + StatusText(s);
    return false;
  }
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

}  // namespace forwarding
}  // namespace host
