// The connection's writer: its states and what a peer receives, one table row per path through
// them. The server side's buffers are made small so that a large text leaves the socket full
// and the writer has to wait for it; the test thread runs the connection's handlers itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ws/client_frames.hpp"
#include "ws/connection.hpp"

namespace qs::ws {
namespace {

namespace asio = boost::asio;
using State = Connection::WriteState;
using Offer = Connection::Offer;
using namespace std::chrono_literals;

// The writer's rows need the reading side running too, since pings and closes from the peer reach
// the connection through its reader. onMessage returns true so that reading goes on.
class Probe final : public Connection {
 public:
  Probe(Socket s, std::chrono::milliseconds closeBound)
      : Connection(std::move(s)), closeBound_(closeBound) {}

 private:
  bool onMessage(std::string, bool) override { return true; }
  void onReadEnd() override {}
  // Lets a row shorten the wait before an unread connection is reset, to 50 ms in the reset rows,
  // so that they need not sit through kCloseBound.
  std::chrono::milliseconds closeBound() const override { return closeBound_; }
  std::chrono::milliseconds closeBound_;
};

constexpr std::size_t kSmall = 100;
constexpr std::size_t kBig = 4 << 20;  // far more than both small socket buffers together

// A text whose payload starts with its number, so the peer can tell the texts apart.
Connection::Frame text(int id, std::size_t size) {
  // For id 12 and size 100 the payload is "12:" and 97 times x. size must be at least the length
  // of the number and colon, or resize would cut the prefix the peer reads.
  std::string p = std::to_string(id) + ":";
  p.resize(size, 'x');
  return Connection::makeFrame(p);
}

// What the peer has read: the numbers of the whole texts, "pong" for pongs and "close" for close
// frames, in order.
struct Received {
  std::vector<std::string> items;
  bool eof = false;
  bool reset = false;  // the stream ended with a reset rather than its end
  std::string buf;

  // Server frames carry no mask, so the payload follows the length directly. TCP may cut the
  // stream anywhere: an incomplete frame stays in buf and is parsed again from its first byte when
  // more arrives.
  void feed(const char* p, std::size_t n) {
    buf.append(p, n);
    while (buf.size() >= 2) {
      // char may be signed; without the cast a byte of 0x80 or more would widen to a negative
      // number and spoil the length put together below.
      auto b = [&](std::size_t i) { return static_cast<uint8_t>(buf[i]); };
      uint64_t len = b(1) & 0x7F;
      std::size_t head = 2;
      if (len >= 126) {
        head = len == 126 ? 4 : 10;
        if (buf.size() < head) return;
        len = 0;
        // High byte first. A text of kBig, 4194304 bytes, has the length bytes 00 00 00 00 00 40
        // 00 00: 0x40 shifted left by 16 gives 4194304.
        for (std::size_t i = 2; i < head; ++i) len = (len << 8) | b(i);
      }
      // A frame counts once its last byte is here, so a big text cut off by a close or reset
      // leaves no item.
      if (buf.size() < head + len) return;
      std::string payload = buf.substr(head, len);
      uint8_t op = b(0) & 0x0F;
      items.push_back(op == 0xA   ? "pong"
                      : op == 0x8 ? "close"
                                  : payload.substr(0, payload.find(':')));
      buf.erase(0, head + len);
    }
  }
};

// One server-side connection on loopback and the raw socket of its peer.
struct Pair {
  // Declared first so that it is destroyed last: conn's socket is bound to it and must go before
  // it.
  asio::io_context io;
  std::shared_ptr<Probe> conn;
  int peer = -1;
  Received got;

  explicit Pair(std::chrono::milliseconds closeBound = kCloseBound) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set on the peer before connect, because TCP fixes its window scaling in the handshake, and
    // on the accepted socket before the connection takes it over. Together they keep the kernel
    // from swallowing a kBig text while the peer reads nothing.
    int small = 4096;
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acceptor.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This works on one thread: the kernel completes the handshake for a listening socket on its
    // own, so connect returns before accept is called.
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Socket s(io);
    acceptor.accept(s);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    conn = std::make_shared<Probe>(std::move(s), closeBound);
    // Without reading, the ping and peerClose steps would go unseen. poll runs the handlers this
    // leaves ready, before the first step.
    conn->startReading();
    poll();
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
    // The copied pointer keeps the connection alive until closeSocket has run on its strand, and
    // the poll below runs it while io still exists.
    asio::post(conn->strand(), [c = conn] { c->closeSocket(); });
    poll();
  }

