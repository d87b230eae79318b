// Hub fan-out and idle-connection memory, run by hand:
//   hub_fanout_bench fanout V ROUNDS    latency from an actor's send until the last of V viewers
//                                       has the matching snapshot (p50, p99)
//   hub_fanout_bench idle N             resident memory per idle connection, N over 100 queues
// The server (hubs, acceptor) runs in this process on two threads pinned to cores 0-1; the load
// generator is a forked child with one epoll thread on the other cores, so it is measured apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub.hpp"
#include "ws/upgrade.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void pinTo(int first, int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = first; i < first + count; ++i)
    CPU_SET(i % std::thread::hardware_concurrency(), &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The path's last segment picks the hub: /q/<index>/ws.
void serve(tcp::socket s, std::vector<std::shared_ptr<qs::hub::Hub>>& hubs) {
  auto buf = std::make_shared<asio::streambuf>();
  auto sock = std::make_shared<tcp::socket>(std::move(s));
  asio::async_read_until(*sock, *buf, "\r\n\r\n", [sock, buf, &hubs](auto ec, std::size_t n) {
    if (ec) return;
    std::string head(asio::buffers_begin(buf->data()), asio::buffers_begin(buf->data()) + n);
    std::size_t q = head.find("/q/");
    std::size_t idx = std::stoul(head.substr(q + 3));
    auto field = [&](const char* name) {
      std::size_t p = head.find(name);
      if (p == std::string::npos) return std::string();
      p += std::strlen(name);
      return head.substr(p, head.find("\r\n", p) - p);
    };
    std::string conn = field("Connection: "), up = field("Upgrade: "),
                ver = field("Sec-WebSocket-Version: "), key = field("Sec-WebSocket-Key: ");
    auto check = qs::ws::checkUpgrade({"GET", conn, up, ver, key});
    if (check.status != 0) return;
    std::string reply = qs::ws::switchingProtocolsReply(check.accept);
    boost::system::error_code wec;
    asio::write(*sock, asio::buffer(reply), wec);
    if (!wec) hubs[idx % hubs.size()]->attach(std::move(*sock));
  });
}

int connectWs(uint16_t port, int queue) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string req =
      "GET /q/" + std::to_string(queue) +
      "/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return -1;
  std::string got;
  char c;
  while (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(fd, &c, 1, 0) != 1) return -1;
    got.push_back(c);
  }
  return fd;
}

void sendMasked(int fd, const std::string& text) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(0x80 | text.size()));
  f.append("\0\0\0\0", 4);  // a zero mask leaves the payload as it is
  f.append(text);
  ::send(fd, f.data(), f.size(), 0);
}

// Counts the server's text frames in a stream; each viewer only receives snapshots.
struct FrameCounter {
  std::string buf;
  long frames = 0;
  void feed(const char* p, std::size_t n) {
    buf.append(p, n);
    std::size_t pos = 0;
    while (buf.size() - pos >= 2) {
      std::size_t len = static_cast<uint8_t>(buf[pos + 1]) & 0x7F, head = 2;
      if (len == 126) {
        if (buf.size() - pos < 4) break;
        len = (static_cast<uint8_t>(buf[pos + 2]) << 8) | static_cast<uint8_t>(buf[pos + 3]);
        head = 4;
      }
      if (buf.size() - pos < head + len) break;
      pos += head + len;
      ++frames;
    }
    buf.erase(0, pos);
  }
};

