// The operator's listener, a second port beside the service's own: GET /metrics (Prometheus
// text), GET /healthz and GET /backup (a consistent copy of the store file).
//
// It runs on one thread of its own with blocking sockets and answers one request per
// connection, one connection at a time: it serves a scraper, a health probe and a backup job,
// never the public, so it shares nothing with the service's threads and cannot slow them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "metrics/metrics.hpp"

namespace qs::metrics {

// Receives the copy piece by piece; an error ends the copy.
using BackupSink = std::function<Result<void>(std::string_view bytes)>;

struct ListenerHooks {
  // The figures read at each scrape.
  std::function<Gauges()> gauges;
  // True while the service can serve: the store is open and the loop pool runs.
  std::function<bool()> healthy;
  // Writes a consistent copy of the store file to the sink.
  std::function<Result<void>(const BackupSink&)> backup;
};

class Listener {
 public:
  // Binds addr ("127.0.0.1:9464", "[::1]:9464", ":9464" for every interface) and starts
  // serving. The error reads like "metrics listen 127.0.0.1:9464: Address already in use".
  static Result<std::unique_ptr<Listener>> start(const std::string& addr, ListenerHooks hooks);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }

 private:
  Listener() = default;
  void run();
  void serve(int fd);

  ListenerHooks hooks_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // an eventfd that wakes the accept loop to end it
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace qs::metrics
