// The operator's listener on its own, with stand-in hooks: addresses it takes and refuses, and
// what it answers when the service is down or a backup fails.
#include "metrics/listener.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "main/http_client.hpp"

namespace qs::metrics {
namespace {

using qs::testing::HttpReply;
using qs::testing::rawRequest;
using qs::testing::request;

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
  std::atomic<bool> backupFails{false};
  ListenerHooks hooks;
  hooks.gauges = [] { return Gauges{.queues = 3, .entries = 9}; };
  hooks.healthy = [&] { return healthy.load(); };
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
  EXPECT_NE(m.body.find("\nqueue_server_entries 9\n"), std::string::npos);

  // Oversized or broken requests are answered and the listener goes on serving.
  EXPECT_EQ(rawRequest(port, "GET /metrics HTTP/1.1\r\nX: " + std::string(10000, 'a') + "\r\n\r\n").status, 431);
  EXPECT_EQ(rawRequest(port, "garbage\r\n\r\n").status, 400);
  EXPECT_EQ(request(port, "GET", "/metrics").status, 200);
}

}  // namespace
}  // namespace qs::metrics
