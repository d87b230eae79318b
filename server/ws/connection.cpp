#include "ws/connection.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>

#include "common/readiness.hpp"
#include "metrics/metrics.hpp"

namespace qs::ws {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Shared by every connection served on this thread; a read is decoded before the handler
// returns, so nothing of it outlives the call.
constexpr std::size_t kReadChunk = 64 * 1024;
thread_local std::array<uint8_t, kReadChunk> tlsReadBuffer;

// Allocates exactly what is asked for, from the heap.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { ::operator delete(p); }
  friend bool operator==(ExactAllocator, ExactAllocator) { return true; }
};

// Bytes written that the peer has not acknowledged (the FIN counts as one); none once the
// connection has been reset or has failed, whatever the counters still say.
int unacknowledged(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE)
    return 0;
  int held = 0;
  if (::ioctl(fd, SIOCOUTQ, &held) != 0) return 0;
  return held;
}

}  // namespace

Connection::Connection(Socket socket)
    : socket_(std::move(socket)),
      strand_(sharedStrand(asio::query(socket_.get_executor(), asio::execution::context))) {
  error_code ec;
  socket_.non_blocking(true, ec);
  // Small frames go out at once; the server never waits to fill a segment.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  metrics::wsConnectionOpened();
}

Connection::~Connection() {
  metrics::wsConnectionClosed();
}

void Connection::startReading() {
  waitReadable();
}

void Connection::waitReadable() {
  if (read_ == ReadState::ended) return;
  if (!readable()) return endRead();
  // The wait holds the connection alone and enters the strand when it ends, and its memory is
  // its own size: a block recycled from an earlier operation may be far larger, and an idle
  // connection holds this wait for hours.
  auto ready = [self = shared_from_this()](const error_code& ec) mutable {
    const Strand& strand = self->strand_;
    asio::dispatch(strand, [self = std::move(self), ec] { self->onReadable(ec); });
  };
#ifdef QS_READINESS_WAIT
  if (drained_) return awaitReadableDrained<ExactAllocator<void>>(socket_, std::move(ready));
#endif
  socket_.async_wait(Socket::wait_read,
                     asio::bind_allocator(ExactAllocator<void>(), std::move(ready)));
}

void Connection::onReadable(const error_code& ec) {
  if (read_ == ReadState::ended) return;
  if (ec || !readable()) return endRead();
  error_code rec;
  std::size_t n = socket_.read_some(asio::buffer(tlsReadBuffer), rec);
  drained_ = rec || n < tlsReadBuffer.size();
  if (rec == asio::error::would_block || rec == asio::error::try_again) return waitReadable();
  if (rec || n == 0) return endRead();
  if (process(tlsReadBuffer.data(), n)) waitReadable();
}

bool Connection::process(const uint8_t* data, std::size_t size) {
  while (size > 0) {
    Event ev;
    std::size_t used = decoder_.next(data, size, ev);
    data += used;
    size -= used;
    switch (ev.kind) {
      case EventKind::none:
        break;
      case EventKind::pong:
        break;
      case EventKind::message:
        if (!onMessage(std::move(ev.payload), ev.binary)) {
          keepLeftover(data, size);
          return false;
        }
        if (read_ == ReadState::ended) return false;
        break;
      case EventKind::ping:
        if (!sendControl(pongFrame(ev.payload), false)) {
          keepLeftover(data, size);
          return false;
        }
        if (read_ == ReadState::ended) return false;
        break;
      case EventKind::close:
        if (sendControl(closeFrame(ev.closeCode), true)) endRead();
        return false;
      case EventKind::protocolError:
        if (sendControl(closeFrame(kCloseProtocolError, ev.reason), true)) endRead();
        return false;
      case EventKind::invalidData:
        if (sendControl(closeFrame(kCloseInvalidData, ev.reason), true)) endRead();
        return false;
      case EventKind::tooBig:
        if (sendControl(closeFrame(kCloseTooBig), true)) endRead();
        return false;
    }
  }
  return true;
}

void Connection::keepLeftover(const uint8_t* data, std::size_t size) {
  leftover_.reset();
  if (size > 0)
    leftover_ = std::make_unique<std::string>(reinterpret_cast<const char*>(data), size);
}