  // io_context stops when it runs out of work, and a stopped one runs nothing until restart. poll
  // then runs what is ready and returns without waiting, which leaves the test thread free to play
  // the peer.
  void poll() {
    io.restart();
    io.poll();
  }
  // Runs the connection's handlers a few times, for input the peer has just sent.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      poll();
      std::this_thread::sleep_for(1ms);
    }
  }
  // The peer reads until it has `count` items (and the end of the stream if eof), running the
  // connection's handlers meanwhile. Generous: a bound on a hang, not a measure.
  void read(std::size_t count, bool eof) {
    auto until = std::chrono::steady_clock::now() + 20s;
    // Static to keep 64 KiB off the stack; the Pairs can share it because feed copies the bytes
    // out before the next recv.
    static char chunk[1 << 16];
    while (std::chrono::steady_clock::now() < until) {
      // With eof set, reaching count is not enough: reading goes on to the end of the stream, so a
      // frame too many lands in items and fails the comparison.
      if (got.items.size() >= count && (!eof || got.eof)) return;
      poll();
      // A blocking recv would stop the thread that also runs the writer, and the writer may be
      // waiting for the peer to make room.
      ssize_t n = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        got.feed(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        // Both an orderly end and an error count as the end; reset marks the error ECONNRESET.
        // errno means something only after a negative result, so n is tested with it.
        got.eof = true;
        got.reset = n < 0 && errno == ECONNRESET;
        return;
      } else {
        std::this_thread::sleep_for(100us);
      }
    }
  }
  // Runs the connection's handlers, the peer reading nothing, until the peer's side has been
  // reset. Generous: a bound on a hang, not a measure.
  bool waitReset() {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      poll();
      // The state is asked for rather than found out by recv, since taking bytes would make room
      // and let the writer go on. The kernel puts a socket that got a reset into TCP_CLOSE.
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(peer, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
          info.tcpi_state == TCP_CLOSE)
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

enum class Do {
  offer,
  defer,
  flush,
  fill,
  closeAfterQueued,
  closeWith,
  closeSocket,
  ping,
  peerClose,
  peerReset,
  awaitReset
};

// Rows fill the fields by position, so steps that give no answer still write Offer::queued to
// reach after; nothing compares it there.
struct Step {
  Do what;
  int id = 0;                  // offer, defer: the text's number; fill: how many texts
  std::size_t size = kSmall;   // offer, defer
  Offer want = Offer::queued;  // offer, defer, fill: every answer
  State after = State::idle;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> received;  // what the peer reads afterwards, in order
  bool eof = false;                   // and then the end of the stream
  State last = State::idle;           // the writer once the peer has read it all
  bool reset = false;                 // the end of the stream is a reset
  std::chrono::milliseconds closeBound = kCloseBound;
};

// A big text half written, a small one behind it, then closing after the queue.
const std::vector<Step> kDrainingBehindABigText = {
    {Do::offer, 0, kBig, Offer::queued, State::writing},
    {Do::offer, 1, kSmall, Offer::queued, State::writing},
    {Do::closeAfterQueued, 0, 0, Offer::queued, State::draining},
};

// Takes its own copy of first, so the shared prefix stays as it is for the next row. After
// kDrainingBehindABigText, whose steps are 0 to 2, the added ones count from 3 in the trace.
std::vector<Step> then(std::vector<Step> first, std::initializer_list<Step> rest) {
  first.insert(first.end(), rest);
  return first;
}

// Both ends are included: numbers(0, kRest) lists kRest + 1 texts, a full queue.
std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(std::to_string(i));
  return v;
}

