// Hub fan-out and idle-connection memory without the HTTP layer, run by hand (run.sh measures
// the real queue-server):
//   hub_fanout_bench fanout V ROUNDS    latency from an actor's send until the last of V viewers
//                                       has the matching snapshot (p50, p99), measured by
//                                       hub_fanout_load from the same folder
//   hub_fanout_bench idle N             resident memory per idle connection, N over 100 queues
// The server (hubs, acceptor) runs in this process on two threads pinned to cores 0-1; the load
// generator is a child process on the other cores, so it is measured apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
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
void serve(qs::Socket s, std::vector<std::shared_ptr<qs::hub::Hub>>& hubs) {
  auto buf = std::make_shared<asio::streambuf>();
  auto sock = std::make_shared<qs::Socket>(std::move(s));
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
  // The actor joins and leaves from one connection hundreds of times a minute, far past the
  // limits on anonymous floods.
  qs::hub::HubOptions opts;
  opts.maxJoinsPerMinute = 0;
  opts.maxEntriesPerAddress = 0;
  opts.maxEntriesPerQueue = 0;
  for (int i = 0; i < queues; ++i) {
    hubs.push_back(qs::hub::Hub::create(io.get_executor(), "bench", nullptr, opts));
    hubs.back()->start();
  }
  std::function<void()> acceptNext = [&] {
    acceptor.async_accept(io.get_executor(), [&](boost::system::error_code ec, qs::Socket s) {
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
    // The load generator of run.sh, on the other cores with threads of its own, so that it is
    // not what is measured.
    std::string self = argv[0];
    std::string load = self.substr(0, self.rfind('/') + 1) + "hub_fanout_load";
    unsigned cores = std::thread::hardware_concurrency();
    std::vector<std::string> args = {load,        "fanout",
                                     "--port",    std::to_string(port),
                                     "--id",      "0",
                                     "--viewers", std::to_string(viewers),
                                     "--rounds",  std::to_string(rounds),
                                     "--threads", std::to_string(std::clamp(cores - 2, 1u, 8u)),
                                     "--cpus",    "2-" + std::to_string(std::max(2u, cores - 1)),
                                     "--pid",     std::to_string(getpid())};
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argvOut;
      for (auto& a : args) argvOut.push_back(a.data());
      argvOut.push_back(nullptr);
      execv(load.c_str(), argvOut.data());
      std::perror(load.c_str());
      _exit(127);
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
