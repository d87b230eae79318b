// The operator's listener wired to a service running in this process: what a full disk does to
// /healthz, and the refusals of every limit counted under their own labels.
#include "main/ops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "hub/ws_client.hpp"
#include "main/app.hpp"
#include "main/http_client.hpp"
#include "metrics/metrics.hpp"
#include "metrics/scrape.hpp"
#include "store/file.hpp"
#include "store/fillable_file.hpp"
#include "temp_dir.hpp"

namespace qs::app {
namespace {

using namespace std::chrono_literals;
using qs::testing::HttpReply;
using qs::testing::request;
using qs::testing::sample;
using qs::testing::WsClient;

using testutil::FillableFile;

// The service on an ephemeral port of 127.0.0.1, its store on a disk that can be filled, and
// the operator's listener beside it.
class Service {
 public:
  explicit Service(const std::function<void(Config&)>& adjust = {}) {
    Config c;
    c.dbPath = dir_.path("queues.db");
    c.listenHost = "127.0.0.1";
    c.port = 0;
    c.threads = 2;
    c.registry.wrapFile =
        [full = full_](std::unique_ptr<store::File> f) -> std::unique_ptr<store::File> {
      return std::make_unique<FillableFile>(std::move(f), full);
    };
    if (adjust) adjust(c);
    app_ = std::make_unique<App>(std::move(c));
    auto opened = app_->openRegistry();
    EXPECT_TRUE(opened.ok()) << opened.message();
    auto listening = app_->listen();
    EXPECT_TRUE(listening.ok()) << listening.message();
    app_->start();
    auto ops = startOpsListener(*app_, "127.0.0.1:0");
    EXPECT_TRUE(ops.ok()) << ops.message();
    if (ops) ops_ = std::move(ops).value();
  }
  ~Service() {
    ops_.reset();
    app_.reset();
  }

  uint16_t port() const { return app_->port(); }
  uint16_t opsPort() const { return ops_ ? ops_->port() : 0; }
  void fillDisk(bool full) { *full_ = full; }

  // POST /new; the status of the reply.
  int create(const std::string& extraHeaders = "") {
    return request(port(), "POST", "/new",
                   "Content-Type: application/x-www-form-urlencoded\r\n" + extraHeaders, "name=q")
        .status;
  }
  // A queue made through POST /new, by its identifier.
  std::string newQueue() {
    HttpReply r = request(port(), "POST", "/new",
                          "Content-Type: application/x-www-form-urlencoded\r\n", "name=q");
    EXPECT_EQ(r.status, 303) << r.head;
    std::string loc = r.header("location");
    return loc.size() > 3 ? loc.substr(3) : std::string();
  }

 private:
  testutil::TempDir dir_{"ops-app"};
  std::shared_ptr<std::atomic<bool>> full_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<App> app_;
  std::unique_ptr<metrics::Listener> ops_;
};

TEST(OpsApp, AFullDiskMakesHealthSayTheStoreIsNotWritableUntilACommitSucceeds) {
  Service s;
  ASSERT_EQ(request(s.opsPort(), "GET", "/healthz").status, 200);
  s.fillDisk(true);
  // Two failures may be a passing spell; the third in a row is a store that takes no writes.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(s.create(), 500);
    HttpReply h = request(s.opsPort(), "GET", "/healthz");
    if (i < 3) {
      EXPECT_EQ(h.status, 200) << "after failure " << i;
    } else {
      EXPECT_EQ(h.status, 503);
      EXPECT_EQ(h.body, "store not writable: No space left on device\n");
    }
  }
  const std::string m = request(s.opsPort(), "GET", "/metrics").body;
  EXPECT_GE(sample(m, "queue_server_store_commit_failures_total{op=\"create\"}").value_or(0), 3);
  EXPECT_GE(
      sample(m, "queue_server_http_requests_total{route=\"/new\",status=\"500\"}").value_or(0), 3);

