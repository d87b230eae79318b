#include "http/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>

#include "common/address.hpp"
#include "common/after_strand.hpp"
#include "common/log.hpp"
#include "common/readiness.hpp"
#include "http/connection_counts.hpp"
#include "http/parser.hpp"

#include "metrics/metrics.hpp"

namespace qs::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Server::State {
  State(asio::io_context& io, std::shared_ptr<const Router> r, ServerOptions o)
      : io(io), acceptor(io), retry(io), router(std::move(r)), options(o) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::chrono::milliseconds retryDelay{0};
  std::shared_ptr<const Router> router;
  ServerOptions options;
  std::atomic<std::size_t> buffered{0};      // bytes charged by every connection together
  std::shared_ptr<ConnectionCounts> counts;  // made when the server starts
  std::atomic<bool> stopped{false};          // stopAccepting() was called
};

namespace {

// Bytes a connection may hold whatever the budget says: enough for an ordinary request, so that
// a server at its budget still answers (503) instead of stalling.
constexpr std::size_t kFloor = 16 * 1024;
// Read sizes: a small first read suits the common small request, later reads go faster.
constexpr std::size_t kFirstRead = 4 * 1024;
constexpr std::size_t kNextRead = 16 * 1024;

using Clock = asio::steady_timer::clock_type;

// splice into a socket has no MSG_NOSIGNAL: to a peer that has gone it raises SIGPIPE, which
// would end the process. A thread that splices keeps SIGPIPE blocked from its first such call on
// (it is a thread of the server's pool, whose mask nothing else sets; three system calls a reply
// saved), and takes a SIGPIPE that a call raised, so that none stays pending. A call raises it
// only when it fails, or when it sent part of its bytes before the peer went and so returns
// fewer.
ssize_t spliceQuietly(int from, int socket, std::size_t count, bool more) {
  thread_local bool blocked = false;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (!blocked) blocked = pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
  const ssize_t n = ::splice(from, nullptr, socket, nullptr, count,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0));
  const int err = errno;
  sigset_t pending;
  if ((n < 0 || static_cast<std::size_t>(n) < count) && sigpending(&pending) == 0 &&
      sigismember(&pending, SIGPIPE)) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
    }
  }
  errno = err;
  return n;
}

// Set when the kernel refuses to take a reply's pages (a sandbox without vmsplice): replies
// are then written from memory.
std::atomic<bool> noPages{false};

