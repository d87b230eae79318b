// The real executable against abusive clients: queue-creation floods, other sites' pages, the
// limits read from the environment, and a log that outside text cannot flood.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "main/http_client.hpp"
#include "main/process.hpp"
#include "main/server_fixture.hpp"

namespace qs::testing {
namespace {

using namespace std::chrono_literals;

class HostileTest : public ServerFixture {
 protected:
  static HttpReply createAs(uint16_t port, const std::string& extra) {
    return request(port, "POST", "/new",
                   "Content-Type: application/x-www-form-urlencoded\r\n" + extra, "name=x");
  }
};

TEST_F(HostileTest, CreationsPerAddressAreLimited) {
  auto s = start({{"QUEUE_SERVER_MAX_CREATES_PER_HOUR", "3"}});
  const uint16_t port = s->port();
  // The test talks to the server over loopback, as the local proxy would: X-Real-IP names the
  // client.
  const std::string flooder = "X-Real-IP: 203.0.113.5\r\n";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(createAs(port, flooder).status, 303) << i;
  HttpReply refused = createAs(port, flooder);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "слишком много новых очередей с одного адреса, попробуйте позже\n");
  const int retry =
      std::stoi(refused.header("retry-after").empty() ? "0" : refused.header("retry-after"));
  EXPECT_GT(retry, 3500);
  EXPECT_LE(retry, 3600);

  // Someone else on the same server still creates.
  EXPECT_EQ(createAs(port, "X-Real-IP: 203.0.113.6\r\n").status, 303);
  // One IPv6 client has a whole /64.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(createAs(port, "X-Real-IP: 2001:db8:1:2::" + std::to_string(i + 1) + "\r\n").status,
              303);
  EXPECT_EQ(createAs(port, "X-Real-IP: 2001:db8:1:2:ffff::9\r\n").status, 429);
  EXPECT_EQ(createAs(port, "X-Real-IP: 2001:db8:1:3::1\r\n").status, 303);
  // The refused creations made no queue.
  const std::string list = request(port, "GET", "/queues").body;
  EXPECT_EQ(std::count(list.begin(), list.end(), '{'), 8);
}

TEST_F(HostileTest, OtherSitesAreRefused) {
  auto s = start({{"APP_URL", "https://queue.example"}});
  const uint16_t port = s->port();
  const std::string id = create(port, "name=a");
  ASSERT_FALSE(id.empty());
  const std::string here = "127.0.0.1:" + std::to_string(port);
  const std::string upgrade =
      "Connection: Upgrade, close\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string origin;  // the Origin line, or empty for none
    int create, live;
  };
  const Case cases[] = {
      {"no Origin", "", 303, 101},
      {"this server's address", "Origin: http://" + here + "\r\n", 303, 101},
      {"the public address", "Origin: https://queue.example\r\n", 303, 101},
      {"another site", "Origin: https://elsewhere.example\r\n", 403, 403},
      {"another port", "Origin: http://127.0.0.1:1\r\n", 403, 403},
      {"an opaque origin", "Origin: null\r\n", 403, 403},
  };
  for (const Case& c : cases) {
    HttpReply made =
        request(port, "POST", "/new",
                "Content-Type: application/x-www-form-urlencoded\r\n" + c.origin, "name=o");
    EXPECT_EQ(made.status, c.create) << c.name;
    HttpReply live = rawRequest(
        port,
        "GET /q/" + id + "/ws HTTP/1.1\r\nHost: " + here + "\r\n" + upgrade + c.origin + "\r\n",
        ReadTo::kUpgradeHead);
    EXPECT_EQ(live.status, c.live) << c.name;
    if (c.create == 403) {
      EXPECT_EQ(made.body, "Forbidden\n") << c.name;
      EXPECT_EQ(live.body, "Forbidden\n") << c.name;
      EXPECT_EQ(live.header("sec-websocket-version"), "13") << c.name;
    }
  }
  // The Origin check comes after the method: a HEAD from another site is told 405.
  HttpReply head = rawRequest(
      port,
      "HEAD /q/" + id + "/ws HTTP/1.1\r\nHost: " + here + "\r\n" + upgrade + "Origin: null\r\n\r\n",
      ReadTo::kUpgradeHead);
  EXPECT_EQ(head.status, 405);
}