void Connection::resumeReading() {
  continueReading();
}

void Connection::continueReading() {
  if (read_ == ReadState::ended) return;
  if (!readable()) return endRead();
  const std::unique_ptr<std::string> pending = std::move(leftover_);
  const bool more =
      pending ? process(reinterpret_cast<const uint8_t*>(pending->data()), pending->size()) : true;
  if (more) waitReadable();
}

void Connection::endRead() {
  if (read_ == ReadState::ended) return;
  read_ = ReadState::ended;
  leftover_.reset();
  onReadEnd();
}

bool Connection::sendControl(std::string frame, bool isClose) {
  // A close reply is the connection's last word: a peer that does not take it is not waited for
  // longer than the close bound.
  if (isClose) startCloseClock();
  {
    std::lock_guard lock(writeMu_);
    // Nothing follows a close frame of this side, not even a reply.
    if (state_ == WriteState::closed || state_ == WriteState::closing) return true;
    // A text half on the wire must be finished first: a control frame may only come between
    // frames.
    controlBehindHead_ = headSent_ > 0;
    if (isClose) {
      // The texts not yet begun would follow the close frame: they are dropped.
      queue_.resize(head_ + (controlBehindHead_ ? 1 : 0));
      state_ = WriteState::closing;
    }
    control_ = std::move(frame);
    controlSent_ = 0;
    writeNowLocked();
    controlDone_ = false;
    if (state_ == WriteState::closed || control_.empty()) return true;
  }
  // The socket is full; reading waits for the reply, but not for long.
  read_ = isClose ? ReadState::afterClose : ReadState::afterPong;
  if (!controlTimer_) controlTimer_ = std::make_unique<asio::steady_timer>(strand_);
  controlTimer_->expires_after(kControlWait);
  controlTimer_->async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || !self->awaitingReply()) return;
    {
      std::lock_guard lock(self->writeMu_);
      // Bytes of it on the wire already: the rest must follow, whenever the peer reads.
      if (self->controlSent_ > 0 && !self->control_.empty()) return;
      self->control_.clear();
    }
    self->controlFinished();
  });
  return false;
}

void Connection::controlFinished() {
  const bool end = read_ == ReadState::afterClose;
  read_ = ReadState::reading;
  if (end) return endRead();
  continueReading();
}

Connection::Frame Connection::makeFrame(std::string_view payload) {
  return std::make_shared<const std::string>(textFrame(payload));
}

Connection::WriteState Connection::writeState() const {
  std::lock_guard lock(writeMu_);
  return state_;
}

Connection::Offer Connection::takeLocked(const Frame& frame) {
  if (!takingTexts()) return Offer::closed;
  if (waiting() >= kQueueCapacity) return Offer::full;
  if (queue_.empty()) queue_.reserve(4);
  queue_.push_back(frame);
  return Offer::queued;
}

Connection::Offer Connection::offerText(const Frame& frame) {
  std::lock_guard lock(writeMu_);
  if (state_ == WriteState::idle) {
    // Nothing waits, so nothing can be overtaken: one plain send of the whole frame, which
    // saves a trip through the queue for nearly every text.
    ssize_t n =
        ::send(socket_.native_handle(), frame->data(), frame->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(frame->size())) return Offer::sent;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        failLocked();
        return Offer::closed;
      }
      n = 0;
    }
    queue_.push_back(frame);
    headSent_ = static_cast<std::size_t>(n);
    settleLocked();
    return Offer::queued;
  }
  return takeLocked(frame);
}

Connection::Offer Connection::deferText(const Frame& frame) {
  std::lock_guard lock(writeMu_);
  Offer r = takeLocked(frame);
  if (r == Offer::queued && state_ == WriteState::idle) {
    state_ = WriteState::queued;
    return Offer::mustFlush;
  }
  return r;
}

void Connection::flush() {
  std::lock_guard lock(writeMu_);
  if (state_ == WriteState::queued) writeNowLocked();
}

