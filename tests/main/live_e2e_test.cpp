// The live channel through the real executable: the HTTP upgrade, the hub, the registry's
// activity record and the queue list's counts.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "hub/ws_client.hpp"
#include "main/http_client.hpp"
#include "main/process.hpp"
#include "main/server_fixture.hpp"
#include "registry/registry.hpp"
#include "store/store.hpp"

namespace qs::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LiveTest : public ServerFixture {
 protected:
  static std::unique_ptr<WsClient> connect(uint16_t port, const std::string& id) {
    auto c = std::make_unique<WsClient>();
    EXPECT_TRUE(c->connect(port, "/q/" + id + "/ws")) << c->handshakeReply();
    return c;
  }

  // Reads texts until one satisfies pred (snapshots of earlier changes may come first).
  static std::string readUntil(WsClient& c,
                               const std::function<bool(const boost::json::object&)>& pred) {
    for (int i = 0; i < 50; ++i) {
      auto t = c.readText();
      if (!t) return "";
      auto v = boost::json::parse(*t);
      if (v.is_object() && pred(v.as_object())) return *t;
    }
    return "";
  }
};

TEST_F(LiveTest, JoinLeaveAndSnapshotsReachEveryViewer) {
  auto s = start();
  const std::string id = create(s->port(), "name=live");
  auto a = connect(s->port(), id);
  auto b = connect(s->port(), id);
  EXPECT_EQ(a->handshakeReply().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);

  ASSERT_TRUE(a->sendText(R"({"type":"init","token":""})"));
  EXPECT_EQ(a->readText(), R"({"type":"hello","yourEntryId":null})");
  EXPECT_EQ(
      a->readText(),
      R"({"avgDuration":null,"avgInterval":null,"counter":0,"entries":[],"name":"live","type":"state"})");
  ASSERT_TRUE(b->sendText(R"({"type":"init"})"));
  EXPECT_EQ(b->readText(), R"({"type":"hello","yourEntryId":null})");
  b->readText();

  ASSERT_TRUE(a->sendText(R"({"type":"join","name":"Аня"})"));
  auto joined = boost::json::parse(a->readText().value_or("{}")).as_object();
  ASSERT_EQ(joined.at("type").as_string(), "joined");
  const std::string entry(joined.at("yourEntryId").as_string());
  const std::string token(joined.at("yourToken").as_string());
  EXPECT_EQ(token.size(), 32u);

  auto hasEntry = [](const boost::json::object& o) {
    return o.at("type").as_string() == "state" && !o.at("entries").as_array().empty();
  };
  std::string sa = readUntil(*a, hasEntry);
  std::string sb = readUntil(*b, hasEntry);
  EXPECT_EQ(sa, sb);
  EXPECT_NE(sa.find("\"name\":\"Аня\""), std::string::npos) << sa;
  EXPECT_EQ(sa.find(token), std::string::npos);
  auto list = boost::json::parse(request(s->port(), "GET", "/queues").body).as_array();
  EXPECT_EQ(list[0].at("count").as_int64(), 1);

  // A new connection with the token acts for the entry.
  auto c = connect(s->port(), id);
  ASSERT_TRUE(c->sendText(R"({"type":"init","token":")" + token + "\"}"));
  EXPECT_EQ(c->readText(), "{\"type\":\"hello\",\"yourEntryId\":\"" + entry + "\"}");
  ASSERT_TRUE(c->sendText(R"({"type":"done"})"));
  auto empty = [](const boost::json::object& o) {
    return o.at("type").as_string() == "state" && o.at("entries").as_array().empty() &&
           o.at("counter").as_int64() == 1;
  };
  EXPECT_FALSE(readUntil(*b, empty).empty());
}

TEST_F(LiveTest, GracePeriodRunsOutAndJoinsAreRecorded) {
  // The server is killed below; its joins' activity times are written without waiting.
  auto s = start({{"QUEUE_SERVER_TEST_GRACE_MS", "300"}, {"QUEUE_SERVER_TEST_TOUCH_MS", "0"}});
  const std::string id = create(s->port(), "name=grace");
  std::this_thread::sleep_for(5ms);  // so the join's time differs from the creation time
  auto a = connect(s->port(), id);
  ASSERT_TRUE(a->sendText(R"({"type":"join"})"));
  auto joined = boost::json::parse(a->readText().value_or("{}")).as_object();
  const std::string entry(joined.at("yourEntryId").as_string());
  ASSERT_TRUE(a->sendText(R"({"type":"mark_done","entryId":")" + entry + "\"}"));
  auto pending = [](const boost::json::object& o) {
    auto& e = o.at("entries").as_array();
    return o.at("type").as_string() == "state" && !e.empty() &&
           e[0].as_object().at("status").as_string() == "pending_removal";
  };
  EXPECT_FALSE(readUntil(*a, pending).empty());
  auto removed = [](const boost::json::object& o) {
    return o.at("type").as_string() == "state" && o.at("entries").as_array().empty();
  };
  EXPECT_FALSE(readUntil(*a, removed).empty());

  // The join's activity time reached the store.
  s->kill();
  auto opened = store::open(db());
  ASSERT_TRUE(opened.ok()) << opened.message();
  std::string record;
  (void)opened.value()->view([&](store::Tx& tx) -> Result<void> {
    if (auto b = tx.bucket("queues"))
      if (auto v = b->get(id)) record = std::string(*v);
    return {};
  });
  auto meta = registry::decodeMeta(record);
  ASSERT_TRUE(meta.ok()) << record;
  EXPECT_GT(meta->LastActiveAt, meta->CreatedAt) << record;
}

