/*
 * Runs a real server on the loopback address and talks to it with raw bytes over a blocking
 * socket. The fixture registers a few routes, starts two threads on one io_context, and offers
 * exchange, which sends bytes and collects replies until enough have come or the server closes.
 * The tests then search the collected text for order, completeness, status lines and closing.
 * Shutdown order matters, because replies may still be on their way from other threads.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

#include "http/form.hpp"

namespace qs::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A server on an ephemeral port with a few echo routes, run by two threads.
class ServerFixture : public ::testing::Test {
 protected:
  // The tests lean on both numbers: a 5000-byte field has to overflow the header limit of 4096,
  // and a 100-byte body the cap of 64.
  void SetUp() override { startWith(ServerOptions{4096, 64}); }

  void startWith(ServerOptions options) {
    auto router = std::make_shared<Router>();
    router->handle("GET /echo", [](const std::shared_ptr<Exchange>& ex) {
      Response r;
      r.contentType = "text/plain";
      // For Host: a this is 17 bytes long, the Content-Length that the HEAD test expects.
      r.body =
          "path=" + std::string(ex->request().path) + " host=" + std::string(ex->request().host);
      ex->respond(std::move(r));
    });
    router->handle("POST /form", [](const std::shared_ptr<Exchange>& ex) {
      Response r;
      r.body = "name=" + formValue(ex->request(), "name").value_or("<none>") +
               (ex->request().bodyTooLarge ? " large" : "");
      ex->respond(std::move(r));
    });
    // Answers from another thread, later, as the store-backed routes do.
    // The threads are joined before the server goes: the last one to let go of its exchange
    // must not outlive the io_context its connection belongs to.
    router->handle("GET /later", [this](const std::shared_ptr<Exchange>& ex) {
      // Handlers may run on either server thread, so additions to the vector need the lock.
      std::lock_guard lock(laterMu_);
      later_.emplace_back([ex] {
        Response r;
        r.body = "later";
        ex->respond(std::move(r));
      });
    });
    // Far more than the socket buffers hold: most of it is written after the first write
    // found the socket full.
    router->handle("GET /big", [](const std::shared_ptr<Exchange>& ex) {
      Response r;
      r.body = bigBody();
      ex->respond(std::move(r));
    });
    server_ = std::make_unique<Server>(io_, router, options);
    // Port 0 lets the system choose a free port; exchange asks the server which one it got.
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).ok());
    server_->start();
    // Started last, because run() returns as soon as it has no work: the server must already be
    // waiting for connections.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    {
      // Joining under the lock cannot deadlock, since the threads being joined do not take it.
      std::lock_guard lock(laterMu_);
      for (auto& t : later_) t.join();
      later_.clear();
    }
    // Pending work would keep run() going, so without this the joins below might not end.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Sends raw bytes and reads until the server closes or `until` replies have arrived.
  std::string exchange(const std::string& bytes, int until = 0) {
    // The client makes blocking calls, so its own context is never run. With until at 0 the loop
    // ends only when the server closes or the read fails, so that form suits requests that end the
    // connection; otherwise the test would hang.
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    // Written beside the reading, so that a long pipeline cannot fill both directions.
    std::thread writer([&] {
      // The server may close before everything is written, as it can after a bad request, so a
      // write error is no failure here.
      boost::system::error_code ignored;
      asio::write(s, asio::buffer(bytes), ignored);
    });
    std::string got;
    char buf[65536];
    boost::system::error_code ec;
    while (true) {
      if (until > 0 && countReplies(got) >= until) break;
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    // The writer uses s and bytes by reference and must end before they go.
    writer.join();
    return got;
  }

  // Counts complete replies (head + Content-Length body) in the bytes.
  static int countReplies(const std::string& s) {
    int n = 0;
    std::size_t pos = 0;
    while (true) {
      std::size_t end = s.find("\r\n\r\n", pos);
      if (end == std::string::npos) return n;
      std::size_t cl = s.find("Content-Length: ", pos);
      std::size_t len = 0;
      // A Content-Length beyond this head belongs to a later reply and is ignored. The label is 16
      // characters long, and stoul stops at the line's end. A HEAD reply announces a body that
      // does not follow, so it cannot be counted this way.
      if (cl != std::string::npos && cl < end) len = std::stoul(s.substr(cl + 16, 20));
      // An interim 100 reply has no body but counts as one reply, which the continue case allows
      // for.
      if (s.compare(pos, 12, "HTTP/1.1 100") == 0) len = 0;
      if (s.size() < end + 4 + len) return n;
      pos = end + 4 + len;
      ++n;
    }
  }

  static const std::string& bigBody() {
    static const std::string body = [] {
      std::string b;
      // Rising numbers make the stretches of the body differ, so a lost, repeated or swapped piece
      // fails the comparison. The loop stops once 12 MiB is reached, and the static is built once
      // even if several threads ask for it together.
      for (int i = 0; b.size() < (12 << 20); ++i) b += std::to_string(i) + ",";
      return b;
    }();
    return body;
  }

  // Declared first and so destroyed last, after the server that was built on it.
  asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
  std::mutex laterMu_;
  std::vector<std::thread> later_;
};

TEST_F(ServerFixture, KeepAliveAndPipelining) {
  std::string two = exchange(
      "GET /echo HTTP/1.1\r\nHost: a\r\n\r\nGET /later HTTP/1.1\r\nHost: b\r\n\r\n"
      "GET /echo?x HTTP/1.1\r\nHost: c:81\r\n\r\n",
      3);
  auto first = two.find("path=/echo host=a");
  auto second = two.find("later");
  auto third = two.find("path=/echo host=c:81");
  ASSERT_NE(first, std::string::npos) << two;
  ASSERT_NE(second, std::string::npos) << two;
  ASSERT_NE(third, std::string::npos) << two;
  // The middle reply comes from another thread, yet the third, which could be ready sooner, must
  // wait behind it.
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(two.find("Connection: close"), std::string::npos);
}

// Replies answered at once and later, many in one pipeline, and replies larger than a socket
// takes at once: each arrives whole and in order.
TEST_F(ServerFixture, LongPipelinesAndLargeReplies) {
  std::string pipeline;
  const int kRequests = 3000;
  for (int i = 0; i < kRequests; ++i) {
    // Gives six late replies (250, 750 and so on to 2750) and three big ones (999, 1999, 2999); no
    // request is both.
    const bool later = i % 500 == 250, big = i % 1000 == 999;
    pipeline += std::string("GET ") +
                (later ? "/later"
                 : big ? "/big"
                       : "/echo") +
                "?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: p\r\n\r\n";
  }
  const std::string got = exchange(pipeline, kRequests);
  ASSERT_EQ(countReplies(got), kRequests);
  std::size_t at = 0;
  for (int i = 0; i < kRequests; ++i) {
    const bool later = i % 500 == 250, big = i % 1000 == 999;
    const std::string want = later ? "\r\n\r\nlater"
                             : big ? "\r\n\r\n" + bigBody()
                                   : "path=/echo host=p";
    // Searching onward from the last hit checks the order: a late or big reply sent too early
    // would lie behind this point and be missed.
    const std::size_t found = got.find(want, at);
    ASSERT_NE(found, std::string::npos) << "reply " << i;
    at = found + want.size();
  }
  // HEAD of a large reply: its length, no body.
  const std::string head = exchange("HEAD /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(bigBody().size()) + "\r\n"),
            std::string::npos);
  // Nothing follows the blank line that ends the head.
  EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4);
}

TEST_F(ServerFixture, BadRequestsAreAnsweredAndClosed) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"garbage", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET / HTTP/9.9\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
      {"no host", "GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"two hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
      {"length and chunked",
       "POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"chunked and length",
       "POST /form HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "4\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"differing lengths",
       "POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nname=",
       "HTTP/1.1 400 "},
      {"coding not ending in chunked",
       "POST /form HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 "},
      {"header too large",
       "GET /echo HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(5000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"target not a path", "GET echo HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
  };
  // No reply count is passed, so each exchange also needs the server to close the connection
  // before it returns.
  for (const Case& c : cases) {
    // Anything after the bad request must not be served.
    std::string got = exchange(c.request + "GET /echo HTTP/1.1\r\nHost: z\r\n\r\n");
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.name << ": " << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_EQ(got.find("host=z"), std::string::npos) << c.name;
  }
  // The server keeps serving.
  EXPECT_NE(exchange("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", 1).find("host=a"), std::string::npos);
}

TEST_F(ServerFixture, Bodies) {
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  const std::string ct = "Content-Type: application/x-www-form-urlencoded\r\n";
  // In the case over the cap, 5 bytes of name= and 95 of filler make 100. The body is dropped
  // whole, so the name comes from the query and the reply reads name=q large.
  const Case cases[] = {
      {"length", "POST /form HTTP/1.1\r\nHost: a\r\n" + ct + "Content-Length: 8\r\n\r\nname=abc",
       "name=abc"},
      {"chunked",
       "POST /form HTTP/1.1\r\nHost: a\r\n" + ct +
           "Transfer-Encoding: chunked\r\n\r\n5\r\nname=\r\n3\r\nxyz\r\n0\r\n\r\n",
       "name=xyz"},
      {"over the cap contributes nothing",
       "POST /form?name=q HTTP/1.1\r\nHost: a\r\n" + ct +
           "Content-Length: 100\r\n\r\nname=" + std::string(95, 'a'),
       "name=q large"},
      {"continue",
       "POST /form HTTP/1.1\r\nHost: a\r\n" + ct +
           "Expect: 100-continue\r\nContent-Length: 6\r\n\r\nname=e",
       "name=e"},
  };
  for (const Case& c : cases) {
    // The continue case gets two replies, the interim 100 and the real one; stopping after the
    // first would miss the form's answer.
    std::string got = exchange(c.request, 1 + (std::string(c.name) == "continue" ? 1 : 0));
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
}

TEST_F(ServerFixture, HeadAndHttp10) {
  std::string head = exchange("HEAD /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 17\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("path="), std::string::npos) << head;

  // HTTP/1.0 without keep-alive: one reply, then the server closes.
  std::string old = exchange("GET /echo HTTP/1.0\r\n\r\n");
  // This request has no Host and is still served, while the same omission in HTTP/1.1 gives 400
  // above.
  EXPECT_NE(old.find("Connection: close"), std::string::npos) << old;
  EXPECT_NE(old.find("path=/echo"), std::string::npos) << old;
}

}  // namespace
}  // namespace qs::http