int runFanoutClient(uint16_t port, int viewers, int rounds) {
  pinTo(2, std::max(1u, std::thread::hardware_concurrency() - 2));
  std::vector<int> fds;
  for (int i = 0; i < viewers; ++i) {
    int fd = connectWs(port, 0);
    if (fd < 0) {
      std::fprintf(stderr, "viewer %d failed to connect\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  int actor = connectWs(port, 0);
  // Let every registration land before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int ep = epoll_create1(0);
  std::vector<FrameCounter> counters(viewers);
  for (int i = 0; i < viewers; ++i) {
    epoll_event ev{EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  std::vector<double> lat;
  std::vector<epoll_event> evs(1024);
  char buf[65536];
  double genBusy = 0;
  for (int r = 1; r <= rounds; ++r) {
    auto t0 = Clock::now();
    sendMasked(actor, r % 2 ? R"({"type":"join","name":"bench"})" : R"({"type":"done"})");
    int done = 0;
    for (auto& c : counters) done += c.frames >= r;
    while (done < viewers) {
      int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 5000);
      if (n <= 0) {
        std::fprintf(stderr, "round %d: timed out with %d of %d\n", r, done, viewers);
        return 1;
      }
      auto b0 = Clock::now();
      for (int k = 0; k < n; ++k) {
        int i = static_cast<int>(evs[k].data.u32);
        ssize_t got = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) continue;
        bool before = counters[i].frames >= r;
        counters[i].feed(buf, static_cast<std::size_t>(got));
        if (!before && counters[i].frames >= r) ++done;
      }
      genBusy += std::chrono::duration<double>(Clock::now() - b0).count();
    }
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Drain the actor's own replies.
    while (::recv(actor, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  std::sort(lat.begin(), lat.end());
  double total = 0;
  for (double l : lat) total += l;
  std::printf(
      "fanout V=%d rounds=%d p50=%.2f ms p99=%.2f ms max=%.2f ms  generator busy %.0f%% of the "
      "measured time  nproc=%u\n",
      viewers, rounds, lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.back(),
      100.0 * genBusy / (total / 1000.0), std::thread::hardware_concurrency());
  return 0;
}

int runIdleClient(uint16_t port, int conns, int writeFd) {
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = connectWs(port, i % 100);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  int n = static_cast<int>(fds.size());
  (void)!::write(writeFd, &n, sizeof n);
  char c;
  (void)!::read(writeFd, &c, 1);  // hold them until the server has measured
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "fanout";
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), true);
  acceptor.listen(4096);
  uint16_t port = acceptor.local_endpoint().port();
  std::vector<std::shared_ptr<qs::hub::Hub>> hubs;
  int queues = mode == "idle" ? 100 : 1;
  for (int i = 0; i < queues; ++i) {
    hubs.push_back(qs::hub::Hub::create(io.get_executor(), "bench", nullptr));
    hubs.back()->start();
  }
  std::function<void()> acceptNext = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      serve(std::move(s), hubs);
      acceptNext();
    });
  };
  acceptNext();
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      pinTo(0, 2);
      io.run();
    });
  }

  int rc = 0;
  if (mode == "fanout") {
    int viewers = argc > 2 ? std::atoi(argv[2]) : 1000;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
    pid_t pid = fork();
    if (pid == 0) {
      int r = runFanoutClient(port, viewers, rounds);
      std::fflush(stdout);
      _exit(r);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    rc = WEXITSTATUS(status);
  } else {
    int conns = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(lim.rlim_cur) - 100;
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    long before = rssKiB();
    pid_t pid = fork();
    if (pid == 0) _exit(runIdleClient(port, conns, sv[1]));
    int n = 0;
    (void)!::read(sv[0], &n, sizeof n);
    int registered = 0;
    for (int i = 0; i < 100 && registered < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      registered = 0;
      for (auto& h : hubs) registered += h->connectionCount();
    }
    long after = rssKiB();
    std::printf(
        "idle connections=%d registered=%d rss before=%ld KiB after=%ld KiB  per connection=%.0f "
        "bytes  open-files limit=%llu  nproc=%u\n",
        n, registered, before, after, n ? (after - before) * 1024.0 / n : 0.0,
        static_cast<unsigned long long>(lim.rlim_cur), std::thread::hardware_concurrency());
    (void)!::write(sv[0], "x", 1);
    waitpid(pid, nullptr, 0);
  }
  for (auto& h : hubs) h->shutdown();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return rc;
}