// A pipe that takes a reply's kept pages from this process (vmsplice) and gives them to the
// socket (splice), so that neither copies them. While a reply is under way the pipe holds what
// the socket did not take yet; an empty one goes back to its thread's few spares when it is let
// go, a full one is closed with what it held.
class PagePipe {
 public:
  // A spare of this thread, or a new pipe; one that is not valid() when none can be made.
  static PagePipe take() {
    PagePipe p;
    Spares& spares = sparesOfThisThread();
    if (!spares.fds.empty()) {
      p.fds_ = spares.fds.back();
      spares.fds.pop_back();
      return p;
    }
    if (::pipe2(p.fds_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
      p.fds_ = {-1, -1};
      return p;
    }
    // Large enough for the list of thousands of queues at once; the default 64 KiB where the
    // system allows no more.
    ::fcntl(p.fds_[1], F_SETPIPE_SZ, 1 << 20);
    return p;
  }

  PagePipe(PagePipe&& o) noexcept : fds_(o.fds_), held_(o.held_) { o.fds_ = {-1, -1}; }
  PagePipe& operator=(PagePipe&&) = delete;
  ~PagePipe() {
    if (!valid()) return;
    Spares& spares = sparesOfThisThread();
    if (held_ == 0 && spares.fds.size() < kSpares) {
      spares.fds.push_back(fds_);
    } else {
      ::close(fds_[0]);
      ::close(fds_[1]);
    }
  }

  bool valid() const { return fds_[0] >= 0; }
  int in() const { return fds_[1]; }
  int out() const { return fds_[0]; }
  std::size_t held() const { return held_; }
  void added(std::size_t n) { held_ += n; }
  void taken(std::size_t n) { held_ -= n; }

 private:
  static constexpr std::size_t kSpares = 4;
  struct Spares {
    std::vector<std::array<int, 2>> fds;
    ~Spares() {
      for (auto& f : fds) {
        ::close(f[0]);
        ::close(f[1]);
      }
    }
  };
  static Spares& sparesOfThisThread() {
    thread_local Spares spares;
    return spares;
  }
  PagePipe() = default;

  std::array<int, 2> fds_{-1, -1};
  std::size_t held_ = 0;
};

// Dead peers of the live channel are found within about two minutes: probes after 60 s of
// silence, every 15 s, and unacknowledged data gives up after 120 s.
void keepAliveProbes(Socket& s) {
  error_code ignored;
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = s.native_handle();
  const int idle = 60, interval = 15, count = 4;
  const unsigned userTimeout = 120'000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// A live connection's kernel send buffer: a few snapshots in flight for a reader, and little
// held for one that reads nothing until the hub drops it. Fixed, so the kernel does not grow
// it to megabytes for a peer that never reads. The kernel doubles what it is given for its own
// bookkeeping: this is a buffer of 64 KiB as it counts, about 70 KB of memory when full.
constexpr int kLiveSendBuffer = 32 * 1024;

// The one deadline of a connection, kept on its strand: when it passes, the owner's
// deadlinePassed() runs there. Moving the deadline later only notes it: the timer, set for the
// earlier time, finds the later one when it fires and waits again. So a busy keep-alive
// connection does not touch the timer once per request. The pending wait holds the owner; a
// connection that is closed or handed over stops it and is let go at once.
class Deadline {
 public:
  explicit Deadline(const Strand& strand) : timer_(strand) {}

  // d from now; zero or less: none.
  template <class Owner>
  void arm(std::chrono::milliseconds d, std::shared_ptr<Owner> owner) {
    if (d.count() <= 0) return disarm();
    at_ = Clock::now() + d;
    if (set_ && timerAt_ <= at_) return;
    wait(std::move(owner));
  }
  void disarm() { at_ = Clock::time_point::max(); }
  void stop() {
    disarm();
    ++gen_;
    set_ = false;
    timer_.cancel();
  }

 private:
  template <class Owner>
  void wait(std::shared_ptr<Owner> owner) {
    timerAt_ = at_;
    set_ = true;
    timer_.expires_at(at_);
    timer_.async_wait([this, owner = std::move(owner), gen = ++gen_](error_code ec) mutable {
      // A wait replaced by a sooner one, or stopped.
      if (ec || gen != gen_) return;
      set_ = false;
      if (at_ == Clock::time_point::max()) return;
      if (Clock::now() < at_) return wait(std::move(owner));
      owner->deadlinePassed();
    });
  }

  asio::steady_timer timer_;
  Clock::time_point at_ = Clock::time_point::max();  // max: no deadline
  Clock::time_point timerAt_;                        // when the pending wait of the timer ends
  uint64_t gen_ = 0;  // generation of the pending wait; older ones are ignored
  bool set_ = false;
};

// One accepted socket. Every handler of a connection runs on its strand: the socket, the
// deadline timer and the replies that handlers post from other threads meet there.
class Connection final : public Exchange, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, Strand strand, std::shared_ptr<Server::State> server,
             ConnectionCounts::Place place, bool proxied)
      : socket_(std::move(socket)),
        strand_(std::move(strand)),
        deadline_(strand_),
        server_(std::move(server)),
        place_(std::move(place)),
        proxied_(proxied),
        parser_(ParserLimits{server_->options.headerLimit, server_->options.bodyCap}) {
    buffer_.max_size(server_->options.headerLimit + 64 * 1024);
  }

  ~Connection() override { server_->buffered.fetch_sub(charged_); }

  // peer is the client's address as the accept found it (an IPv4 one as IPv4).
  void start(std::string peer, bool loopback) {
    error_code ec;
    // Reads and writes are tried on the spot and report would_block instead of waiting.
    socket_.non_blocking(true, ec);
    if (ec) return close();
    parser_.setPeer(std::move(peer), loopback);
    // The parser asks before a kept body grows; it lives in this object, so `this` outlives it.
    parser_.setGrowthCheck([this](std::size_t more) { return mayGrow(more); });
    beginRequest();
  }

