// The operator's listener, a second port beside the service's own: GET /metrics (Prometheus
// text), GET /healthz and GET /backup (a consistent copy of the store file).
//
// It accepts on a thread of its own and serves each connection on a thread of that connection's
// own, with blocking sockets, one request per connection: it serves a scraper, a health probe
// and a backup job, never the public, so it shares nothing with the service's threads and
// cannot slow them, and none of its clients waits for another. A connection has a short time
// for its request's header, and a cap on open connections bounds the threads; beyond it a
// connection is answered 503 at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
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
  // Success while the service can serve; else why not, which /healthz answers with its 503.
  std::function<Result<void>()> health;
  // Writes a consistent copy of the store file to the sink.
  std::function<Result<void>(const BackupSink&)> backup;
};

struct ListenerOptions {
  // From a connection's accept to the end of its request's header.
  std::chrono::milliseconds headerTimeout{2000};
  // A peer that takes no byte of its reply for this long is given up.
  std::chrono::milliseconds sendTimeout{10000};
  // Connections served at once.
  std::size_t maxConnections = 16;
};

class Listener {
 public:
  // Binds addr ("127.0.0.1:9464", "[::1]:9464", ":9464" for every interface) and starts
  // serving. The error reads like "metrics listen 127.0.0.1:9464: Address already in use".
  static Result<std::unique_ptr<Listener>> start(const std::string& addr, ListenerHooks hooks,
                                                 ListenerOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }

 private:
  // One connection and the thread that serves it; fd is -1 once that thread closed it.
  struct Connection {
    int fd = -1;
    bool done = false;
    std::thread thread;
  };

  Listener() = default;
  void run();
  void admit(int fd);
  // Joins the threads of connections that are done; with mu_ held.
  void reap(std::unique_lock<std::mutex>& lock);
  void serve(int fd);

  ListenerHooks hooks_;
  ListenerOptions options_;
  std::mutex mu_;
  std::list<Connection> connections_;
  std::size_t open_ = 0;  // connections not yet done
  int listenFd_ = -1;
  int stopFd_ = -1;  // an eventfd that wakes the accept loop to end it
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace qs::metrics
