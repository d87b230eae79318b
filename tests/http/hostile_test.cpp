// Clients that try to make the server misbehave: trailers that once grew the field arena under
// the request's views, connections that stall or trickle, and many connections holding
// unfinished bodies. Deadlines are shortened; nothing here depends on timing beyond bounds of
// several seconds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "http/server.hpp"

namespace qs::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A reply more than the socket buffers of both ends hold.
constexpr std::size_t kBig = 32 << 20;

// A server with echo routes and short deadlines, run by two threads.
class Hostile : public ::testing::Test {
 protected:
  void start(ServerOptions options) {
    auto router = std::make_shared<Router>();
    // Echoes the fields that the parser keeps, as they read when the handler runs.
    auto echo = [](const std::shared_ptr<Exchange>& ex) {
      const Request& r = ex->request();
      Response out;
      out.body = "host=" + std::string(r.host) + "\nconnection=" + std::string(r.connection) +
                 "\nupgrade=" + std::string(r.upgrade) + "\ntype=" + std::string(r.contentType) +
                 "\nkey=" + std::string(r.wsKey) + "\nproto=" + std::string(r.forwardedProto) +
                 "\nencoding=" + std::string(r.acceptEncoding) + "\nbody=" + std::string(r.body) +
                 "\n";
      ex->respond(std::move(out));
    };
    router->handle("GET /echo", echo);
    router->handle("POST /echo", echo);
    router->handle("GET /big", [](const std::shared_ptr<Exchange>& ex) {
      Response out;
      out.body.assign(kBig, 'b');
      ex->respond(std::move(out));
    });
    router->handle("GET /up", [this](const std::shared_ptr<Exchange>& ex) {
      ex->upgrade("HTTP/1.1 101 Switching Protocols\r\n\r\n", [this](Socket s, Hold place) {
        takenPlace_ = std::move(place);
        taken_.set_value(std::move(s));
      });
    });
    server_ = std::make_unique<Server>(io_, router, options);
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).ok());
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  tcp::socket connect() {
    tcp::socket s(client_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    return s;
  }

  static void send(tcp::socket& s, const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
  }

  // Reads until the server closes or `limit` passes; what arrived.
  static std::string readAll(tcp::socket& s, std::chrono::milliseconds limit = 10s) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  // True when the server closes the connection within `limit`; while waiting, `tick` runs
  // every 100 ms (a client that keeps trickling bytes).
  static bool closedWithin(tcp::socket& s, std::chrono::milliseconds limit,
                           const std::function<void()>& tick = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      if (tick) tick();
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
    }
    return false;
  }

  // Waits until the server's accounting satisfies pred, up to `limit`.
  bool bufferedBecomes(const std::function<bool(std::size_t)>& pred,
                       std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(server_->bufferedBytes())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred(server_->bufferedBytes());
  }

  asio::io_context io_;
  asio::io_context client_;
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
  std::promise<Socket> taken_;
  Hold takenPlace_;  // what the live side would keep beside the socket
};

ServerOptions shortDeadlines() {
  ServerOptions o;
  o.headerTimeout = 500ms;
  o.bodyTimeout = 500ms;
  o.idleTimeout = 500ms;
  return o;
}