  Request& request() override { return parser_.request(); }

  bool hasPipelinedBytes() const override { return buffer_.size() > 0; }

  void respond(Response r) override {
    // A handler that answers at once, inside dispatch(), leaves its reply for dispatch() to
    // write when it returns: no hop to another thread, and no write re-entering the handler.
    if (strand_.running_in_this_thread() && dispatching_) {
      // No reply is being written while a request is handled, so its place holds this one.
      reply_ = std::move(r);
      answered_ = true;
      return;
    }
    // Handlers may answer from any thread; the connection's work stays on its strand. A pool
    // thread outside any strand (one making a commit after leaving a strand) enters this one
    // at once if it is free; on the strand itself the write waits its turn, never re-entering.
    auto write = [self = shared_from_this(), r = std::move(r)]() mutable {
      self->write(std::move(r));
    };
    if (strand_.running_in_this_thread()) return asio::post(strand_, std::move(write));
    asio::dispatch(strand_, std::move(write));
  }

  void upgrade(std::string rawReply, Take take) override {
    metrics::httpRequest(parser_.request().path, 101, parser_.request().started);
    asio::post(strand_, [self = shared_from_this(), raw = std::move(rawReply),
                         take = std::move(take)]() mutable {
      auto data = std::make_shared<std::string>(std::move(raw));
      self->arm(self->server_->options.bodyTimeout);
      asio::async_write(self->socket_, asio::buffer(*data),
                        asio::bind_executor(self->strand_, [self, data, take = std::move(take)](
                                                               error_code ec, std::size_t) mutable {
                          // Both ways stop the timer: close() and handOver().
                          if (ec || !self->socket_.is_open()) return self->close();
                          self->handOver(std::move(take));
                        }));
    });
  }

