// A closed-loop HTTP/1.1 load client for what wrk cannot measure: HEAD requests, whose replies
// carry a Content-Length but no body (wrk waits for the body). Each thread drives its share of
// keep-alive connections through one epoll set, one request in flight per connection; a
// connection that the server closes is opened again.
//
//   http_load PORT METHOD PATH [THREADS] [CONNECTIONS] [SECONDS] ["Name: value"...]
//
// Prints the completed requests per second on 127.0.0.1:PORT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Conn {
  int fd = -1;
  std::string in;
};

std::atomic<bool> running{true};

int dial(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The length of the first whole reply in `in`, or 0 while it is incomplete.
std::size_t replyLength(const std::string& in, bool head) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t body = 0;
  for (std::size_t at = in.find("\r\n"); at < end; at = in.find("\r\n", at + 2)) {
    static constexpr char kName[] = "content-length:";
    if (::strncasecmp(in.c_str() + at + 2, kName, sizeof kName - 1) == 0)
      body = std::strtoul(in.c_str() + at + 2 + sizeof kName - 1, nullptr, 10);
  }
  const std::size_t total = end + 4 + (head ? 0 : body);
  return in.size() >= total ? total : 0;
}

long drive(uint16_t port, const std::string& request, bool head, int conns) {
  const int ep = ::epoll_create1(0);
  std::vector<Conn> cs(conns);
  for (int i = 0; i < conns; ++i) {
    cs[i].fd = dial(port);
    epoll_event ev{EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev);
    if (::send(cs[i].fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) std::exit(1);
  }
  long done = 0;
  std::vector<epoll_event> evs(conns);
  char buf[1 << 16];
  while (running.load(std::memory_order_relaxed)) {
    const int n = ::epoll_wait(ep, evs.data(), conns, 100);
    for (int k = 0; k < n; ++k) {
      Conn& c = cs[evs[k].data.u32];
      const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got <= 0) {
        // The server ended the connection (nginx does after keepalive_requests): the request
        // in flight is sent again on a new one, as wrk does.
        ::close(c.fd);
        c.fd = dial(port);
        c.in.clear();
        epoll_event ev{EPOLLIN, {.u32 = evs[k].data.u32}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) std::exit(1);
        continue;
      }
      c.in.append(buf, static_cast<std::size_t>(got));
      while (std::size_t len = replyLength(c.in, head)) {
        c.in.erase(0, len);
        ++done;
        if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) std::exit(1);
      }
    }
  }
  for (Conn& c : cs) ::close(c.fd);
  ::close(ep);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s PORT METHOD PATH [THREADS] [CONNECTIONS] [SECONDS] [HEADER...]\n",
                 argv[0]);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const std::string method = argv[2];
  const int threads = argc > 4 ? std::atoi(argv[4]) : 2;
  const int conns = argc > 5 ? std::atoi(argv[5]) : 64;
  const double seconds = argc > 6 ? std::atof(argv[6]) : 10;
  std::string request = method + " " + argv[3] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[1] + "\r\n";
  for (int i = 7; i < argc; ++i) request += std::string(argv[i]) + "\r\n";
  request += "\r\n";

  std::vector<long> counts(threads);
  std::vector<std::thread> ts;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    const int mine = conns / threads + (t < conns % threads ? 1 : 0);
    ts.emplace_back([&, t, mine] { counts[t] = drive(port, request, method == "HEAD", mine); });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  running = false;
  for (auto& t : ts) t.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long total = 0;
  for (long c : counts) total += c;
  std::printf("%.0f\n", static_cast<double>(total) / took);
  return 0;
}