TEST_F(Hostile, TrailerFieldsLeaveTheRequestAsTheHeaderHadIt) {
  start(ServerOptions{});
  const std::string kept =
      "Connection: close, " + std::string(2000, 'c') +
      "\r\nUpgrade: u\r\nContent-Type: t\r\n"
      "Sec-WebSocket-Key: k\r\nX-Forwarded-Proto: https\r\nAccept-Encoding: gzip\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> want;  // lines of the reply that must be there
  };
  const Case cases[] = {
      {"every kept field in a trailer",
       "POST /echo HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n" +
           kept + "\r\n",
       {"host=h\n", "connection=keep-alive\n", "upgrade=\n", "type=\n", "key=\n", "proto=\n",
        "encoding=\n", "body=abc\n"}},
      {"200 kB Host, chunked body, 300 kB Connection trailer",
       "GET /echo HTTP/1.1\r\nHost: " + std::string(200'000, 'h') +
           "\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\nConnection: " +
           std::string(300'000, 'x') + "\r\n\r\n",
       {"host=" + std::string(200'000, 'h') + "\n", "connection=\n"}},
      {"unclean path with a 2 kB trailer",
       "GET //abc" + std::string(64, 'd') +
           "?q HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
           "1\r\nx\r\n0\r\nConnection: " +
           std::string(2000, 'z') + "\r\n\r\n",
       {"HTTP/1.1 301 ", "Location: /abc" + std::string(64, 'd') + "?q\r\n"}},
  };
  for (const Case& c : cases) {
    tcp::socket s = connect();
    send(s, c.request + "GET /echo HTTP/1.1\r\nHost: after\r\nConnection: close\r\n\r\n");
    const std::string got = readAll(s);
    for (const std::string& w : c.want) {
      EXPECT_NE(got.find(w), std::string::npos) << c.name << ": " << w.substr(0, 60) << "\n"
                                                << got.substr(0, 300);
    }
    // The connection goes on with the next request.
    EXPECT_NE(got.find("host=after\n"), std::string::npos) << c.name;
  }
}

// Waits until pred holds, up to ten seconds.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(20ms);
  return pred();
}

// One address holds at most its cap of connections, idle or live; the one past it is answered
// 503 and closed, and a place comes back when a connection goes.
TEST_F(Hostile, OneAddressHoldsAtMostItsConnections) {
  for (unsigned cap : {3u, 0u}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    ServerOptions o;
    o.maxConnectionsPerAddress = cap;
    o.loopbackIsProxy = false;
    TearDown();
    threads_.clear();
    io_.restart();
    start(o);
    std::vector<tcp::socket> held;
    for (int i = 0; i < 3; ++i) held.push_back(connect());
    // The third is the one a handler hands to the live side: it keeps its place there.
    send(held[2], "GET /up HTTP/1.1\r\nHost: a\r\n\r\n");
    Socket live = taken_.get_future().get();
    taken_ = {};
    ASSERT_TRUE(eventually([&] { return server_->openConnections() == 3; }));
    tcp::socket over = connect();
    send(over, "GET /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const std::string got = readAll(over, 5s);
    if (cap == 0) {
      EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
      continue;
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(server_->connectionsOf("127.0.0.1"), 3u);
    // The live connection gives its place back when it goes.
    live.close();
    takenPlace_.reset();
    ASSERT_TRUE(eventually([&] { return server_->connectionsOf("127.0.0.1") == 2; }));
    tcp::socket again = connect();
    send(again, "GET /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(readAll(again).find("HTTP/1.1 200 OK"), std::string::npos);
  }
}

// Through the local proxy a connection counts against the client its X-Real-IP names, once its
// header is read: the proxy itself is never capped, a client behind it is, in any spelling.
TEST_F(Hostile, TheProxysConnectionsCountAgainstTheClientsTheyName) {
  ServerOptions o;
  o.maxConnectionsPerAddress = 2;
  start(o);
  auto ask = [&](tcp::socket& s, const std::string& realIp) {
    send(s, "GET /echo HTTP/1.1\r\nHost: a\r\nX-Real-IP: " + realIp + "\r\n\r\n");
    char buf[4096];
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      boost::system::error_code ec;
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return got.substr(0, got.find("\r\n"));
  };
  // Many connections of the proxy before they name anybody.
  std::vector<tcp::socket> proxy;
  for (int i = 0; i < 6; ++i) proxy.push_back(connect());
  struct Case {
    const char* realIp;
    const char* status;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", "HTTP/1.1 200 OK"},
      {"2001:db8:1:2:ffff::2", "HTTP/1.1 200 OK"},
      {"2001:db8:1:2::3", "HTTP/1.1 503 Service Unavailable"},  // the same /64: closed
      {"::ffff:198.51.100.4", "HTTP/1.1 200 OK"},
      {"198.51.100.4", "HTTP/1.1 200 OK"},
      {"198.51.100.4", "HTTP/1.1 503 Service Unavailable"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ask(proxy[i], cases[i].realIp), cases[i].status) << cases[i].realIp;
  }
  EXPECT_EQ(server_->connectionsOf("2001:db8:1:2::9"), 2u);
  // A kept-alive connection of the proxy that next names another client moves with it.
  EXPECT_EQ(ask(proxy[0], "203.0.113.1"), "HTTP/1.1 200 OK");
  EXPECT_EQ(server_->connectionsOf("2001:db8:1:2::9"), 1u);
  tcp::socket next = connect();
  EXPECT_EQ(ask(next, "2001:db8:1:2::7"), "HTTP/1.1 200 OK");
}

// A body whose framing is refused is never read as a request of its own: the refusal ends
// the connection, and nothing pipelined behind it is served.
TEST_F(Hostile, ARefusedTransferCodingEndsTheConnection) {
  start(ServerOptions{});
  struct Case {
    const char* coding;
    const char* status;
  };
  const Case cases[] = {
      {"identity, chunked", "HTTP/1.1 501 "},
      {"chunked, identity", "HTTP/1.1 400 "},
      {"chunked, chunked", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    tcp::socket s = connect();
    // The body is a whole request when read as anything but one chunked body.
    const std::string smuggled = "GET /echo HTTP/1.1\r\nHost: smuggled\r\n\r\n";
    std::ostringstream chunk;
    chunk << std::hex << smuggled.size() << "\r\n" << smuggled << "\r\n0\r\n\r\n";
    send(s, "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + std::string(c.coding) +
                "\r\n\r\n" + chunk.str() + "GET /echo HTTP/1.1\r\nHost: after\r\n\r\n");
    const std::string got = readAll(s);
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.coding << "\n" << got;
    EXPECT_EQ(got.find("host="), std::string::npos) << c.coding << "\n" << got;
    EXPECT_TRUE(closedWithin(s, 1s)) << c.coding;
  }
}

TEST_F(Hostile, DeadlinesCloseStalledAndTricklingClients) {
  start(shortDeadlines());
  struct Case {
    const char* name;
    std::string sent;
    std::string trickle;  // sent again every 100 ms while waiting
  };
  const Case cases[] = {
      {"idle before any byte", "", ""},
      {"idle after a reply", "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"header stalls", "GET /echo HTTP/1.1\r\nHost: a\r\n", ""},
      // Reads do not extend the header's deadline.
      {"header trickles a byte at a time", "GET /echo HTTP/1.1\r\n", "X"},
      {"body stalls", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nab", ""},
      {"chunked body stalls",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", ""},
  };
  for (const Case& c : cases) {
    tcp::socket s = connect();
    send(s, c.sent);
    auto tick = [&] {
      if (!c.trickle.empty()) send(s, c.trickle);
    };
    EXPECT_TRUE(closedWithin(s, 10s, tick)) << c.name;
  }
}

TEST_F(Hostile, ABodyThatKeepsComingOutlivesTheHeaderDeadline) {
  start(shortDeadlines());
  tcp::socket s = connect();
  send(s, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 20\r\n\r\n");
  // Twenty bytes over two seconds: four times the header's deadline, each read well within
  // the body's.
  for (int i = 0; i < 20; ++i) {
    send(s, "b");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(readAll(s, 2s).find("body=" + std::string(20, 'b')), std::string::npos);
}

// Deadlines that move later as a connection is used are kept to, not cut short by the earlier
// ones they replaced.
TEST_F(Hostile, ABusyKeepAliveConnectionOutlivesEveryDeadline) {
  start(shortDeadlines());
  tcp::socket s = connect();
  // Two seconds of requests, four times each deadline, with pauses well within them.
  std::string got;
  char buf[4096];
  for (int i = 0; i < 20; ++i) {
    send(s, "GET /echo HTTP/1.1\r\nHost: n" + std::to_string(i) + "\r\n\r\n");
    const std::string want = "host=n" + std::to_string(i) + "\n";
    boost::system::error_code ec;
    while (got.find(want) == std::string::npos && !ec)
      got.append(buf, s.read_some(asio::buffer(buf), ec));
    ASSERT_FALSE(ec) << "request " << i << ": " << ec.message();
    std::this_thread::sleep_for(100ms);
  }
}

// A connection between requests waits for bytes without reading, and only after a read that
// emptied the socket. A request that ends exactly where a read ends leaves the socket holding
// whatever came behind it: that must be read on, not waited for (no further bytes would come).
// The lengths run across the first and later read sizes, so that one of them ends exactly there
// whichever way the reads fall.
TEST_F(Hostile, ARequestEndingWhereAReadEndsIsFollowedByTheNext) {
  start(ServerOptions{});
  const std::string next = "GET /echo HTTP/1.1\r\nHost: next\r\nConnection: close\r\n\r\n";
  // A request of exactly `total` bytes, its padding in a header field or in the body.
  auto sized = [](std::size_t total, bool inBody) {
    if (inBody) {
      const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 00000\r\n\r\n";
      std::string len = std::to_string(total - head.size());
      len.insert(0, 5 - len.size(), '0');
      return "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + len + "\r\n\r\n" +
             std::string(total - head.size(), 'b');
    }
    const std::string bare = "GET /echo HTTP/1.1\r\nHost: a\r\nX-Pad: \r\n\r\n";
    return "GET /echo HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(total - bare.size(), 'p') +
           "\r\n\r\n";
  };
  for (const std::size_t around : {4096u, 8192u, 20480u}) {
    for (std::size_t total = around - 3; total <= around + 3; ++total) {
      for (const bool inBody : {false, true}) {
        tcp::socket s = connect();
        send(s, sized(total, inBody) + next);
        const std::string got = readAll(s);
        EXPECT_NE(got.find("host=next"), std::string::npos)
            << total << " bytes, padded in the " << (inBody ? "body" : "header");
      }
    }
  }
}

// A client that goes, before its request is whole or between requests, gives its connection back
// at once, not when a deadline passes; so does one that is refused while it still sends.
TEST_F(Hostile, AClientThatLeavesIsLetGoAtOnce) {
  ServerOptions o;
  o.headerTimeout = o.bodyTimeout = o.idleTimeout = 60s;
  start(o);
  struct Case {
    const char* name;
    std::string sent;
    bool readReply;  // waits for a reply before leaving
  };
  const Case cases[] = {
      {"before any byte", "", false},
      {"mid-header", "GET /echo HTTP/1.1\r\nHost:", false},
      {"mid-body", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\nname=", false},
      {"between requests", "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", true},
      // Refused: what it still sends after the reply is read and dropped, in many reads, until
      // it goes.
      {"refused while sending",
       "GET /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n" +
           std::string(30'000, 'x'),
       true},
  };
  for (const Case& c : cases) {
    tcp::socket s = connect();
    ASSERT_TRUE(eventually([&] { return server_->openConnections() == 1; })) << c.name;
    send(s, c.sent);
    if (c.readReply) {
      std::string got;
      char buf[4096];
      boost::system::error_code ec;
      while (got.find("\r\n\r\n") == std::string::npos && !ec)
        got.append(buf, s.read_some(asio::buffer(buf), ec));
      EXPECT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << c.name << ": " << got;
    }
    s.close();
    EXPECT_TRUE(eventually([&] { return server_->openConnections() == 0; })) << c.name;
  }
}

// A client that asks for a reply and never reads it is dropped like one that stalls its body.
TEST_F(Hostile, AReplyThatIsNeverReadIsDropped) {
  start(shortDeadlines());
  tcp::socket s(client_);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
  send(s, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  // Six times the deadline without reading; what the kernel buffered still comes, the rest not.
  std::this_thread::sleep_for(3s);
  const std::string got = readAll(s);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_LT(got.size(), kBig);
}

TEST_F(Hostile, UnfinishedBodiesStayWithinTheBudget) {
  ServerOptions o;
  o.bufferBudget = 512 * 1024;
  start(o);
  // Forty clients announce 10 MB forms and send 100 kB of each: 4 MB against a budget of 512 kB.
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 10000000\r\n\r\n";
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(connect());
    send(clients.back(), head + std::string(100'000, 'n'));
    // The first one holds its bytes before the others come, and keeps them.
    if (i == 0) {
      ASSERT_TRUE(bufferedBecomes([](std::size_t b) { return b >= 100'000; }));
    }
  }
  // Each connection may go past its share only by one growth step of its body.
  const std::size_t bound = o.bufferBudget + 40 * 32 * 1024 + 256 * 1024;
  int refused = 0;
  bool firstRefused = false;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_LE(server_->bufferedBytes(), bound);
    pollfd p{clients[i].native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      const std::string got = readAll(clients[i], 2s);
      if (got.rfind("HTTP/1.1 503 ", 0) == 0) {
        ++refused;
        if (i == 0) firstRefused = true;
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(firstRefused);
  EXPECT_LE(server_->bufferedBytes(), bound);

  // A small request still gets through while the budget is spent.
  tcp::socket small = connect();
  send(small, "GET /echo HTTP/1.1\r\nHost: small\r\nConnection: close\r\n\r\n");
  EXPECT_NE(readAll(small).find("host=small"), std::string::npos);

  // Gone clients give their bytes back.
  clients.clear();
  EXPECT_TRUE(bufferedBecomes([](std::size_t b) { return b == 0; })) << server_->bufferedBytes();
}

TEST_F(Hostile, IdleKeepAliveConnectionsHoldAlmostNothing) {
  start(ServerOptions{});
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(connect());
    // A request with a large header first: what it needed is given back after the reply.
    send(idle.back(),
         "GET /echo HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(100'000, 'p') + "\r\n\r\n");
    std::string got;
    char buf[4096];
    while (got.find("body=\n") == std::string::npos) {
      const std::size_t n = idle.back().read_some(asio::buffer(buf));
      got.append(buf, n);
    }
  }
  EXPECT_TRUE(bufferedBecomes([](std::size_t b) { return b <= 50 * 1024; }))
      << server_->bufferedBytes();
}

TEST_F(Hostile, AHeaderTooLargeForTheBudgetIsRefused) {
  ServerOptions o;
  o.bufferBudget = 128 * 1024;
  start(o);
  tcp::socket holder = connect();
  // Holds most of the budget with an unfinished body.
  send(holder, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n" +
                   std::string(60'000, 'b'));
  ASSERT_TRUE(bufferedBecomes([](std::size_t b) { return b >= 60'000; }));
  tcp::socket big = connect();
  send(big, "GET /echo HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(200'000, 'p') + "\r\n\r\n");
  EXPECT_EQ(readAll(big).rfind("HTTP/1.1 503 ", 0), 0u);
}

TEST_F(Hostile, TheLiveChannelGetsKeepaliveProbesAndNoDeadline) {
  start(shortDeadlines());
  tcp::socket s = connect();
  send(s, "GET /up HTTP/1.1\r\nHost: a\r\n\r\n");
  auto fut = taken_.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  tcp::socket up = fut.get();
  const int fd = up.native_handle();
  auto opt = [fd](int level, int name) {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
  };
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 4);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), 120'000);
  // A fixed send buffer of 64 KiB as the kernel counts it (it doubles the 32 KiB asked for).
  EXPECT_EQ(opt(SOL_SOCKET, SO_SNDBUF), 64 * 1024);
  // Three times every deadline later the socket is still open.
  EXPECT_FALSE(closedWithin(s, 1500ms)) << "the HTTP deadline closed the live channel";
  EXPECT_TRUE(up.is_open());
}

// What the HTTP side of a live channel held is given back when the socket is handed over, not
// when a deadline of the finished request would have passed.
TEST_F(Hostile, AHandedOverConnectionGivesBackWhatItHeld) {
  ServerOptions o;
  o.headerTimeout = o.bodyTimeout = o.idleTimeout = 60s;
  start(o);
  tcp::socket s = connect();
  send(s, "GET /up HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(100'000, 'p') + "\r\n\r\n");
  auto fut = taken_.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  tcp::socket up = fut.get();
  // The request's deadlines are a minute long; the bytes come back within seconds.
  EXPECT_TRUE(bufferedBecomes([](std::size_t b) { return b == 0; }, 5s))
      << server_->bufferedBytes();
}

}  // namespace
}  // namespace qs::http
