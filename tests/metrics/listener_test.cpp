// The operator's listener on its own, with stand-in hooks: addresses it takes and refuses, and
// what it answers when the service is down or a backup fails.
#include "metrics/listener.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "main/http_client.hpp"

namespace qs::metrics {
namespace {

using qs::testing::HttpReply;
using qs::testing::rawRequest;
using qs::testing::request;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client connection that does only what the test tells it to.
class RawClient {
 public:
  explicit RawClient(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Before connecting, so that the window the server sees is small from the start.
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Reads until the server closes, for at most `patience`; true when it closed.
  bool closedWithin(std::chrono::milliseconds patience) {
    const auto until = Clock::now() + patience;
    char buf[4096];
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A backup large enough that a reader who takes none of it leaves the sender blocked.
ListenerHooks hooksWithLargeBackup(std::atomic<bool>& copied) {
  ListenerHooks hooks;
  hooks.health = [] { return Result<void>(); };
  hooks.backup = [&copied](const BackupSink& sink) -> Result<void> {
    const std::string piece(1 << 20, 'b');
    for (int i = 0; i < 64; ++i) {
      if (auto r = sink(piece); !r) return r;
    }
    copied = true;
    return {};
  };
  return hooks;
}

TEST(Listener, Addresses) {
  struct Case {
    std::string addr;
    bool ok;
    std::string error;  // part of the message when refused
  } cases[] = {
      {"127.0.0.1:0", true, ""},
      {"[::1]:0", true, ""},
      {"127.0.0.1", false, "missing port"},
      {"127.0.0.1:http", false, "bad port"},
      {"127.0.0.1:65536", false, "bad port"},
      {"localhost:0", false, "bad address"},
      {"[::1:0", false, "bad address"},
  };
  for (const Case& c : cases) {
    auto l = Listener::start(c.addr, {});
    EXPECT_EQ(l.ok(), c.ok) << c.addr;
    if (l.ok()) {
      EXPECT_NE(l.value()->port(), 0) << c.addr;
    } else {
      EXPECT_NE(l.message().find("metrics listen " + c.addr + ": " + c.error), std::string::npos)
          << l.message();
    }
  }
  // A port in use is refused with the system's words.
  auto first = Listener::start("127.0.0.1:0", {});
  ASSERT_TRUE(first.ok());
  auto second = Listener::start("127.0.0.1:" + std::to_string(first.value()->port()), {});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.message().find("Address already in use"), std::string::npos) << second.message();
}

TEST(Listener, HealthAndBackupFailures) {
  std::atomic<bool> healthy{true};
  std::atomic<bool> storeFull{false};
  std::atomic<bool> backupFails{false};
  ListenerHooks hooks;
  hooks.gauges = [] { return Gauges{.queues = 3}; };
  hooks.health = [&]() -> Result<void> {
    if (!healthy) return fail("unavailable");
    if (storeFull) return fail("store not writable: No space left on device");
    return {};
  };
  hooks.backup = [&](const BackupSink& sink) -> Result<void> {
    if (auto r = sink("part one,"); !r) return r;
    if (backupFails) return fail("disk on fire");
    return sink("part two");
  };
  auto l = Listener::start("127.0.0.1:0", hooks);
  ASSERT_TRUE(l.ok()) << l.message();
  const uint16_t port = l.value()->port();

  EXPECT_EQ(request(port, "GET", "/healthz").status, 200);
  healthy = false;
  HttpReply down = request(port, "GET", "/healthz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "unavailable\n");
  healthy = true;
  storeFull = true;
  HttpReply full = request(port, "GET", "/healthz");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "store not writable: No space left on device\n");

  HttpReply b = request(port, "GET", "/backup");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "part one,part two");
  EXPECT_EQ(b.header("content-length"), "17");
  EXPECT_EQ(b.header("content-disposition").rfind("attachment; filename=\"queues-", 0), 0u);
  // A copy that fails half-way is never sent as if it were whole.
  backupFails = true;
  HttpReply broken = request(port, "GET", "/backup");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "backup failed: disk on fire\n");