  void closeWithoutReply() override {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

  // The socket closes, and whatever operation is pending ends with an error.
  void deadlinePassed() {
    if (!waitingIdle_ && !lingering_)
      metrics::limitRefused(parser_.headerDone() ? metrics::Limit::kBodyTimeout
                                                 : metrics::Limit::kHeaderTimeout);
    close();
  }

 private:
  // The live channel has no deadlines of ours; it gets keepalive probes instead. The socket
  // goes as it is: the WebSocket connection serialises its own work on a strand of its own.
  void handOver(Take take) {
    deadline_.stop();
    // Bytes left in the socket by a read that did not empty it are announced to the new
    // reader's first read: this wait re-arms the registration, so that they raise an edge.
    if (!drained_) socket_.async_wait(Socket::wait_read, [](error_code) {});
    keepAliveProbes(socket_);
    error_code ec;
    socket_.set_option(asio::socket_base::send_buffer_size(kLiveSendBuffer), ec);
    take(std::move(socket_), Hold(std::move(place_)));
  }

  void arm(std::chrono::milliseconds d) { deadline_.arm(d, shared_from_this()); }

  void beginRequest() {
    parser_.reset();
    waitingIdle_ = true;
    if (buffer_.size() > 0) {
      // Pipelined bytes: the next request has begun already.
      waitingIdle_ = false;
      account();
      arm(server_->options.headerTimeout);
      return parse();
    }
    // A connection between requests holds no read buffer: it waits until bytes arrive and
    // only then takes one, so that thousands of idle keep-alive clients cost no budget.
    buffer_.shrink_to_fit();
    account();
    arm(server_->options.idleTimeout);
    // A last read that filled what it asked for may have left the next request in the socket.
    if (!drained_) return readSome();
    awaitBytes();
  }

  void awaitBytes() {
    awaitReadable([this] { readSome(); });
  }

  // Runs next on the strand once the socket has bytes to read (or has failed: the connection
  // closes then). The wait ends outside the strand, and the turn then enters it: what the
  // request's handler leaves for after the strand (a create's commit) runs on this thread once
  // the strand is left.
  template <class Next>
  void awaitReadable(Next next) {
    auto ready = [self = shared_from_this(), next = std::move(next)](error_code ec) mutable {
      AfterStrand after;
      asio::dispatch(self->strand_, [self, ec, next = std::move(next)]() mutable {
        if (ec) return self->close();
        next();
      });
    };
#ifdef QS_READINESS_WAIT
    if (drained_) return awaitReadableDrained(socket_, std::move(ready));
#endif
    socket_.async_wait(Socket::wait_read, std::move(ready));
  }

  // Reads what the socket holds now, on this thread; only an empty socket waits for the
  // reactor. A reply that the handler gave at once is written the same way, so that a request
  // costs one wake-up of the pool, not one per step.
  void readSome() {
    const std::size_t want = buffer_.size() == 0 ? kFirstRead : kNextRead;
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return refuse(431);
    const std::size_t n = std::min(want, room);
    const std::size_t spare = buffer_.capacity() - buffer_.size();
    if (n > spare && !mayGrow(std::max(n, buffer_.capacity()))) return refuse(503);
    error_code ec;
    const std::size_t got = socket_.read_some(buffer_.prepare(n), ec);
    drained_ = ec || got < n;
    if (ec == asio::error::would_block || ec == asio::error::try_again) return awaitBytes();
    onRead(ec, got);
  }

  void onRead(error_code ec, std::size_t got) {
    // A peer that went away, a network failure or a deadline leave nothing to answer.
    if (ec) return close();
    buffer_.commit(got);
    if (waitingIdle_) {
      // The first byte of a request starts the header's deadline, which reads do not extend.
      waitingIdle_ = false;
      arm(server_->options.headerTimeout);
    } else if (parser_.headerDone()) {
      arm(server_->options.bodyTimeout);
    }
    parse();
  }

  void parse() {
    while (true) {
      std::size_t used = 0;
      const auto data = buffer_.data();
      RequestParser::Status st =
          parser_.put(std::string_view(static_cast<const char*>(data.data()), data.size()), used);
      buffer_.consume(used);
      account();
      switch (st) {
        case RequestParser::Status::needMore:
          return readSome();
        case RequestParser::Status::header:
          arm(server_->options.bodyTimeout);
          // Clients that wait for permission before sending a body get it here.
          if (parser_.expectsContinue()) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(socket_, asio::buffer(kContinue),
                              asio::bind_executor(
                                  strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                                    if (ec) return self->close();
                                    self->parse();
                                  }));
            return;
          }
          continue;
        case RequestParser::Status::complete:
          deadline_.disarm();
          return dispatch();
        case RequestParser::Status::failed:
          return refuse(parser_.failStatus());
      }
    }
  }

  void dispatch() {
    // The proxy's connection counts against the client it names, once it names one: a crowd
    // behind the proxy is many addresses, and one of them is capped like any other.
    if (proxied_ && !parser_.request().clientAddress.empty()) {
      if (!place_.moveTo(addressKey(parser_.request().clientAddress))) {
        return refuse(503, metrics::Limit::kConnectionsPerAddress);
      }
    }
    Router::Match m = server_->router->route(parser_.request());
    if (!m.handler) return write(std::move(m.reply));
    dispatching_ = true;
    (*m.handler)(std::static_pointer_cast<Exchange>(shared_from_this()));
    dispatching_ = false;
    if (answered_) {
      answered_ = false;
      write(std::move(reply_));
    }
  }

  // Answers a request that no route may see, and closes. A 503 is counted against the limit
  // that refused it.
  void refuse(int status, metrics::Limit limit = metrics::Limit::kRequestBuffer) {
    std::string text = std::to_string(status) + " " + std::string(statusText(status));
    Response r = plainTextError(status, text);
    if (status == 503) metrics::limitRefused(limit);
    r.close = true;
    Request& req = parser_.request();
    // The request line may be unknown or a HEAD; the refusal is sent whole in any case.
    req.method = "GET";
    write(std::move(r));
  }

  void write(Response r) {
    const Request& req = parser_.request();
    metrics::httpRequest(req.path, r.status, req.started);
    const bool head = req.isHead();
    const bool close = r.close || !req.keepAlive;
    writeHead(r, req.version, close, head_);
    reply_ = std::move(r);
    const bool fromPages = !head && reply_.bodyInPages && reply_.sharedBody.data() &&
                           !noPages.load(std::memory_order_relaxed);
    std::array<asio::const_buffer, 2> bufs{
        asio::buffer(head_),
        head || fromPages ? asio::const_buffer() : asio::buffer(reply_.bodyBytes())};
    // What the socket takes at once is written from here; only the rest waits for the reactor.
    error_code ec;
    std::size_t sent = 0;
    if (fromPages) {
      // The head waits in the socket for the body's first bytes, so that they leave together.
      const ssize_t n =
          ::send(socket_.native_handle(), head_.data(), head_.size(), MSG_MORE | MSG_NOSIGNAL);
      if (n >= 0) sent = static_cast<std::size_t>(n);
      if (n < 0)
        ec = error_code(errno, boost::system::system_category());
      else if (sent < head_.size())
        ec = asio::error::would_block;
    } else {
      sent = asio::write(socket_, bufs, ec);
    }
    if (!ec) return fromPages ? sendPages(close, 0, PagePipe::take(), true) : written(close, true);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      reply_ = Response{};
      return this->close();
    }
    // A head that did not go out whole is followed by its body from memory, as for any reply.
    if (fromPages) bufs[1] = asio::buffer(reply_.bodyBytes());
    writeLater(bufs, sent, close);
  }

  // The rest of bufs, after the first `sent` bytes, once the socket takes it.
  void writeLater(std::array<asio::const_buffer, 2> bufs, std::size_t sent, bool close) {
    for (auto& b : bufs) {
      const std::size_t skip = std::min(sent, b.size());
      b += skip;
      sent -= skip;
    }
    // A client that does not read its reply is dropped like one that stalls its body.
    arm(server_->options.bodyTimeout);
    asio::async_write(socket_, bufs,
                      asio::bind_executor(
                          strand_, [self = shared_from_this(), close](error_code ec, std::size_t) {
                            if (ec) {
                              self->reply_ = Response{};
                              return self->close();
                            }
                            self->written(close, false);
                          }));
  }

  // The body's pages from offset on, after the whole head, through the pipe (which may hold
  // some of them already). Waits for room in the socket as any write does, under the same
  // deadline. Without a pipe, or when the kernel does not take the pages, the rest goes from
  // memory.
  void sendPages(bool close, std::size_t offset, PagePipe pipe, bool inline_) {
    const std::string_view body = reply_.bodyBytes();
    while (offset < body.size() || pipe.held() > 0) {
      if (pipe.held() == 0) {
        if (!pipe.valid()) return writeLater({asio::buffer(body.substr(offset))}, 0, close);
        iovec from{const_cast<char*>(body.data() + offset), body.size() - offset};
        const ssize_t n = ::vmsplice(pipe.in(), &from, 1, SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n < 0 && (errno == EPERM || errno == ENOSYS || errno == EINVAL))
            noPages.store(true, std::memory_order_relaxed);
          return writeLater({asio::buffer(body.substr(offset))}, 0, close);
        }
        pipe.added(static_cast<std::size_t>(n));
        offset += static_cast<std::size_t>(n);
      }
      const ssize_t n =
          spliceQuietly(pipe.out(), socket_.native_handle(), pipe.held(), offset < body.size());
      if (n > 0) {
        pipe.taken(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm(server_->options.bodyTimeout);
        // The socket is not on the strand's executor: the wait's end is bound to it.
        socket_.async_wait(
            Socket::wait_write,
            asio::bind_executor(strand_, [self = shared_from_this(), close, offset,
                                          pipe = std::move(pipe)](error_code ec) mutable {
              if (ec || !self->socket_.is_open()) {
                self->reply_ = Response{};
                return self->close();
              }
              self->sendPages(close, offset, std::move(pipe), false);
            }));
        return;
      }
      // A failed send: the peer went, or the network failed.
      reply_ = Response{};
      return this->close();
    }
    written(close, inline_);
  }

  // The reply is out. A request pipelined behind it is parsed on a later turn of the strand
  // when the reply went out at once, so that a long pipeline does not deepen the stack.
  void written(bool close, bool inline_) {
    reply_ = Response{};
    if (close) return linger();
    if (inline_ && buffer_.size() > 0) {
      return asio::post(strand_, [self = shared_from_this()] { self->beginRequest(); });
    }
    beginRequest();
  }

  // Closing while the client is still sending would reset the connection, and the client
  // could lose the reply: stop sending, read and drop what still comes for a short while,
  // then close.
  void linger() {
    lingering_ = true;
    error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    buffer_.clear();
    buffer_.shrink_to_fit();
    parser_.reset();
    account();
    arm(std::chrono::milliseconds(2000));
    drain(std::make_shared<std::array<char, 512>>(), 64 * 1024);
  }

  void drain(std::shared_ptr<std::array<char, 512>> sink, std::size_t left) {
    while (true) {
      error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(*sink), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec || n >= left) return close();
      left -= n;
    }
    drained_ = true;
    awaitReadable([this, sink = std::move(sink), left]() mutable { drain(std::move(sink), left); });
  }

  // Whether this connection may hold `more` bytes beyond its current charge.
  bool mayGrow(std::size_t more) const {
    const std::size_t budget = server_->options.bufferBudget;
    if (budget == 0 || charged_ + more <= kFloor) return true;
    return server_->buffered.load(std::memory_order_relaxed) + more <= budget;
  }

  // Brings the connection's charge against the budget up to what it holds now.
  void account() {
    const std::size_t held = buffer_.capacity() + parser_.heldBytes();
    if (held > charged_) {
      server_->buffered.fetch_add(held - charged_, std::memory_order_relaxed);
    } else if (held < charged_) {
      server_->buffered.fetch_sub(charged_ - held, std::memory_order_relaxed);
    }
    charged_ = held;
  }

  void close() {
    deadline_.stop();
    error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Socket socket_;
  Strand strand_;
  Deadline deadline_;
  std::shared_ptr<Server::State> server_;
  ConnectionCounts::Place place_;  // given to the live connection at hand-over
  bool proxied_;                   // from the local proxy: its requests name the client
  beast::flat_buffer buffer_;
  RequestParser parser_;
  std::string head_;
  Response reply_;
  bool dispatching_ = false;
  bool answered_ = false;  // reply_ holds a reply given inside dispatch(), written after it
  bool waitingIdle_ = true;
  bool lingering_ = false;  // the reply is out, what still comes is read and dropped
  // The last read of the socket emptied it (or would have blocked): a wait then sees every byte
  // that comes later. A connection not read yet counts as emptied, the reactor knowing nothing
  // of the socket's bytes as yet.
  bool drained_ = true;
  std::size_t charged_ = 0;
};

