/*
 * Runs a small HTTP server on plain blocking sockets. One thread polls the listening socket and a
 * stop event and hands each accepted socket to a new thread, which reads one request header, calls
 * the matching hook and sends one reply. The mutex guards the connection list, the open count and
 * each connection's descriptor and done flag. Finished threads are joined at the next accept or in
 * the destructor, which first ends the accept loop so that no connection is added while the rest
 * are cut off. Hooks run on the connection threads, so several calls may overlap.
 */
#include "metrics/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <system_error>

#include "common/log.hpp"

namespace qs::metrics {

namespace {

// Applies to the bytes before the blank line. The buffer may pass it by one read: at 8192 bytes
// another 2048 may still be appended before the size is checked again.
constexpr std::size_t kHeaderLimit = 8192;

using Clock = std::chrono::steady_clock;

std::string errnoText() {
  return std::strerror(errno);
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. When the socket's send time-out passes with nothing taken, send fails and
    // the reply is given up.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A send may take only part of the data; the rest goes out on the next turn, with a new
    // time-out.
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

std::string head(int status, std::string_view reason, std::string_view type, std::size_t length,
                 std::string_view extra = {}) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  h += "Content-Type: " + std::string(type) + "\r\n";
  h += "Content-Length: " + std::to_string(length) + "\r\n";
  // extra holds whole header lines, each with its own CRLF, or nothing.
  h += extra;
  h += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  return h;
}

void reply(int fd, bool withBody, int status, std::string_view reason, std::string_view type,
           std::string_view body, std::string_view extra = {}) {
  // The length is the body's even when the body is withheld, so a HEAD reply carries the same
  // Content-Length as the GET.
  std::string h = head(status, reason, type, body.size(), extra);
  if (!sendAll(fd, h)) return;
  if (withBody) sendAll(fd, body);
}

void plain(int fd, bool withBody, int status, std::string_view reason, std::string_view text) {
  reply(fd, withBody, status, reason, "text/plain; charset=utf-8", std::string(text) + "\n",
        "X-Content-Type-Options: nosniff\r\n");
}

// "host:port" with an optional bracketed IPv6 host; an empty host is every interface.
Result<sockaddr_storage> parseAddress(const std::string& addr, socklen_t& len) {
  // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:9464"
  // gives "[::1]" and "9464".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port");
  std::string host = addr.substr(0, colon);
  std::string_view portText = std::string_view(addr).substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // An empty port fails through ec and trailing text through end. Port 0 passes, which lets the
  // system pick a free one.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return fail("bad port");
  }
  sockaddr_storage ss{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(uint16_t(port));
    // inet_pton takes numeric addresses only, without the brackets; a host name such as
    // "localhost" ends as a bad address in the IPv4 branch below.
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) {
      return fail("bad address");
    }
    len = sizeof(sockaddr_in6);
    return ss;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(uint16_t(port));
  if (host.empty()) {
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) {
    return fail("bad address");
  }
  len = sizeof(sockaddr_in);
  return ss;
}

std::string backupName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // With a four-digit year the name takes 26 characters and its terminator.
  char buf[64];
  std::strftime(buf, sizeof buf, "queues-%Y%m%dT%H%M%SZ.db", &tm);
  return buf;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::start(const std::string& addr, ListenerHooks hooks,
                                                  ListenerOptions options) {
  // Each caller's errnoText() is evaluated before the unfinished listener is destroyed, so the
  // closes in its destructor cannot change the reported error.
  auto failWith = [&](const std::string& why) {
    return fail("metrics listen " + addr + ": " + why);
  };
  socklen_t len = 0;
  auto sa = parseAddress(addr, len);
  if (!sa) return failWith(sa.message());

  std::unique_ptr<Listener> l(new Listener());
  l->hooks_ = std::move(hooks);
  l->options_ = options;
  l->listenFd_ = ::socket(sa->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->listenFd_ < 0) return failWith(errnoText());
  int one = 1;
  ::setsockopt(l->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l->listenFd_, reinterpret_cast<sockaddr*>(&*sa), len) != 0 ||
      ::listen(l->listenFd_, 16) != 0) {
    return failWith(errnoText());
  }
  // Asks the socket for its port instead of repeating the one in addr, because for port 0 only the
  // system knows it.
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(l->listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  l->port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  l->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (l->stopFd_ < 0) return failWith(errnoText());
  // Started last: run() reads the descriptors, hooks and options without a lock, so they must be
  // set before it. The raw pointer stays good when the unique_ptr is moved to the caller.
  l->thread_ = std::thread([p = l.get()] { p->run(); });
  return l;
}

Listener::~Listener() {
  // Not joinable when start() failed early; then there is no loop to wake and only the descriptors
  // opened so far are closed.
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  // Connections still being served are cut short: their blocking reads and writes return.
  std::list<Connection> left;
  {
    std::lock_guard lock(mu_);
    for (Connection& c : connections_) {
      // Done under the lock because a serving thread closes its descriptor under the same lock;
      // otherwise the number could already belong to another file.
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    left.swap(connections_);
  }
  // Joined with the lock released, since each serving thread needs it to finish. Swapping the list
  // keeps its nodes, so the references those threads hold stay valid.
  for (Connection& c : left) c.thread.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

void Listener::run() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop event is looked at before the listening socket, so a connection still waiting at
    // shutdown is not accepted.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors, say: wait a little instead of spinning on the same failure.
      if (errno != EINTR && errno != ECONNABORTED) ::usleep(100'000);
      continue;
    }
    admit(fd);
  }
}

void Listener::admit(int fd) {
  std::unique_lock lock(mu_);
  // Joins finished threads before the cap is checked, so they do not pile up between accepts.
  reap(lock);
  if (open_ >= options_.maxConnections) {
    lock.unlock();
    // The reply fits the socket's buffer: it is sent without waiting, or not at all.
    static const std::string kBusy =
        head(503, "Service Unavailable", "text/plain; charset=utf-8", 21) +
        "too many connections\n";
    (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    logRateLimited("metrics-busy", "metrics listener: " + std::to_string(options_.maxConnections) +
                                       " connections open, refusing another");
    return;
  }
  // Splits milliseconds into seconds and microseconds: 10000 gives 10 and 0, 1500 gives 1 and
  // 500000.
  timeval tv{options_.sendTimeout.count() / 1000, long(options_.sendTimeout.count() % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // A list is needed here: the new thread keeps a reference to its element, which must not move
  // when others are added or removed.
  Connection& c = connections_.emplace_back();
  c.fd = fd;
  try {
    c.thread = std::thread([this, &c] {
      serve(c.fd);
      // The thread waits here until admit() has let go of the lock, so even a very quick request
      // cannot lower open_ before admit() has raised it.
      std::lock_guard done(mu_);
      ::close(c.fd);
      c.fd = -1;
      c.done = true;
      --open_;
    });
  } catch (const std::system_error& e) {
    // No thread to be had (the process is at its limit): this connection is dropped.
    connections_.pop_back();
    ::close(fd);
    lock.unlock();
    logRateLimited("metrics-thread",
                   std::string("metrics listener: no thread for a connection: ") + e.what());
    return;
  }
  ++open_;
}

void Listener::reap(std::unique_lock<std::mutex>& lock) {
  std::list<Connection> finished;
  for (auto it = connections_.begin(); it != connections_.end();) {
    // Taken before the splice, after which the iterator walks the other list.
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), connections_, it);
    it = next;
  }
  if (finished.empty()) return;
  // done was seen under the lock, so these threads have nothing left but to return. Joining them
  // unlocked keeps other connections from waiting; the caller gets the lock back held.
  lock.unlock();
  for (Connection& c : finished) c.thread.join();
  lock.lock();
}

void Listener::serve(int fd) {
  std::string req;
  char buf[2048];
  auto tooLarge = [&] {
    plain(fd, true, 431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
  };
  // The whole header must arrive within the time-out, however slowly it trickles in.
  const Clock::time_point deadline = Clock::now() + options_.headerTimeout;
  std::size_t end;
  // The search restarts from the front after each read, so a blank line split between two reads is
  // still found.
  while ((end = req.find("\r\n\r\n")) == std::string::npos) {
    if (req.size() > kHeaderLimit) return tooLarge();
    // Rounded up, so that 0.4 ms left waits 1 ms instead of turning into a poll of 0 that returns
    // at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    req.append(buf, std::size_t(n));
  }
  // One read can bring both the excess and the blank line, which ends the loop before its own
  // check.
  if (end > kHeaderLimit) return tooLarge();
  std::string_view line = std::string_view(req).substr(0, req.find("\r\n"));
  std::size_t sp1 = line.find(' ');
  // For "GET /metrics HTTP/1.1" the blanks are at 3 and 12, so the target is the 8 characters from
  // 4.
  std::size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
    return plain(fd, true, 400, "Bad Request", "400 Bad Request");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view path = target.substr(0, target.find('?'));
  const bool isGet = method == "GET", isHead = method == "HEAD";

  // The path is judged before the method, so a POST to an unknown path gets 404 and not 405.
  if (path != "/metrics" && path != "/healthz" && path != "/backup") {
    return plain(fd, !isHead, 404, "Not Found", "404 page not found");
  }
  if (!isGet && !isHead) {
    return reply(fd, true, 405, "Method Not Allowed", "text/plain; charset=utf-8",
                 "Method Not Allowed\n", "Allow: GET, HEAD\r\nX-Content-Type-Options: nosniff\r\n");
  }

  if (path == "/metrics") {
    std::string body = exposition(hooks_.gauges ? hooks_.gauges() : Gauges{});
    return reply(fd, isGet, 200, "OK", "text/plain; version=0.0.4; charset=utf-8", body);
  }
  if (path == "/healthz") {
    Result<void> health = hooks_.health ? hooks_.health() : Result<void>(fail("unavailable"));
    if (health) return plain(fd, isGet, 200, "OK", "ok");
    return plain(fd, isGet, 503, "Service Unavailable", health.message());
  }
  // The copy is taken into memory inside the read transaction and sent after it: a read
  // transaction that lasted as long as a slow download would hold back the pages that writers
  // free and keep the store from enlarging its mapping. The file holds only names and times,
  // so it is small.
  if (!hooks_.backup) return plain(fd, isGet, 404, "Not Found", "404 page not found");
  std::string copy;
  Result<void> r = hooks_.backup([&copy](std::string_view bytes) -> Result<void> {
    copy.append(bytes);
    return {};
  });
  // Nothing has been sent yet, so a copy that fails midway can still be answered with a clean 500.
  if (!r) return plain(fd, isGet, 500, "Internal Server Error", "backup failed: " + r.message());
  reply(fd, isGet, 200, "OK", "application/octet-stream", copy,
        "Content-Disposition: attachment; filename=\"" + backupName() + "\"\r\n");
}

}  // namespace qs::metrics
