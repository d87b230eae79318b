#include "ws/connection.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "metrics/metrics.hpp"

namespace qs::ws {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Shared by every connection served on this thread; a read is decoded before the handler
// returns, so nothing of it outlives the call.
constexpr std::size_t kReadChunk = 64 * 1024;
thread_local std::array<uint8_t, kReadChunk> tlsReadBuffer;

// Bytes a control frame needs to start with to be a close frame.
bool isCloseFrame(const std::string& frame) {
  return !frame.empty() && (static_cast<uint8_t>(frame[0]) & 0x0F) == 0x8;
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), strand_(asio::make_strand(socket_.get_executor())) {
  error_code ec;
  socket_.non_blocking(true, ec);
  // Small frames go out at once; the server never waits to fill a segment.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  metrics::wsConnectionOpened();
}

Connection::~Connection() { metrics::wsConnectionClosed(); }

void Connection::startReading() {
  waitReadable();
}

void Connection::waitReadable() {
  if (readEnded_) return;
  if (!socket_.is_open()) return endRead();
  socket_.async_wait(
      asio::ip::tcp::socket::wait_read,
      asio::bind_executor(
          strand_, [self = shared_from_this()](const error_code& ec) { self->onReadable(ec); }));
}

void Connection::onReadable(const error_code& ec) {
  if (readEnded_) return;
  if (ec || !socket_.is_open()) return endRead();
  error_code rec;
  std::size_t n = socket_.read_some(asio::buffer(tlsReadBuffer), rec);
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
        if (readEnded_) return false;
        break;
      case EventKind::ping:
        if (!sendControl(pongFrame(ev.payload), false)) {
          keepLeftover(data, size);
          return false;
        }
        if (readEnded_) return false;
        break;
      case EventKind::close:
        if (sendControl(closeFrame(ev.closeCode), true)) endRead();
        return false;
      case EventKind::protocolError:
        if (sendControl(closeFrame(kCloseProtocolError, ev.reason), true)) endRead();
        return false;
      case EventKind::tooBig:
        if (sendControl(closeFrame(kCloseTooBig), true)) endRead();
        return false;
    }
  }
  return true;
}

void Connection::keepLeftover(const uint8_t* data, std::size_t size) {
  leftover_.assign(reinterpret_cast<const char*>(data), size);
}

void Connection::resumeReading() {
  continueReading();
}

void Connection::continueReading() {
  if (readEnded_) return;
  if (!socket_.is_open()) return endRead();
  std::string pending = std::move(leftover_);
  leftover_ = std::string();
  if (process(reinterpret_cast<const uint8_t*>(pending.data()), pending.size())) waitReadable();
}

void Connection::endRead() {
  if (readEnded_) return;
  readEnded_ = true;
  leftover_ = std::string();
  onReadEnd();
}

bool Connection::sendControl(std::string frame, bool thenEnd) {
  std::unique_lock lock(writeMu_);
  control_ = std::move(frame);
  endAfterControl_ = thenEnd;
  if (!socket_.is_open()) {
    control_.clear();
    endAfterControl_ = true;
    return true;
  }
  if (!writing_) return startControlWriteLocked();
  // A text is on its way out; the reply may wait for it, but not for long.
  controlWaiting_ = true;
  lock.unlock();
  if (!controlTimer_) controlTimer_ = std::make_unique<asio::steady_timer>(strand_);
  controlTimer_->expires_after(kControlWait);
  controlTimer_->async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(self->writeMu_);
      if (!self->controlWaiting_) return;
      self->controlWaiting_ = false;
    }
    self->control_.clear();
    self->controlFinished();
  });
  return false;
}

bool Connection::startControlWriteLocked() {
  if (isCloseFrame(control_)) closeSent_ = true;
  error_code ec;
  std::size_t n = socket_.write_some(asio::buffer(control_), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec || n == control_.size()) {
    if (ec) endAfterControl_ = true;
    control_.clear();
    return true;
  }
  control_.erase(0, n);
  writing_ = true;
  asio::async_write(
      socket_, asio::buffer(control_),
      asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t) {
        self->writeDone(ec, true);
      }));
  return false;
}

void Connection::controlFinished() {
  if (endAfterControl_) return endRead();
  continueReading();
}