// A connection its address may not open now. When descriptors are not scarce, what the client
// has sent within a second is read and answered 503, so that a browser says why; else it is
// closed at once.
void turnAway(Socket socket, const Strand& strand, bool answer) {
  error_code ignored;
  if (!answer) return (void)socket.close(ignored);
  auto s = std::make_shared<Socket>(std::move(socket));
  auto timer = std::make_shared<asio::steady_timer>(strand);
  timer->expires_after(std::chrono::seconds(1));
  timer->async_wait([s](error_code ec) {
    error_code ignored;
    if (!ec) s->close(ignored);
  });
  s->async_wait(
      Socket::wait_read, asio::bind_executor(strand, [s, timer](error_code ec) {
        timer->cancel();
        if (ec) return;
        static const std::string kReply = [] {
          const std::string body = "слишком много соединений с одного адреса\n";
          return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        }();
        error_code e;
        s->non_blocking(true, e);
        std::array<char, 16 * 1024> sink;
        for (int i = 0; i < 4 && s->read_some(asio::buffer(sink), e) > 0;) ++i;
        asio::write(*s, asio::buffer(kReply), e);
        s->shutdown(Socket::shutdown_send, e);
        s->close(e);
      }));
}

void acceptLoop(const std::shared_ptr<Server::State>& state) {
  Strand strand = asio::make_strand(state->io);
  state->acceptor.async_accept(state->io.get_executor(), [state, strand](error_code ec,
                                                                         Socket socket) {
    if (state->stopped.load()) return;  // a connection that came in meanwhile is closed with it
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or a transient failure: back off, longer while it lasts, instead of
      // spinning; connected clients keep being served meanwhile.
      state->retryDelay = std::min(std::chrono::milliseconds(1000),
                                   std::max(std::chrono::milliseconds(10), state->retryDelay * 2));
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        logRateLimited("accept", "accept: " + ec.message() + "; retrying");
      }
      state->retry.expires_after(state->retryDelay);
      state->retry.async_wait([state](error_code) { acceptLoop(state); });
      return;
    }
    state->retryDelay = std::chrono::milliseconds(0);
    error_code err;
    asio::ip::address addr = socket.remote_endpoint(err).address();
    if (err) {  // gone already
      socket.close(err);
      return acceptLoop(state);
    }
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    std::string peer = addr.to_string();
    std::string key = addressKey(peer);
    const bool proxied = state->options.loopbackIsProxy && addr.is_loopback();
    auto admitted = state->counts->admit(key, proxied);
    if (!admitted.place) {
      metrics::limitRefused(metrics::Limit::kConnectionsPerAddress);
      logRateLimited("connections-per-address",
                     "refused a connection: " +
                         std::string(admitted.refusal == ConnectionCounts::Refusal::perAddress
                                         ? "too many from "
                                         : "descriptors scarce, too many from ") +
                         key);
      turnAway(std::move(socket), strand, !admitted.scarce);
      return acceptLoop(state);
    }
    socket.set_option(tcp::no_delay(true), err);
    std::make_shared<Connection>(std::move(socket), strand, state, std::move(*admitted.place),
                                 proxied)
        ->start(std::move(peer), addr.is_loopback());
    acceptLoop(state);
  });
}

}  // namespace

