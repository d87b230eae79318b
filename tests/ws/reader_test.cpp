// The connection's reader against bytes that are already in the kernel when it starts to wait:
// the socket's readiness is reported once per arrival, so bytes that came while the reader was
// not waiting (before it started, while its owner paused it, beyond one read's worth) must be
// read without a further arrival. The peer sends once and never again; the test thread runs the
// connection's handlers itself.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ws/client_frames.hpp"
#include "ws/connection.hpp"

namespace qs::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps the payloads it gets; pauses reading once it holds pauseAt of them.
class Reader final : public Connection {
 public:
  explicit Reader(Socket s) : Connection(std::move(s)) {}
  std::vector<std::string> got;
  std::size_t pauseAt = 0;  // 0: never pauses
  bool ended = false;

 private:
  bool onMessage(std::string payload, bool) override {
    got.push_back(std::move(payload));
    return got.size() != pauseAt;
  }
  void onReadEnd() override { ended = true; }
};

struct Wire {
  asio::io_context io;
  // A server has other connections: its reactor always runs and takes each arrival's readiness
  // as it comes, whether or not this reader waits.
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  std::shared_ptr<Reader> conn;
  int peer = -1;

  Wire() {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    int big = 1 << 20;
    ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acceptor.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Connection::Socket s(io);
    acceptor.accept(s);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    conn = std::make_shared<Reader>(std::move(s));
  }
  ~Wire() {
    ::close(peer);
    asio::post(conn->strand(), [c = conn] { c->closeSocket(); });
    poll();
  }

  void poll() {
    io.restart();
    io.poll();
  }
  // Sends bytes and waits until the connection's kernel holds all of them, so that no later
  // arrival can wake the reader. Generous: a bound on a hang, not a measure.
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    auto until = std::chrono::steady_clock::now() + 20s;
    int unsent = 1;
    while (std::chrono::steady_clock::now() < until) {
      if (::ioctl(peer, SIOCOUTQ, &unsent) == 0 && unsent == 0) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(unsent, 0);
    // The arrivals' readiness is taken now, while the reader may not be waiting.
    settle();
  }
  // Runs the connection's handlers until it holds `count` payloads or a generous bound passes.
  void settle(std::size_t count = 0) {
    auto until = std::chrono::steady_clock::now() + (count ? 10s : 50ms);
    while (std::chrono::steady_clock::now() < until) {
      poll();
      if (count && conn->got.size() >= count) return;
      std::this_thread::sleep_for(1ms);
    }
  }
};

std::string messages(int from, int count, std::size_t size) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    std::string p = std::to_string(i) + ":";
    p.resize(size, 'x');
    out += qs::testing::clientFrame({}, p);
  }
  return out;
}

TEST(Reader, BytesAlreadyInTheKernelAreReadWithoutAnotherArrival) {
  struct Case {
    const char* name;
    std::size_t before;  // messages sent before reading starts
    std::size_t pauseAt;
    std::size_t whilePaused;  // messages sent once the reader has paused
    std::size_t size;
  };
  const Case cases[] = {
      {"sent before reading started", 3, 0, 0, 20},
      {"sent while the owner paused reading", 1, 1, 2, 20},
      {"the rest of a message that paused reading", 4, 2, 0, 20},
      {"more than one read takes at once", 4000, 0, 0, 60},
      {"more than one read while paused", 1, 1, 4000, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    w.conn->pauseAt = c.pauseAt;
    w.send(messages(0, static_cast<int>(c.before), c.size));
    w.conn->startReading();
    const std::size_t total = c.before + c.whilePaused;
    if (c.pauseAt) {
      w.settle(c.pauseAt);
      ASSERT_EQ(w.conn->got.size(), c.pauseAt);
      if (c.whilePaused)
        w.send(messages(static_cast<int>(c.before), static_cast<int>(c.whilePaused), c.size));
      EXPECT_EQ(w.conn->got.size(), c.pauseAt) << "read on while paused";
      asio::post(w.conn->strand(), [conn = w.conn] { conn->resumeReading(); });
    }
    w.settle(total);
    ASSERT_EQ(w.conn->got.size(), total);
    for (std::size_t i = 0; i < total; ++i)
      EXPECT_EQ(w.conn->got[i].substr(0, w.conn->got[i].find(':')), std::to_string(i));
    EXPECT_FALSE(w.conn->ended);
  }
}

}  // namespace
}  // namespace qs::ws