TEST(Writer, TransitionsAndWhatThePeerReads) {
  // The half-written big text keeps its place in the queue, so kQueueCapacity - 1 small ones fit
  // beside it and the next offer or defer is refused.
  const int kRest = static_cast<int>(kQueueCapacity) - 1;  // small texts beside one big one
  // The peer reads nothing while the steps run, so a kBig text cannot be finished before they are
  // done. An offer while idle answers sent if the socket took the whole text and queued if a part
  // is left. The first defer while idle answers mustFlush and later ones queued, so one flush
  // serves the batch. A row that stops after received expects the stream still open and the writer
  // idle at the end.
  const Case cases[] = {
      {"a text offered while idle goes out at once",
       {{Do::offer, 0, kSmall, Offer::sent, State::idle},
        {Do::offer, 1, kSmall, Offer::sent, State::idle}},
       {"0", "1"}},
      {"deferred texts wait for the flush, and an offer meanwhile queues behind them",
       {{Do::defer, 0, kSmall, Offer::mustFlush, State::queued},
        {Do::offer, 1, kSmall, Offer::queued, State::queued},
        {Do::defer, 2, kSmall, Offer::queued, State::queued},
        {Do::flush, 0, 0, Offer::queued, State::idle},
        {Do::flush, 0, 0, Offer::queued, State::idle}},
       {"0", "1", "2"}},
      {"a text the socket cannot take leaves the writer waiting, later ones queue behind",
       {{Do::offer, 0, kBig, Offer::queued, State::writing},
        {Do::offer, 1, kSmall, Offer::queued, State::writing},
        {Do::defer, 2, kSmall, Offer::queued, State::writing},
        {Do::flush, 0, 0, Offer::queued, State::writing}},
       {"0", "1", "2"}},
      {"a flush that fills the socket hands the rest to the strand",
       {{Do::defer, 0, kBig, Offer::mustFlush, State::queued},
        {Do::defer, 1, kSmall, Offer::queued, State::queued},
        {Do::flush, 0, 0, Offer::queued, State::writing}},
       {"0", "1"}},
      {"a full queue refuses a text and keeps what it has",
       {{Do::offer, 0, kBig, Offer::queued, State::writing},
        {Do::fill, kRest, kSmall, Offer::queued, State::writing},
        {Do::offer, 999, kSmall, Offer::full, State::writing},
        {Do::defer, 999, kSmall, Offer::full, State::writing}},
       numbers(0, kRest)},
      {"a pong waits for the half-written text and goes before the queued ones",
       {{Do::offer, 0, kBig, Offer::queued, State::writing},
        {Do::offer, 1, kSmall, Offer::queued, State::writing},
        {Do::ping, 0, 0, Offer::queued, State::writing},
        {Do::offer, 2, kSmall, Offer::queued, State::writing}},
       {"0", "pong", "1", "2"}},
      {"a pong while idle goes out at once, texts after it",
       {{Do::ping, 0, 0, Offer::queued, State::idle},
        {Do::offer, 0, kSmall, Offer::sent, State::idle}},
       {"pong", "0"}},
      {"closing during a write drops what waits and refuses what comes",
       {{Do::offer, 0, kBig, Offer::queued, State::writing},
        {Do::offer, 1, kSmall, Offer::queued, State::writing},
        {Do::closeSocket, 0, 0, Offer::queued, State::closed},
        {Do::offer, 2, kSmall, Offer::closed, State::closed},
        {Do::defer, 3, kSmall, Offer::closed, State::closed},
        {Do::flush, 0, 0, Offer::queued, State::closed}},
       {},
       true,
       State::closed},
      {"closing after the queue during a write sends what waits, then ends",
       then(kDrainingBehindABigText, {{Do::offer, 2, kSmall, Offer::closed, State::draining}}),
       {"0", "1"},
       true,
       State::closed},
      {"closing after the queue while idle ends at once",
       {{Do::closeAfterQueued, 0, 0, Offer::queued, State::closed},
        {Do::offer, 0, kSmall, Offer::closed, State::closed}},
       {},
       true,
       State::closed},
      // A peer that takes nothing gets a reset once the close bound has passed: the kernel then
      // drops what it held for it at once.
      {"closing after the queue, a peer that reads nothing is reset at the bound",
       then(kDrainingBehindABigText, {{Do::awaitReset, 0, 0, Offer::queued, State::closed}}),
       {},
       true,
       State::closed,
       true,
       50ms},
      {"closing with bytes the kernel still holds, a peer that reads nothing is reset at the bound",
       {{Do::offer, 0, kBig, Offer::queued, State::writing},
        {Do::closeSocket, 0, 0, Offer::queued, State::closed},
        {Do::awaitReset, 0, 0, Offer::queued, State::closed}},
       {},
       true,
       State::closed,
       true,
       50ms},
      {"a close reply that a peer never reads does not hold the connection past the bound",
       {{Do::offer, 0, kBig, Offer::queued, State::writing},
        {Do::peerClose, 0, 0, Offer::queued, State::closing},
        {Do::offer, 1, kSmall, Offer::closed, State::closing},
        {Do::awaitReset, 0, 0, Offer::queued, State::closed}},
       {},
       true,
       State::closed,
       true,
       50ms},
      // Closing and texts in every order: once a close frame is taken, no text is, and nothing
      // follows the close frame on the wire.
      {"a close reply while idle goes out at once, then the socket closes; no text follows it",
       {{Do::peerClose, 0, 0, Offer::queued, State::closed},
        {Do::offer, 0, kSmall, Offer::closed, State::closed},
        {Do::defer, 1, kSmall, Offer::closed, State::closed}},
       {"close"},
       true,
       State::closed},
      {"a close arrives while writing, then a text is offered: refused, the close frame is last",
       {{Do::offer, 0, kBig, Offer::queued, State::writing},
        {Do::peerClose, 0, 0, Offer::queued, State::closing},
        {Do::offer, 1, kSmall, Offer::closed, State::closing},
        {Do::defer, 2, kSmall, Offer::closed, State::closing}},
       {"0", "close"},
       true,
       State::closed},
      {"a close arrives while texts wait behind a half-written one: they are dropped",
       {{Do::offer, 0, kBig, Offer::queued, State::writing},
        {Do::offer, 1, kSmall, Offer::queued, State::writing},
        {Do::defer, 2, kSmall, Offer::queued, State::writing},
        {Do::peerClose, 0, 0, Offer::queued, State::closing},
        {Do::flush, 0, 0, Offer::queued, State::closing}},
       {"0", "close"},
       true,
       State::closed},
      {"a close arrives while texts wait for a flush: they are dropped, the close goes at once",
       {{Do::defer, 0, kSmall, Offer::mustFlush, State::queued},
        {Do::peerClose, 0, 0, Offer::queued, State::closed},
        {Do::flush, 0, 0, Offer::queued, State::closed}},
       {"close"},
       true,
       State::closed},
      {"closing after the queue, then a close arrives: the texts not begun are dropped",
       then(kDrainingBehindABigText, {{Do::peerClose, 0, 0, Offer::queued, State::closing},
                                      {Do::offer, 2, kSmall, Offer::closed, State::closing}}),
       {"0", "close"},
       true,
       State::closed},
      {"closing after the queue, a pong still goes before the texts that wait",
       then(kDrainingBehindABigText, {{Do::ping, 0, 0, Offer::queued, State::draining},
                                      {Do::offer, 2, kSmall, Offer::closed, State::draining}}),
       {"0", "pong", "1"},
       true,
       State::closed},
      {"closing after the queue while texts wait for a flush writes them at once",
       {{Do::defer, 0, kSmall, Offer::mustFlush, State::queued},
        {Do::closeAfterQueued, 0, 0, Offer::queued, State::closed},
        {Do::flush, 0, 0, Offer::queued, State::closed}},
       {"0"},
       true,
       State::closed},
      {"closing after the queue, a restart's close frame is not added",
       {{Do::offer, 0, kBig, Offer::queued, State::writing},
        {Do::closeAfterQueued, 0, 0, Offer::queued, State::draining},
        {Do::closeWith, 0, 0, Offer::queued, State::draining}},
       {"0"},
       true,
       State::closed},
      {"a restart's close frame while idle goes out at once, then the socket closes",
       {{Do::closeWith, 0, 0, Offer::queued, State::closed},
        {Do::offer, 0, kSmall, Offer::closed, State::closed}},
       {"close"},
       true,
       State::closed},
      {"a restart's close frame during a write follows the texts that wait, and none after it",
       {{Do::offer, 0, kBig, Offer::queued, State::writing},
        {Do::offer, 1, kSmall, Offer::queued, State::writing},
        {Do::closeWith, 0, 0, Offer::queued, State::closing},
        {Do::offer, 2, kSmall, Offer::closed, State::closing},
        {Do::defer, 3, kSmall, Offer::closed, State::closing},
        {Do::closeAfterQueued, 0, 0, Offer::queued, State::closing}},
       {"0", "1", "close"},
       true,
       State::closed},
      {"a close or a ping while a restart's close frame waits gets no frame after it",
       {{Do::offer, 0, kBig, Offer::queued, State::writing},
        {Do::closeWith, 0, 0, Offer::queued, State::closing},
        {Do::ping, 0, 0, Offer::queued, State::closing},
        {Do::peerClose, 0, 0, Offer::queued, State::closing}},
       {"0", "close"},
       true,
       State::closed},
      {"a restart's close frame while texts wait for a flush goes out with them",
       {{Do::defer, 0, kSmall, Offer::mustFlush, State::queued},
        {Do::closeWith, 0, 0, Offer::queued, State::closed},
        {Do::flush, 0, 0, Offer::queued, State::closed}},
       {"0", "close"},
       true,
       State::closed},
      {"a send to a peer that reset the connection closes the writer",
       {{Do::peerReset, 0, 0, Offer::queued, State::idle},
        {Do::offer, 0, kSmall, Offer::closed, State::closed},
        {Do::defer, 1, kSmall, Offer::closed, State::closed}},
       {},
       false,
       State::closed},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p(tc.closeBound);
    bool peerGone = false;
    for (std::size_t i = 0; i < tc.steps.size(); ++i) {
      const Step& s = tc.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.what) {
        case Do::offer:
          // From here to closeWith the calls are made straight from the test thread with no poll
          // before the state check, so the expected state is one reached inside the call. A flush
          // from queued to idle, for example, has written its texts by the time it returns.
          EXPECT_EQ(p.conn->offerText(text(s.id, s.size)), s.want);
          break;
        case Do::defer:
          EXPECT_EQ(p.conn->deferText(text(s.id, s.size)), s.want);
          break;
        case Do::fill:
          for (int k = 1; k <= s.id; ++k) EXPECT_EQ(p.conn->offerText(text(k, s.size)), s.want);
          break;
        case Do::flush:
          p.conn->flush();
          break;
        case Do::closeAfterQueued:
          p.conn->closeAfterQueued();
          break;
        case Do::closeWith:
          // Code and reason are not compared: Received notes a close frame as "close" without its
          // content.
          p.conn->closeWith(kCloseServiceRestart, "restart");
          break;
        case Do::closeSocket:
          // Unlike the calls above, this one goes through the strand, so a poll is needed before
          // its effect can be checked.
          asio::post(p.conn->strand(), [c = p.conn] { c->closeSocket(); });
          p.poll();
          break;
        case Do::ping: {
          // A masked client frame over the real socket, so the pong comes about through the
          // connection's reader; settle gives the ping time to arrive and be answered.
          std::string ping = testing::clientFrame({.opcode = 0x9}, "p");
          ASSERT_EQ(::send(p.peer, ping.data(), ping.size(), 0), static_cast<ssize_t>(ping.size()));
          p.settle();
          break;
        }
        case Do::peerClose: {
          std::string close = testing::clientFrame({.opcode = 0x8}, testing::closeBody(1000));
          ASSERT_EQ(::send(p.peer, close.data(), close.size(), 0),
                    static_cast<ssize_t>(close.size()));
          p.settle();
          break;
        }
        case Do::awaitReset:
          EXPECT_TRUE(p.waitReset());
          break;
        case Do::peerReset: {
          // Linger on with a time of 0 makes close send a reset instead of an orderly end.
          linger l{1, 0};
          ::setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          ::close(p.peer);
          // Stops ~Pair from closing this number again, which could by then belong to another
          // socket.
          p.peer = -1;
          peerGone = true;
          // The row expects the writer to be idle still after this: the reset comes to light for
          // it at the next offer, which answers closed.
          p.settle();
          break;
        }
      }
      EXPECT_EQ(p.conn->writeState(), s.after);
    }
    // After peerReset there is no socket to read from; otherwise the peer starts reading now,
    // which makes room for the writer to send what it holds.
    if (!peerGone) {
      p.read(tc.received.size(), tc.eof);
      EXPECT_EQ(p.got.items, tc.received);
      EXPECT_EQ(p.got.eof, tc.eof);
      EXPECT_EQ(p.got.reset, tc.reset);
    }
    // Runs handlers that became ready after read's last poll, so that the writer's final state is
    // the settled one.
    p.poll();
    EXPECT_EQ(p.conn->writeState(), tc.last);
  }
}

}  // namespace
}  // namespace qs::ws
