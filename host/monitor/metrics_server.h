// The host's Prometheus endpoint: GET /metrics on one address (default
// 127.0.0.1:9467), in the text format, names starting with halvex_. The
// figures are read from the host monitor at each scrape, so serving costs
// the receivers nothing between scrapes.
//
// Other pages of the host register their routes on the same listener
// before Start (`http()`).
//
// Thread safety: Start and Stop from the main thread; scrapes are answered on
// the listener's threads (host/http_server.h), which read the monitor.
// Failure: Start returns false with the reason (address taken, not an
// address).
#pragma once

#include <memory>
#include <string>

#include "host/monitor/http_server.h"

namespace host {

class CHostMonitor;
class CMetricsCollector;

class CMetricsServer {
 public:
  CMetricsServer();
  ~CMetricsServer();  // Stop()
  CMetricsServer(const CMetricsServer&) = delete;
  CMetricsServer& operator=(const CMetricsServer&) = delete;

  // Serves `monitor`'s figures on `listen` ("ADDR:PORT"; port 0: any free
  // one). `monitor` must outlive Stop.
  bool Start(const std::string& listen, const CHostMonitor* monitor, std::string* error);
  void Stop();

  // The port bound; 0 when not serving.
  int port() const;

  // The listener, for routes beside /metrics. REQUIRES: not started.
  CHttpServer* http() { return &http_; }

 private:
  std::unique_ptr<CMetricsCollector> collector_;
  CHttpServer http_;
};

}  // namespace host