TEST_F(HostileTest, LimitsThatDoNotParseEndStartUp) {
  const char* names[] = {"QUEUE_SERVER_MAX_JOINS_PER_MINUTE",
                         "QUEUE_SERVER_MAX_ENTRIES_PER_ADDRESS",
                         "QUEUE_SERVER_MAX_CREATES_PER_HOUR",
                         "QUEUE_SERVER_MAX_ENTRIES_PER_QUEUE",
                         "QUEUE_SERVER_HEADER_TIMEOUT",
                         "QUEUE_SERVER_BODY_TIMEOUT",
                         "QUEUE_SERVER_IDLE_TIMEOUT",
                         "QUEUE_SERVER_REQUEST_BUFFER_BYTES",
                         "QUEUE_SERVER_MAX_ACTIONS_PER_ADDRESS",
                         "QUEUE_SERVER_MAX_PENDING_PER_ADDRESS",
                         "QUEUE_SERVER_RESTORE_IMMUNITY",
                         "QUEUE_SERVER_MAX_CONNECTIONS_PER_ADDRESS"};
  for (const char* name : names) {
    for (const char* bad : {"ten", "-1", "1.5", " 5", "99999999999999999999999"}) {
      ServerProcess p({{"DB_PATH", db()}, {name, bad}});
      EXPECT_EQ(p.wait(30s), 1) << name << "=" << bad;
      EXPECT_NE(p.log().find(std::string(" bad ") + name + ": \""), std::string::npos) << p.log();
    }
  }
  // 0 turns a limit off; every setting together still starts.
  std::map<std::string, std::string> all;
  for (const char* name : names) all[name] = "0";
  auto s = start(all);
  EXPECT_EQ(createAs(s->port(), "").status, 303);
}

TEST_F(HostileTest, TheHeaderDeadlineComesFromTheEnvironment) {
  auto s = start({{"QUEUE_SERVER_HEADER_TIMEOUT", "1"}});
  // A header that never ends: the server closes the connection after a second, without a reply.
  const auto before = std::chrono::steady_clock::now();
  HttpReply r = rawRequest(s->port(), "GET / HTTP/1.1\r\nHost: a\r\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
}

TEST_F(HostileTest, OutsideTextInTheLogIsBoundedAndRepeatsAreHeldBack) {
  auto s = start({{"APP_URL", ""}});
  const uint16_t port = s->port();
  const std::string id = create(port, "name=a");
  const std::string host(900'000, 'h');
  for (int i = 0; i < 5; ++i) {
    HttpReply r = rawRequest(port, "GET /q/" + id + "/qr.png HTTP/1.1\r\nHost: " + host +
                                       "\r\nConnection: close\r\n\r\n");
    // Too long an address for a QR code (500); the line is written before that is known.
    EXPECT_NE(r.status, 0);
  }
  const std::string log = s->log();
  EXPECT_LT(log.size(), 2000u);
  // The derived-URL line: the host cut short, then an ellipsis.
  const std::string head = "APP_URL not set, using derived URL: http://";
  const std::size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  const std::size_t hostStart = at + head.size();
  const std::size_t hostEnd = log.find_first_not_of('h', hostStart);
  ASSERT_NE(hostEnd, std::string::npos) << log;
  EXPECT_GT(hostEnd, hostStart) << log;
  const std::string cut = "…\n";
  EXPECT_EQ(log.compare(hostEnd, cut.size(), cut), 0) << log;
  EXPECT_LE(hostEnd - hostStart, 200u - 7);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);  // the two start-up lines and one QR line
}

}  // namespace
}  // namespace qs::testing
