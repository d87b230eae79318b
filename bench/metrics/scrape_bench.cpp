// What a scrape costs beside a city's queues, run by hand: scrape_bench [dir] [queues] [seconds]
// (dir: where the store goes, default "."; queues: stored queues, default 100,000; seconds: per
// side of the create figures, default 6).
//
// The service runs in this process as queue-server assembles it, on a store of that many live
// queues, with the operator's listener beside it. Figures:
//   exposition   the text of one scrape made in this thread (what /metrics costs the service);
//   GET /metrics the same through the listener, connection and all;
//   probes       /healthz and /metrics beside a client that sends nothing and a reader of
//                /backup that takes nothing (the slowest of them);
//   creates      POST /new from one keep-alive client, each one's latency, in blocks that take
//                turns: no scrape, a scrape every 100 ms, scrapes back to back.
// Targets: a scrape under 1 ms at 100,000 queues; the create p99 with a scrape every 100 ms
// as without; no probe slower than 50 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/peers.hpp"
#include "common/cores.hpp"
#include "main/app.hpp"
#include "main/ops.hpp"
#include "metrics/metrics.hpp"
#include "registry/registry.hpp"

namespace {

namespace fs = std::filesystem;
using qs::bench::Clock;
using qs::bench::die;

double us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
}

int connectTo(uint16_t port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One GET on a connection of its own, read to the close; the status.
int get(uint16_t port, const char* path) {
  const int fd = connectTo(port);
  const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), 0) != ssize_t(req.size())) die("send");
  std::string got;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, std::size_t(n));
  ::close(fd);
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