void Connection::closeAfterQueued() {
  std::lock_guard lock(writeMu_);
  if (!takingTexts()) return;
  state_ = WriteState::draining;
  writeNowLocked();
  // Texts wait for a socket the peer may never empty: the bound starts now.
  if (state_ == WriteState::draining)
    asio::post(strand_, [self = shared_from_this()] { self->startCloseClock(); });
}

void Connection::closeWith(uint16_t code, std::string_view reason) {
  std::lock_guard lock(writeMu_);
  if (!takingTexts()) return;
  // The close frame goes behind the texts that wait, as the last frame of this side; the
  // queue's bound is for texts and does not hold it back.
  queue_.push_back(std::make_shared<const std::string>(closeFrame(code, reason)));
  state_ = WriteState::closing;
  writeNowLocked();
  if (state_ == WriteState::closing)
    asio::post(strand_, [self = shared_from_this()] { self->startCloseClock(); });
}

void Connection::writeNowLocked() {
  if (armed_) return;
  if (writeLocked()) settleLocked();
}

bool Connection::writeLocked() {
  if (!socket_.is_open()) {
    failLocked();
    return false;
  }
  // Order on the wire: the rest of a half-written text, the control slot, the queued texts.
  std::array<iovec, kQueueCapacity + 2> iov;
  std::size_t k = 0, next = head_;
  auto addText = [&](std::size_t i) {
    std::size_t from = i == head_ ? headSent_ : 0;
    iov[k++] = {const_cast<char*>(queue_[i]->data()) + from, queue_[i]->size() - from};
  };
  if (!control_.empty() && controlBehindHead_) addText(next++);
  if (!control_.empty())
    iov[k++] = {const_cast<char*>(control_.data()) + controlSent_, control_.size() - controlSent_};
  for (; next < queue_.size() && k < iov.size(); ++next) addText(next);
  if (k == 0) return true;
  // One piece, nearly always: a plain send spares the kernel reading the vector.
  ssize_t n = 0;
  if (k == 1) {
    n = ::send(socket_.native_handle(), iov[0].iov_base, iov[0].iov_len,
               MSG_DONTWAIT | MSG_NOSIGNAL);
  } else {
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = k;
    n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      failLocked();
      return false;
    }
    n = 0;
  }
  // Takes what was written off the front, in the order it was laid out above.
  auto left = static_cast<std::size_t>(n);
  auto takeText = [&]() {
    std::size_t m = std::min(left, queue_[head_]->size() - headSent_);
    headSent_ += m;
    left -= m;
    if (headSent_ < queue_[head_]->size()) return false;
    queue_[head_++].reset();
    headSent_ = 0;
    return true;
  };
  if (!control_.empty() && controlBehindHead_) {
    if (!takeText()) return true;
    controlBehindHead_ = false;
  }
  if (!control_.empty()) {
    std::size_t m = std::min(left, control_.size() - controlSent_);
    controlSent_ += m;
    left -= m;
    if (controlSent_ < control_.size()) return true;
    control_ = std::string();
    controlSent_ = 0;
    controlDone_ = true;
  }
  while (left > 0 && takeText()) {
  }
  if (head_ == queue_.size()) {
    // A connection that has caught up keeps no storage for its queue: most connections are
    // idle most of the time, and a fan-out's deferred text would otherwise leave every viewer
    // holding a block for good.
    queue_ = std::vector<Frame>();
    head_ = 0;
  }
  return true;
}

void Connection::settleLocked() {
  if (state_ == WriteState::closed) return;
  if (waiting() > 0 || !control_.empty()) {
    if (state_ == WriteState::idle || state_ == WriteState::queued) state_ = WriteState::writing;
    if (armed_) return;
    armed_ = true;
    if (strand_.running_in_this_thread()) {
      armWritable();
    } else {
      asio::post(strand_, [self = shared_from_this()] { self->armWritable(); });
    }
    return;
  }
  if (state_ == WriteState::draining || state_ == WriteState::closing) {
    state_ = WriteState::closed;
    return closeSoon();
  }
  state_ = WriteState::idle;
}