  HttpReply m = request(port, "GET", "/metrics");
  EXPECT_NE(m.body.find("\nqueue_server_queues 3\n"), std::string::npos);

  // Oversized or broken requests are answered and the listener goes on serving.
  EXPECT_EQ(rawRequest(port, "GET /metrics HTTP/1.1\r\nX: " + std::string(10000, 'a') + "\r\n\r\n")
                .status,
            431);
  EXPECT_EQ(rawRequest(port, "garbage\r\n\r\n").status, 400);
  EXPECT_EQ(request(port, "GET", "/metrics").status, 200);
}

// Neither a client that sends nothing, nor one that sends half a header, nor a backup reader
// that takes nothing holds up a probe. Each probe gets a second here; in fact it takes
// about a millisecond, while before, one stalled client held every probe for ten seconds.
TEST(Listener, ProbesAreAnsweredBesideStalledClientsAndASlowBackupReader) {
  std::atomic<bool> copied{false};
  ListenerOptions options;
  options.headerTimeout = 60s;  // the stalled clients stay for the whole test
  auto l = Listener::start("127.0.0.1:0", hooksWithLargeBackup(copied), options);
  ASSERT_TRUE(l.ok()) << l.message();
  const uint16_t port = l.value()->port();

  RawClient silent(port);
  RawClient halfHeader(port);
  RawClient slowReader(port, 4096);
  ASSERT_TRUE(silent.connected() && halfHeader.connected() && slowReader.connected());
  ASSERT_TRUE(halfHeader.send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(slowReader.send("GET /backup HTTP/1.1\r\n\r\n"));
  for (auto until = Clock::now() + 10s; !copied && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(copied) << "the backup was never taken";

  Clock::duration slowest{};
  for (int i = 0; i < 10; ++i) {
    for (const char* path : {"/healthz", "/metrics"}) {
      const auto start = Clock::now();
      HttpReply r = request(port, "GET", path);
      slowest = std::max(slowest, Clock::now() - start);
      EXPECT_EQ(r.status, 200) << path;
    }
  }
  EXPECT_LT(slowest, 1s) << std::chrono::duration<double, std::milli>(slowest).count() << " ms";
}

// A header must be whole within its time-out, however it trickles in; the connection is then
// closed without a reply, and the listener serves on.
TEST(Listener, AHeaderNotWholeInTimeIsClosed) {
  ListenerOptions options;
  options.headerTimeout = 300ms;
  ListenerHooks hooks;
  hooks.health = [] { return Result<void>(); };
  auto l = Listener::start("127.0.0.1:0", hooks, options);
  ASSERT_TRUE(l.ok()) << l.message();
  const uint16_t port = l.value()->port();

  RawClient silent(port), trickling(port);
  ASSERT_TRUE(silent.connected() && trickling.connected());
  const auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    trickling.send("GET /metrics HTTP/1.1\r\n");
    for (int i = 0; i < 100 && !stop; ++i) {
      if (!trickling.send("X-Slow: 1\r\n")) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(silent.closedWithin(10s));
  EXPECT_GE(Clock::now() - start, 250ms);  // not before its time-out
  EXPECT_TRUE(trickling.closedWithin(10s));
  stop = true;
  dribble.join();
  EXPECT_EQ(request(port, "GET", "/healthz").status, 200);
}

// Connections past the cap are answered 503 at once; once those served end, there is room again.
TEST(Listener, ConnectionsPastTheCapAreRefused) {
  ListenerOptions options;
  options.headerTimeout = 60s;
  options.maxConnections = 3;
  ListenerHooks hooks;
  hooks.health = [] { return Result<void>(); };
  auto l = Listener::start("127.0.0.1:0", hooks, options);
  ASSERT_TRUE(l.ok()) << l.message();
  const uint16_t port = l.value()->port();

  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(held.back()->connected());
  }
  // Accepted in the order they came: the three hold every place.
  HttpReply busy = request(port, "GET", "/healthz");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "too many connections\n");

  held.clear();
  int status = 0;
  for (auto until = Clock::now() + 10s; status != 200 && Clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    status = request(port, "GET", "/healthz").status;
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace qs::metrics