Connection::Frame Connection::makeFrame(std::string_view payload) {
  return std::make_shared<const std::string>(textFrame(payload));
}

Connection::WriteStatus Connection::writeFrame(Frame frame) {
  std::lock_guard lock(writeMu_);
  if (closeSent_ || !socket_.is_open()) return WriteStatus::failed;
  text_ = std::move(frame);
  textSent_ = 0;
  if (writing_) {
    textWaiting_ = true;
    return WriteStatus::pending;
  }
  return startTextWriteLocked();
}

Connection::WriteStatus Connection::tryWriteNow(const Frame& frame) {
  std::lock_guard lock(writeMu_);
  if (closeSent_ || !socket_.is_open()) return WriteStatus::failed;
  if (writing_ || controlWaiting_ || textWaiting_) return WriteStatus::busy;
  // One plain send of the whole frame; only a full socket buffer costs a trip to the strand.
  ssize_t n =
      ::send(socket_.native_handle(), frame->data(), frame->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(frame->size())) return WriteStatus::done;
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return WriteStatus::failed;
    n = 0;
  }
  // The rest must go out before anything else: hold the socket as written to until the strand
  // has sent it.
  text_ = frame;
  textSent_ = static_cast<std::size_t>(n);
  writing_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->continueTextWrite(); });
  return WriteStatus::pending;
}

void Connection::continueTextWrite() {
  {
    std::lock_guard lock(writeMu_);
    if (socket_.is_open()) {
      asio::async_write(socket_, asio::buffer(*text_) + textSent_,
                        asio::bind_executor(strand_, [self = shared_from_this()](
                                                         const error_code& ec, std::size_t) {
                          self->writeDone(ec, false);
                        }));
      return;
    }
  }
  writeDone(asio::error::bad_descriptor, false);
}

Connection::WriteStatus Connection::startTextWriteLocked() {
  // Most writes fit the socket buffer at once; only a full buffer costs an asynchronous write.
  error_code ec;
  std::size_t n = socket_.write_some(asio::buffer(*text_) + textSent_, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec) {
    text_.reset();
    return WriteStatus::failed;
  }
  textSent_ += n;
  if (textSent_ == text_->size()) {
    text_.reset();
    return WriteStatus::done;
  }
  writing_ = true;
  asio::async_write(
      socket_, asio::buffer(*text_) + textSent_,
      asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t) {
        self->writeDone(ec, false);
      }));
  return WriteStatus::pending;
}

void Connection::writeDone(const error_code& ec, bool control) {
  std::unique_lock lock(writeMu_);
  writing_ = false;
  if (control) {
    control_.clear();
    if (ec) endAfterControl_ = true;
    bool textEnded = false, textOk = false;
    if (textWaiting_) {
      textWaiting_ = false;
      WriteStatus st = (ec || closeSent_) ? WriteStatus::failed : startTextWriteLocked();
      if (st != WriteStatus::pending) {
        text_.reset();
        textEnded = true;
        textOk = st == WriteStatus::done;
      }
    }
    lock.unlock();
    if (textEnded) onWriteDone(textOk);
    controlFinished();
    return;
  }
  text_.reset();
  if (controlWaiting_) {
    controlWaiting_ = false;
    if (controlTimer_) controlTimer_->cancel();
    bool finishedNow = true;
    if (ec) {
      control_.clear();
      endAfterControl_ = true;
    } else {
      finishedNow = startControlWriteLocked();
    }
    lock.unlock();
    onWriteDone(!ec);
    if (finishedNow) controlFinished();
    return;
  }
  lock.unlock();
  onWriteDone(!ec);
}

void Connection::closeSocket() {
  std::lock_guard lock(writeMu_);
  if (!socket_.is_open()) return;
  if (controlTimer_) controlTimer_->cancel();
  error_code ec;
  // Unread input would make the kernel reset the connection and could throw away the last
  // frames written to it; read what is there and drop it. A buffer of its own, since this may
  // run while the shared read buffer is being decoded.
  std::array<char, 4096> sink;
  for (int i = 0; i < 32; ++i) {
    std::size_t n = socket_.read_some(asio::buffer(sink), ec);
    if (ec || n == 0) break;
  }
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace qs::ws