Server::Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions options)
    : state_(std::make_shared<State>(io, std::move(router), options)) {}

Server::~Server() {
  error_code ignored;
  state_->acceptor.close(ignored);
  state_->retry.cancel();
}

Result<void> Server::listen(const std::string& host, uint16_t port) {
  const std::string where = host + ":" + std::to_string(port);
  auto failWith = [&](const char* op, error_code ec) {
    error_code ignored;
    state_->acceptor.close(ignored);
    // Lower-cased like every other error text the server logs ("address already in use").
    std::string text = ec.message();
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return fail("listen tcp " + where + ": " + op + ": " + text);
  };
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return fail("listen tcp " + where + ": " + ec.message());
    ep = tcp::endpoint(addr, port);
  }
  tcp::acceptor& a = state_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface then.
    ep = tcp::endpoint(tcp::v4(), port);
    a.open(ep.protocol(), ec);
  }
  if (ec) return failWith("socket", ec);
  if (ep.protocol() == tcp::v6()) a.set_option(asio::ip::v6_only(false), ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return failWith("bind", ec);
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failWith("listen", ec);
  return {};
}

uint16_t Server::port() const {
  error_code ec;
  auto ep = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::start() {
  ConnectionLimits limits;
  limits.perAddress = state_->options.maxConnectionsPerAddress;
  state_->counts = std::make_shared<ConnectionCounts>(withSystemDescriptors(limits));
  acceptLoop(state_);
}

void Server::stopAccepting() {
  state_->stopped.store(true);
  // The acceptor is not closed here: its accept may be being started on another thread. A
  // listening socket shut down refuses new connections and fails that accept at once.
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
}

std::size_t Server::bufferedBytes() const {
  return state_->buffered.load();
}

std::size_t Server::openConnections() const {
  return state_->counts ? state_->counts->open() : 0;
}

std::size_t Server::connectionsOf(std::string_view address) const {
  return state_->counts ? state_->counts->of(addressKey(address)) : 0;
}

}  // namespace qs::http
