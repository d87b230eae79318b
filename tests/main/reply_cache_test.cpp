// The replies the service keeps between requests: the queue list and its gzip form, and the QR
// pictures. Every reply must be what a fresh build would give at that moment, so each step of
// a queue's life is followed by a request that compares the kept bytes with a fresh build.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/rand.hpp"
#include "hub/ws_client.hpp"
#include "main/app.hpp"
#include "main/http_client.hpp"
#include "pages/gunzip.hpp"
#include "qr/png.hpp"
#include "temp_dir.hpp"

namespace qs::testing {
namespace {

using pages::testing::gunzip;
using namespace std::chrono_literals;

constexpr int64_t kDayMs = 24LL * 60 * 60 * 1000;

class ReplyCacheTest : public ::testing::Test {
 protected:
  void start(std::string appUrl = "") {
    app::Config c;
    c.dbPath = tmp_.path("queues.db");
    c.appUrl = std::move(appUrl);
    c.listenHost = "127.0.0.1";
    c.port = 0;
    c.threads = 2;
    c.registry.clock = [this] { return TimePoint(std::chrono::milliseconds(nowMs_.load())); };
    app_ = std::make_unique<app::App>(c);
    ASSERT_TRUE(app_->openRegistry().ok());
    ASSERT_TRUE(app_->listen().ok());
    app_->start();
    port_ = app_->port();
  }
  void TearDown() override {
    viewers_.clear();
    app_.reset();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // One request on its own connection; headers are whole lines, the Host field among them.
  HttpReply send(const std::string& method, const std::string& target, const std::string& headers) {
    return rawRequest(
        port_, method + " " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
  }
  HttpReply get(const std::string& target, const std::string& more = "") {
    return send("GET", target, "Host: " + host() + "\r\n" + more);
  }

  std::string create(const std::string& name) {
    HttpReply r = rawRequest(
        port_, "POST /new HTTP/1.1\r\nHost: " + host() +
                   "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: " +
                   std::to_string(5 + name.size()) + "\r\n\r\nname=" + name);
    EXPECT_EQ(r.status, 303) << r.head;
    const std::string loc = r.header("location");
    return loc.size() == 11 ? loc.substr(3) : std::string();
  }

  // A viewer of queue id that has said hello; with join it also takes a number and waits until
  // a snapshot shows `entries` entries.
  WsClient& view(const std::string& id) {
    viewers_.push_back(std::make_unique<WsClient>());
    WsClient& c = *viewers_.back();
    EXPECT_TRUE(c.connect(port_, "/q/" + id + "/ws")) << c.handshakeReply();
    EXPECT_TRUE(c.sendText(R"({"type":"init"})"));
    awaitEntries(c, -1);
    return c;
  }
  // Reads until a snapshot with n entries (n < 0: the first snapshot).
  static void awaitEntries(WsClient& c, int n) {
    for (int i = 0; i < 50; ++i) {
      auto t = c.readText();
      ASSERT_TRUE(t.has_value());
      auto v = boost::json::parse(*t).as_object();
      if (v.at("type").as_string() != "state") continue;
      if (n < 0 || static_cast<int>(v.at("entries").as_array().size()) == n) return;
    }
    FAIL() << "no snapshot with " << n << " entries";
  }

  void advanceDays(int days) { nowMs_ += days * kDayMs; }

  testutil::TempDir tmp_{"reply-cache"};
  std::atomic<int64_t> nowMs_{msNow()};
  std::unique_ptr<app::App> app_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<WsClient>> viewers_;
};

// Both forms of the list, checked against a fresh build of it; returns the plain bytes.
std::string listBoth(const std::function<HttpReply(const std::string&)>& get,
                     const std::string& fresh) {
  HttpReply plain = get("");
  HttpReply zipped = get("Accept-Encoding: gzip\r\n");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, fresh);
  EXPECT_EQ(zipped.header("content-encoding"), "gzip");
  EXPECT_EQ(gunzip(zipped.body).value_or("(not gzip)"), fresh);
  return plain.body;
}

TEST_F(ReplyCacheTest, TheListIsRebuiltAfterEachChangeItShowsAndOnlyThen) {
  start();
  std::string a, b;
  WsClient* first = nullptr;
  struct Step {
    const char* name;
    std::function<void()> act;
    bool changes;  // whether the list shows something new afterwards
  } steps[] = {
      {"a create", [&] { a = create("%D0%9A%D0%B0%D1%81%D1%81%D0%B0"); }, true},
      {"a viewer who does not join", [&] { view(a); }, false},
      {"a join",
       [&] {
         first = &view(a);
         ASSERT_TRUE(first->sendText(R"({"type":"join"})"));
         awaitEntries(*first, 1);
       },
       true},
      {"a second join",
       [&] {
         WsClient& c = view(a);
         ASSERT_TRUE(c.sendText(R"({"type":"join"})"));
         awaitEntries(c, 2);
       },
       true},
      {"a leave",
       [&] {
         ASSERT_TRUE(first->sendText(R"({"type":"done"})"));
         awaitEntries(*first, 1);
       },
       true},
      {"time passes", [&] { advanceDays(15); }, false},
      {"another create", [&] { b = create("b"); }, true},
      {"a sweep", [&] { app_->registry().runCleanup(); }, true},  // a is idle for 15 days
      {"a drop", [&] { app_->registry().drop(b); }, true},
  };
  auto request = [&](const std::string& more) { return get("/queues", more); };
  std::string before = listBoth(request, "[]");
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Both forms are kept before the step, so a stale one would be served after it.
    listBoth(request, app_->registry().listJSON());
    s.act();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string after = listBoth(request, app_->registry().listJSON());
    EXPECT_EQ(after != before, s.changes) << before << " -> " << after;
    before = after;
  }
  EXPECT_EQ(before, "[]");
}

TEST_F(ReplyCacheTest, TheListIsCompressedByThePagesRuleAndSaysItVaries) {
  start();
  for (const char* name : {"a", "%D0%91", "c"}) create(name);
  const std::string fresh = app_->registry().listJSON();
  struct Row {
    const char* name;
    std::string fields;
    bool gzip;
  } rows[] = {
      {"a browser's list", "Accept-Encoding: gzip, deflate, br\r\n", true},
      {"no field", "", false},
      {"another coding alone", "Accept-Encoding: br\r\n", false},
      {"upper case is not gzip", "Accept-Encoding: GZIP\r\n", false},
      {"q-values are not read", "Accept-Encoding: gzip;q=0\r\n", true},
      {"x-gzip holds gzip", "Accept-Encoding: x-gzip\r\n", true},
      {"only the first field counts", "Accept-Encoding: identity\r\nAccept-Encoding: gzip\r\n",
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      HttpReply reply = send(method, "/queues", "Host: " + host() + "\r\n" + r.fields);
      ASSERT_EQ(reply.status, 200) << reply.head;
      EXPECT_EQ(reply.header("content-type"), "application/json");
      EXPECT_EQ(reply.header("vary"), "Accept-Encoding");
      EXPECT_EQ(reply.has("content-encoding"), r.gzip);
      if (r.gzip) {
        EXPECT_EQ(reply.header("content-encoding"), "gzip");
      }
      if (std::string(method) == "HEAD") {
        // The same fields as the GET, its length among them, and no body.
        HttpReply g = send("GET", "/queues", "Host: " + host() + "\r\n" + r.fields);
        EXPECT_EQ(reply.header("content-length"), std::to_string(g.body.size()));
        EXPECT_EQ(reply.body, "");
      } else {
        EXPECT_EQ(r.gzip ? gunzip(reply.body).value_or("(not gzip)") : reply.body, fresh);
        EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
      }
    }
  }
}

TEST_F(ReplyCacheTest, APictureIsKeptPerQueueAndBaseAndGoesWithTheQueue) {
  start();
  const std::string id = create("q");
  const std::string other = create("other");
  WsClient* viewer = nullptr;
  struct Row {
    const char* name;
    std::function<void()> act;
    std::string fields;  // besides Host: 127.0.0.1:port unless a Host is given
    int status;
    std::string encodes;  // the address the picture must hold ("" for a 404)
    std::size_t kept;     // pictures kept afterwards
  } rows[] = {
      {"the first request", nullptr, "", 200, "http://" + host() + "/q/" + id, 1},
      {"the same again", nullptr, "", 200, "http://" + host() + "/q/" + id, 1},
      {"another Host", nullptr, "Host: queue.example.org\r\n", 200,
       "http://queue.example.org/q/" + id, 2},
      {"X-Forwarded-Proto https", nullptr, "X-Forwarded-Proto: https\r\n", 200,
       "https://" + host() + "/q/" + id, 3},
      {"another queue", nullptr, "", 200, "http://" + host() + "/q/" + other, 4},
      {"a join changes no picture",
       [&] {
         viewer = &view(id);
         ASSERT_TRUE(viewer->sendText(R"({"type":"join"})"));
         awaitEntries(*viewer, 1);
       },
       "", 200, "http://" + host() + "/q/" + id, 4},
      // The other queue was active just now (created after the clock moved), this one not.
      {"a sweep takes the queue's pictures",
       [&] {
         advanceDays(15);
         app_->registry().touch(other);
         app_->registry().runCleanup();
       },
       "", 404, "", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.act) r.act();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string target =
        "/q/" + (r.encodes.find(other) != std::string::npos ? other : id) + "/qr.png";
    const std::string fields =
        r.fields.find("Host:") == 0 ? r.fields : "Host: " + host() + "\r\n" + r.fields;
    HttpReply reply = send("GET", target, fields);
    ASSERT_EQ(reply.status, r.status) << reply.head;
    if (!r.encodes.empty()) {
      EXPECT_EQ(reply.header("content-type"), "image/png");
      EXPECT_EQ(reply.header("cache-control"), "public, max-age=86400");
      EXPECT_EQ(reply.body, qr::makeQrPng(r.encodes).value());
    }
    EXPECT_EQ(app_->pictures().size(), r.kept);
  }
}

TEST_F(ReplyCacheTest, WithAPublicAddressEveryHostSharesOnePicture) {
  start("https://queue.example.org");
  const std::string id = create("q");
  for (const char* h : {"Host: 127.0.0.1\r\n", "Host: elsewhere\r\nX-Forwarded-Proto: https\r\n"}) {
    SCOPED_TRACE(h);
    HttpReply reply = send("GET", "/q/" + id + "/qr.png", h);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, qr::makeQrPng("https://queue.example.org/q/" + id).value());
    EXPECT_EQ(app_->pictures().size(), 1u);
  }
}

// A socket with a small receive buffer that sends one request and reads its reply only when
// asked: the server meets a full socket and must wait for room.
class SlowReader {
 public:
  SlowReader(uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(fd_, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  }
  ~SlowReader() { ::close(fd_); }
  // Reads up to n bytes (all of the stream when n is 0).
  std::string read(std::size_t n = 0) {
    std::string got;
    char buf[4096];
    while (n == 0 || got.size() < n) {
      const ssize_t k =
          ::recv(fd_, buf, n == 0 ? sizeof buf : std::min(sizeof buf, n - got.size()), 0);
      if (k <= 0) break;
      got.append(buf, static_cast<std::size_t>(k));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

TEST_F(ReplyCacheTest, ALargeListGoesFromItsPagesToSlowAndVanishingReaders) {
  start();
  // Names of random letters, so that the gzip form too is well above the size kept in pages of its
  // own.
  constexpr int kQueues = 1500;
  std::vector<std::promise<bool>> made(kQueues);
  for (int i = 0; i < kQueues; ++i) {
    app_->registry().create(randHex(50),
                            [&made, i](Result<std::shared_ptr<registry::QueueInstance>> r) {
                              made[i].set_value(r.ok());
                            });
  }
  for (auto& m : made) ASSERT_TRUE(m.get_future().get());
  const std::string fresh = app_->registry().listJSON();
  ASSERT_GT(fresh.size(), 2 * app::ListCache::kPagesFrom);

  struct Row {
    const char* name;
    std::string fields;
    bool gzip;
  } rows[] = {{"plain", "", false}, {"gzip", "Accept-Encoding: gzip\r\n", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string request = "GET /queues HTTP/1.1\r\nHost: " + host() + "\r\n" + r.fields;
    HttpReply whole = send("GET", "/queues", "Host: " + host() + "\r\n" + r.fields);
    ASSERT_EQ(whole.status, 200);
    ASSERT_GT(whole.body.size(), app::ListCache::kPagesFrom);
    EXPECT_EQ(r.gzip ? gunzip(whole.body).value_or("(not gzip)") : whole.body, fresh);

    // Kept-alive and read late: the body comes whole, then the next reply on the connection.
    SlowReader slow(port_, request + "\r\n" + request + "Connection: close\r\n\r\n");
    std::this_thread::sleep_for(200ms);
    const std::string both = slow.read();
    const std::string head = whole.head + "\r\n";
    const std::size_t second = both.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(both.substr(both.find("\r\n\r\n") + 4, whole.body.size()), whole.body);
    EXPECT_EQ(both.substr(both.find("\r\n\r\n", second) + 4), whole.body);

    // A reader that goes away in the middle of the body ends only its own connection.
    {
      SlowReader gone(port_, request + "\r\n");
      EXPECT_EQ(gone.read(1000).size(), 1000u);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(send("GET", "/queues", "Host: " + host() + "\r\n" + r.fields).body, whole.body);
  }

  // A reply still under way when a change makes a new build sends the bytes it began with to its
  // end, although its build goes as soon as the last of them is in the socket.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const HttpReply before = send("GET", "/queues", "Host: " + host() + "\r\n" + r.fields);
    SlowReader late(port_, "GET /queues HTTP/1.1\r\nHost: " + host() + "\r\n" + r.fields +
                               "Connection: close\r\n\r\n");
    std::this_thread::sleep_for(200ms);
    create("later");
    ASSERT_NE(send("GET", "/queues", "Host: " + host() + "\r\n" + r.fields).body, before.body);
    const std::string got = late.read();
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), before.body);
  }
}

}  // namespace
}  // namespace qs::testing