// A queue loaded at start has nothing live until its first connection; once every connection
// has gone, the next one finds the same queue: its places, its numbering, its count in the list.
TEST_F(LiveTest, AQueueKeepsItsPlacesWhileNobodyWatchesIt) {
  std::string id;
  {
    auto s = start();
    id = create(s->port(), "name=loaded");
    s->kill();
  }
  auto s = start();
  auto a = connect(s->port(), id);
  ASSERT_TRUE(a->sendText(R"({"type":"join","name":"Аня"})"));
  auto joined = boost::json::parse(a->readText().value_or("{}")).as_object();
  ASSERT_EQ(joined.at("type").as_string(), "joined");
  const std::string entry(joined.at("yourEntryId").as_string());
  a->close();
  a.reset();
  // Long enough, as a rule, for the queue's loop to let go of its last connection; the outcome
  // is the same either way.
  std::this_thread::sleep_for(200ms);
  auto list = boost::json::parse(request(s->port(), "GET", "/queues").body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("count").as_int64(), 1);

  auto b = connect(s->port(), id);
  ASSERT_TRUE(b->sendText(R"({"type":"init"})"));
  EXPECT_EQ(b->readText(), R"({"type":"hello","yourEntryId":null})");
  auto state = boost::json::parse(b->readText().value_or("{}")).as_object();
  ASSERT_EQ(state.at("type").as_string(), "state");
  EXPECT_EQ(state.at("counter").as_int64(), 1);
  ASSERT_EQ(state.at("entries").as_array().size(), 1u);
  EXPECT_EQ(state.at("entries").as_array()[0].as_object().at("id").as_string(), entry);
  ASSERT_TRUE(b->sendText(R"({"type":"join","name":"Боря"})"));
  auto second = boost::json::parse(b->readText().value_or("{}")).as_object();
  ASSERT_EQ(second.at("type").as_string(), "joined");
  auto twoEntries = [](const boost::json::object& o) {
    return o.at("type").as_string() == "state" && o.at("entries").as_array().size() == 2;
  };
  std::string both = readUntil(*b, twoEntries);
  ASSERT_FALSE(both.empty());
  EXPECT_NE(both.find("\"number\":2"), std::string::npos) << both;
}

TEST_F(LiveTest, OutOfDescriptorsConnectedClientsAreStillServed) {
  auto s = start({}, 64);
  const uint16_t port = s->port();
  const std::string id = create(port, "name=full");
  auto a = connect(port, id);
  auto b = connect(port, id);
  ASSERT_TRUE(a->sendText(R"({"type":"init"})"));
  ASSERT_TRUE(b->sendText(R"({"type":"init"})"));
  ASSERT_NE(
      readUntil(*a,
                [](const boost::json::object& m) { return m.at("type").as_string() == "state"; }),
      "");
  ASSERT_NE(
      readUntil(*b,
                [](const boost::json::object& m) { return m.at("type").as_string() == "state"; }),
      "");
  // A keep-alive HTTP client, connected before the flood.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket keep(io);
  keep.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const std::string get = "GET /queues HTTP/1.1\r\nHost: a\r\n\r\n";
  // Sends the request and reads one whole reply, for up to five seconds.
  auto answered = [&] {
    boost::system::error_code ec;
    boost::asio::write(keep, boost::asio::buffer(get), ec);
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      const std::size_t head = got.find("\r\n\r\n");
      const std::size_t cl = got.find("Content-Length: ");
      if (head != std::string::npos && cl != std::string::npos &&
          got.size() >= head + 4 + std::stoul(got.substr(cl + 16)))
        break;
      pollfd p{keep.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(keep.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
           got.find("\"name\":\"full\"") != std::string::npos;
  };
  ASSERT_TRUE(answered());

  // Far more connections than descriptors: the server takes what it can, the rest wait.
  std::vector<std::unique_ptr<WsClient>> flood;
  for (int i = 0; i < 150; ++i) {
    auto c = std::make_unique<WsClient>();
    if (c->connectTcp(port)) flood.push_back(std::move(c));
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(s->running());
  EXPECT_NE(s->log().find("accept: "), std::string::npos)
      << "the flood did not use up the descriptors";
  // The client connected before is answered meanwhile.
  EXPECT_TRUE(answered());

  // Once descriptors are free again, new clients are served and the viewers connected before
  // see each other's changes. (The live channel is not exercised during the exhaustion: the
  // sanitizer's check of an object's type probes memory through a pipe, which then fails.)
  flood.clear();
  HttpReply r;
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    r = request(port, "GET", "/queues");
    if (r.status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 200) << s->log();
  ASSERT_TRUE(b->sendText(R"({"type":"join","name":"Вера"})"));
  EXPECT_NE(readUntil(*a,
                      [](const boost::json::object& m) {
                        return m.at("type").as_string() == "state" &&
                               m.at("entries").as_array().size() == 1;
                      }),
            "");
  // The failures were logged a bounded number of times, not once per retry.
  const std::string log = s->log();
  std::size_t lines = 0;
  for (std::size_t p = log.find("accept: "); p != std::string::npos;
       p = log.find("accept: ", p + 1))
    ++lines;
  EXPECT_LE(lines, 2u) << log;
}

}  // namespace
}  // namespace qs::testing