  s.fillDisk(false);
  EXPECT_EQ(s.create(), 303);
  EXPECT_EQ(request(s.opsPort(), "GET", "/healthz").status, 200);
}

// Reads texts until one holds needle.
bool readUntil(WsClient& c, std::string_view needle) {
  for (int i = 0; i < 50; ++i) {
    auto t = c.readText();
    if (!t) return false;
    if (t->find(needle) != std::string::npos) return true;
  }
  return false;
}

std::unique_ptr<WsClient> joined(uint16_t port, const std::string& id) {
  auto c = std::make_unique<WsClient>();
  EXPECT_TRUE(c->connect(port, "/q/" + id + "/ws")) << c->handshakeReply();
  c->sendText(R"({"type":"init"})");
  c->sendText(R"({"type":"join","name":"a"})");
  return c;
}

TEST(OpsApp, EveryLimitCountsItsRefusalsUnderItsOwnLabel) {
  struct Case {
    std::string limit;
    std::function<void(Config&)> adjust;
    std::function<void(Service&)> provoke;  // makes exactly one refusal of that limit
  } cases[] = {
      {"creates_per_hour", [](Config& c) { c.maxCreatesPerHour = 1; },
       [](Service& s) {
         EXPECT_EQ(s.create(), 303);
         EXPECT_EQ(s.create(), 429);
       }},
      {"origin",
       {},
       [](Service& s) { EXPECT_EQ(s.create("Origin: https://elsewhere.example\r\n"), 403); }},
      {"origin",
       {},
       [](Service& s) {
         const std::string id = s.newQueue();
         HttpReply r = qs::testing::rawRequest(
             s.port(), "GET /q/" + id +
                           "/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, close\r\n"
                           "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: "
                           "https://elsewhere.example\r\n\r\n");
         EXPECT_EQ(r.status, 403);
       }},
      {"request_buffer", [](Config& c) { c.http.bufferBudget = 1; },
       [](Service& s) {
         // Past the room every connection has, a body needs the budget.
         HttpReply r = request(s.port(), "POST", "/new",
                               "Content-Type: application/x-www-form-urlencoded\r\n",
                               "name=" + std::string(64 * 1024, 'a'));
         EXPECT_EQ(r.status, 503);
       }},
      {"header_timeout", [](Config& c) { c.http.headerTimeout = 200ms; },
       [](Service& s) {
         WsClient c;
         ASSERT_TRUE(c.connectTcp(s.port()));
         c.sendRaw("GET / HTTP/1.1\r\n");
         EXPECT_TRUE(c.waitClosed());
       }},
      {"body_timeout", [](Config& c) { c.http.bodyTimeout = 200ms; },
       [](Service& s) {
         WsClient c;
         ASSERT_TRUE(c.connectTcp(s.port()));
         c.sendRaw("POST /new HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nna");
         EXPECT_TRUE(c.waitClosed());
       }},
      {"joins_per_minute", [](Config& c) { c.registry.hub.maxJoinsPerMinute = 1; },
       [](Service& s) {
         auto c = joined(s.port(), s.newQueue());
         ASSERT_TRUE(readUntil(*c, "\"type\":\"joined\""));
         c->sendText(R"({"type":"done"})");
         c->sendText(R"({"type":"join","name":"a"})");
         EXPECT_TRUE(readUntil(*c, "too_many_joins"));
       }},
      {"entries_per_address", [](Config& c) { c.registry.hub.maxEntriesPerAddress = 1; },
       [](Service& s) {
         const std::string id = s.newQueue();
         auto a = joined(s.port(), id);
         ASSERT_TRUE(readUntil(*a, "\"type\":\"joined\""));
         auto b = joined(s.port(), id);
         EXPECT_TRUE(readUntil(*b, "too_many_entries"));
       }},
      {"entries_per_queue",
       [](Config& c) {
         c.registry.hub.maxEntriesPerQueue = 1;
         c.registry.hub.maxEntriesPerAddress = 0;
       },
       [](Service& s) {
         const std::string id = s.newQueue();
         auto a = joined(s.port(), id);
         ASSERT_TRUE(readUntil(*a, "\"type\":\"joined\""));
         auto b = joined(s.port(), id);
         EXPECT_TRUE(readUntil(*b, "queue_full"));
       }},
  };
  // Live connections and hub loops, which each case must leave as it found them.
  auto held = [] {
    const std::string text = metrics::exposition({});
    return sample(text, "queue_server_ws_connections").value_or(-1) +
           sample(text, "queue_server_live_hubs").value_or(-1);
  };
  const double idle = held();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Service s(c.adjust);
    auto figures = [&] {
      std::map<std::string, double> out;
      const std::string text = metrics::exposition({});
      for (const char* l :
           {"joins_per_minute", "entries_per_address", "entries_per_queue", "creates_per_hour",
            "request_buffer", "header_timeout", "body_timeout", "origin"}) {
        out[l] = sample(text, "queue_server_limit_refusals_total{limit=\"" + std::string(l) + "\"}")
                     .value_or(-1);
      }
      return out;
    };
    const auto before = figures();
    c.provoke(s);
    // The count may follow the reply by a moment.
    auto after = figures();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         after[c.limit] == before.at(c.limit) && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      after = figures();
    }
    for (const auto& [limit, was] : before) {
      EXPECT_EQ(after[limit] - was, limit == c.limit ? 1 : 0) << limit;
    }
    // The service is stopped only once it has let go of the live connections the case closed:
    // a hub loop still holding one when the threads stop is never freed.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         held() != idle && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(held(), idle);
  }
}

}  // namespace
}  // namespace qs::app