void Connection::armWritable() {
  // Strand. A socket closed meanwhile answers the wait at once with an error.
  socket_.async_wait(
      Socket::wait_write,
      asio::bind_executor(
          strand_, [self = shared_from_this()](const error_code& ec) { self->onWritable(ec); }));
}

void Connection::onWritable(const error_code& ec) {
  bool controlDone = false;
  {
    std::lock_guard lock(writeMu_);
    armed_ = false;
    if (state_ == WriteState::closed) return;
    if (ec) {
      failLocked();
    } else if (writeLocked()) {
      settleLocked();
    }
    controlDone = controlDone_;
    controlDone_ = false;
  }
  if (controlDone && awaitingReply()) {
    if (controlTimer_) controlTimer_->cancel();
    controlFinished();
  }
}

void Connection::dropAllLocked() {
  state_ = WriteState::closed;
  queue_ = std::vector<Frame>();
  head_ = 0;
  headSent_ = 0;
  control_ = std::string();
  controlSent_ = 0;
  controlBehindHead_ = false;
}

void Connection::failLocked() {
  dropAllLocked();
  closeSoon();
}

void Connection::closeSoon() {
  asio::post(strand_, [self = shared_from_this()] { self->closeSocket(); });
}

void Connection::closeSocket() {
  shut(false);
}

void Connection::shut(bool due) {
  bool linger = false;
  {
    std::lock_guard lock(writeMu_);
    dropAllLocked();
    if (socket_.is_open()) {
      const int fd = socket_.native_handle();
      const int held = unacknowledged(fd);
      if (held == 0 || due) {
        releaseLocked(held > 0);
      } else if (!lingering_) {
        // The peer gets the rest and then the end of the stream, while it reads within the
        // bound. Reading ends here: the pending waits are answered at once.
        ::shutdown(fd, SHUT_WR);
        error_code ec;
        socket_.cancel(ec);
        lingering_ = true;
        linger = true;
      }
    }
  }
  if (linger) {
    if (closing_) {
      armCloseTimer();
    } else {
      startCloseClock();
    }
  } else if (!socket_.is_open() && closing_) {
    closing_->timer.cancel();
  }
  if (controlTimer_) controlTimer_->cancel();
  // A reply that can never go out ends the reading it held up.
  if (awaitingReply()) {
    read_ = ReadState::afterClose;
    controlFinished();
  }
}

void Connection::releaseLocked(bool abortive) {
  error_code ec;
  if (abortive) {
    // A reset: the kernel drops what it still holds for the peer instead of retrying it.
    linger l{1, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    // Unread input would make the kernel reset the connection and could throw away the last
    // frames written to it; read what is there and drop it. A buffer of its own, since this
    // may run while the shared read buffer is being decoded.
    std::array<char, 4096> sink;
    for (int i = 0; i < 32; ++i) {
      std::size_t n = socket_.read_some(asio::buffer(sink), ec);
      if (ec || n == 0) break;
    }
    socket_.shutdown(Socket::shutdown_both, ec);
  }
  socket_.close(ec);
  lingering_ = false;
}

void Connection::startCloseClock() {
  if (closing_ || !socket_.is_open()) return;
  closing_ = std::make_unique<Closing>(strand_);
  closing_->by = std::chrono::steady_clock::now() + closeBound();
  armCloseTimer();
}

void Connection::armCloseTimer() {
  // While lingering the timer looks at the socket now and then, more seldom as time goes on;
  // before, it only waits for the bound.
  auto at = closing_->by;
  if (lingering_) {
    at = std::min(at, std::chrono::steady_clock::now() + closing_->tick);
    closing_->tick = std::min(closing_->tick * 2, std::chrono::milliseconds(640));
  }
  closing_->timer.expires_at(at);
  closing_->timer.async_wait(
      [self = shared_from_this()](const error_code& ec) { self->onCloseTimer(ec); });
}

void Connection::onCloseTimer(const error_code& ec) {
  if (ec || !socket_.is_open()) return;  // set anew, or the socket closed meanwhile
  const bool due = std::chrono::steady_clock::now() >= closing_->by;
  if (!due && !lingering_) return armCloseTimer();
  shut(due);
  if (socket_.is_open()) armCloseTimer();
}

}  // namespace qs::ws