// A keep-alive connection that posts creates and reads their 303s.
class Creator {
 public:
  explicit Creator(uint16_t port) : fd_(connectTo(port)) {}
  ~Creator() { ::close(fd_); }
  void create() {
    static const std::string kBody = "name=q";
    static const std::string kRequest =
        "POST /new HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
    if (::send(fd_, kRequest.data(), kRequest.size(), 0) != ssize_t(kRequest.size())) die("send");
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) die("recv");
      in_.append(buf, std::size_t(n));
    }
    if (in_.compare(0, 12, "HTTP/1.1 303") != 0) {
      std::fprintf(stderr, "unexpected reply: %s\n", in_.substr(0, end).c_str());
      std::exit(1);
    }
    in_.erase(0, end + 4);
  }

 private:
  int fd_;
  std::string in_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const uint32_t queues = argc > 2 ? uint32_t(std::atol(argv[2])) : 100000;
  const double sideSeconds = argc > 3 ? std::atof(argv[3]) : 6.0;
  const std::string db = dir + "/scrape_bench.db";
  fs::remove(db);

  // Live queues: active now, so that every one is loaded.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  qs::bench::fillStore(db, queues, [&](uint32_t i, std::string& key) {
    char id[9];
    std::snprintf(id, sizeof id, "%08x", unsigned(i * 2654435761u));  // distinct for every i
    key = id;
    return qs::registry::encodeMeta({key, "Кабинет " + std::to_string(i), now - i, now});
  });

  qs::app::Config config;
  config.dbPath = db;
  config.listenHost = "127.0.0.1";
  config.port = 0;
  config.maxCreatesPerHour = 0;
  qs::app::App app(config);
  if (auto r = app.openRegistry(); !r) {
    std::fprintf(stderr, "open registry: %s\n", r.message().c_str());
    return 1;
  }
  if (auto r = app.listen(); !r) {
    std::fprintf(stderr, "listen: %s\n", r.message().c_str());
    return 1;
  }
  app.start();
  auto ops = qs::app::startOpsListener(app, "127.0.0.1:0");
  if (!ops) {
    std::fprintf(stderr, "%s\n", ops.message().c_str());
    return 1;
  }
  const uint16_t opsPort = ops.value()->port();
  std::printf("cores: %u (usable by this process: %u), queues: %zu\n",
              std::thread::hardware_concurrency(), qs::usableCores(), app.registry().size());

  // The exposition alone.
  {
    std::vector<double> t;
    std::size_t bytes = 0;
    for (int i = 0; i < 2000; ++i) {
      auto start = Clock::now();
      std::string text = qs::metrics::exposition({.queues = int64_t(app.registry().size())});
      t.push_back(us(Clock::now() - start));
      bytes = text.size();
    }
    std::printf("exposition    median %7.1f us  p99 %7.1f us  max %7.1f us  (%zu bytes)\n",
                quantile(t, 0.5), quantile(t, 0.99), quantile(t, 1.0), bytes);
  }
  // Through the listener.
  {
    std::vector<double> t;
    for (int i = 0; i < 500; ++i) {
      auto start = Clock::now();
      if (get(opsPort, "/metrics") != 200) die("scrape");
      t.push_back(us(Clock::now() - start));
    }
    std::printf("GET /metrics  median %7.1f us  p99 %7.1f us  max %7.1f us\n", quantile(t, 0.5),
                quantile(t, 0.99), quantile(t, 1.0));
  }
  // Probes beside a client that sends nothing and a backup reader that takes nothing.
  {
    const int silent = connectTo(opsPort);
    const int reader = connectTo(opsPort, 4096);
    const std::string req = "GET /backup HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(reader, req.data(), req.size(), 0) != ssize_t(req.size())) die("send");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the copy is taken and stuck
    std::vector<double> t;
    for (int i = 0; i < 200; ++i) {
      for (const char* path : {"/healthz", "/metrics"}) {
        auto start = Clock::now();
        if (get(opsPort, path) != 200) die(path);
        t.push_back(us(Clock::now() - start));
      }
    }
    std::printf(
        "probes beside a stalled client and a stuck backup reader: median %.1f us  max %.1f us\n",
        quantile(t, 0.5), quantile(t, 1.0));
    ::close(silent);
    ::close(reader);
  }

  // Creates, with and without scrapes beside them, in blocks that take turns.
  struct Side {
    const char* name;
    std::chrono::milliseconds every;  // between scrapes; 0: back to back; -1: none
    std::vector<double> latencies;
    long scrapes = 0;
    double seconds = 0;
  };
  std::vector<Side> sides = {{"no scrape", std::chrono::milliseconds(-1)},
                             {"scrape every 100 ms", std::chrono::milliseconds(100)},
                             {"scrapes back to back", std::chrono::milliseconds(0)}};
  Creator creator(app.port());
  for (int i = 0; i < 200; ++i) creator.create();  // warm up
  const double block = 1.0;
  for (int round = 0; sides[0].seconds < sideSeconds; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& s = sides[(k + std::size_t(round)) % sides.size()];
      std::atomic<bool> stop{false};
      std::atomic<long> scrapes{0};
      std::thread scraper;
      if (s.every.count() >= 0) {
        scraper = std::thread([&] {
          while (!stop) {
            if (get(opsPort, "/metrics") != 200) die("scrape");
            ++scrapes;
            if (s.every.count() > 0) std::this_thread::sleep_for(s.every);
          }
        });
      }
      const auto start = Clock::now();
      while (std::chrono::duration<double>(Clock::now() - start).count() < block) {
        auto t = Clock::now();
        creator.create();
        s.latencies.push_back(us(Clock::now() - t));
      }
      s.seconds += std::chrono::duration<double>(Clock::now() - start).count();
      stop = true;
      if (scraper.joinable()) scraper.join();
      s.scrapes += scrapes;
    }
  }
  for (const Side& s : sides) {
    std::printf(
        "creates, %-21s p50 %7.0f us  p99 %7.0f us  max %7.0f us  (%zu creates, %ld scrapes)\n",
        s.name, quantile(s.latencies, 0.5), quantile(s.latencies, 0.99), quantile(s.latencies, 1.0),
        s.latencies.size(), s.scrapes);
  }

  ops.value().reset();
  app.stop();
  fs::remove(db);
  return 0;
}
