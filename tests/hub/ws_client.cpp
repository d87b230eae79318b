/*
 * Drives a WebSocket connection from the client side with blocking calls, sending frames built by
 * clientFrame and decoding the replies. Received bytes gather in in_: fill tops it up from the
 * socket, and the readers cut what they consumed off the front, so bytes that arrive early wait
 * for the next call. Each reader turns its time-out into one deadline shared by all the polls it
 * needs.
 */
#include "hub/ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ws/upgrade.hpp"

namespace qs::testing {

using Clock = std::chrono::steady_clock;

// The code is big-endian: bytes 0x03 0xE8 give 3 * 256 + 232 = 1000. A payload too short for a
// code gives 0.
uint16_t Frame::closeCode() const {
  if (payload.size() < 2) return 0;
  return static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                               static_cast<uint8_t>(payload[1]));
}

std::string Frame::closeReason() const {
  return payload.size() <= 2 ? "" : payload.substr(2);
}

WsClient::~WsClient() {
  close();
}

WsClient::WsClient(WsClient&& o) noexcept {
  *this = std::move(o);
}

WsClient& WsClient::operator=(WsClient&& o) noexcept {
  if (this != &o) {
    close();
    // The source is left with -1, so its destructor does not close the descriptor now owned here.
    fd_ = std::exchange(o.fd_, -1);
    rcvbuf_ = o.rcvbuf_;
    eof_ = o.eof_;
    in_ = std::move(o.in_);
    reply_ = std::move(o.reply_);
  }
  return *this;
}

void WsClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool WsClient::connectTcp(uint16_t port, std::string_view host) {
  close();
  eof_ = false;
  in_.clear();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // Set before connecting, because TCP settles the window scale in the handshake.
  if (rcvbuf_ > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof rcvbuf_);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1) return false;
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool WsClient::connect(uint16_t port, std::string_view path, std::string_view host) {
  if (!connectTcp(port, host)) return false;
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\nOrigin: http://" + std::string(host) +
                    "\r\n\r\n";
  if (!sendRaw(req)) return false;
  auto deadline = Clock::now() + kWait;
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(in_.size() + 1, deadline)) return false;
  }
  reply_ = in_.substr(0, end + 4);
  in_.erase(0, end + 4);
  return reply_.rfind("HTTP/1.1 101 ", 0) == 0 &&
         reply_.find("Sec-WebSocket-Accept: " + ws::acceptValue(key) + "\r\n") != std::string::npos;
}

bool WsClient::sendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool WsClient::sendFrame(const FrameSpec& frame, std::string_view payload) {
  return sendRaw(clientFrame(frame, payload));
}

bool WsClient::sendBinary(std::string_view data) {
  FrameSpec f;
  f.opcode = 0x2;
  return sendFrame(f, data);
}

bool WsClient::sendPing(std::string_view payload) {
  FrameSpec f;
  f.opcode = 0x9;
  return sendFrame(f, payload);
}

bool WsClient::sendClose(uint16_t code, std::string_view reason) {
  FrameSpec f;
  f.opcode = 0x8;
  return sendFrame(f, code == 0 ? std::string() : closeBody(code, reason));
}

// Reads until in_ holds at least want bytes. False on time-out or end of stream.
bool WsClient::fill(std::size_t want, Clock::time_point deadline) {
  char buf[65536];
  while (in_.size() < want) {
    if (fd_ < 0 || eof_) return false;
    // Less than a millisecond left rounds down to 0 and counts as a time-out.
    auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // An error such as a reset counts as the end of the stream too.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Nothing is removed from in_ until the frame is complete, so a call that timed out can be
// repeated and starts at the same header.
std::optional<Frame> WsClient::readFrame(Ms timeout) {
  auto deadline = Clock::now() + timeout;
  if (!fill(2, deadline)) return std::nullopt;
  auto b0 = static_cast<uint8_t>(in_[0]);
  auto b1 = static_cast<uint8_t>(in_[1]);
  std::size_t head = 2;
  uint64_t len = b1 & 0x7F;
  if (len == 126) head += 2;
  if (len == 127) head += 8;
  bool masked = (b1 & 0x80) != 0;
  if (masked) head += 4;
  if (!fill(head, deadline)) return std::nullopt;
  // 126 and 127 announce a 2-byte or 8-byte length after the first two bytes: 0x10 0x00 after 126
  // means 4096, with a head of 4 bytes when unmasked.
  if (len == 126) {
    len = (uint64_t{static_cast<uint8_t>(in_[2])} << 8) | static_cast<uint8_t>(in_[3]);
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(in_[2 + i]);
  }
  // The cap of 64 MiB is tested first, which also keeps head + len from overflowing.
  if (len > (64u << 20) || !fill(head + len, deadline)) return std::nullopt;
  Frame f;
  f.fin = (b0 & 0x80) != 0;
  f.rsv = b0 & 0x70;
  f.opcode = b0 & 0x0F;
  f.masked = masked;
  f.payload = in_.substr(head, len);
  if (masked) {
    for (std::size_t i = 0; i < f.payload.size(); ++i) {
      // The mask is the last four bytes of the head, used in rotation.
      f.payload[i] = static_cast<char>(f.payload[i] ^ in_[head - 4 + (i & 3)]);
    }
  }
  in_.erase(0, head + len);
  return f;
}

std::optional<std::string> WsClient::readText(Ms timeout) {
  auto f = readFrame(timeout);
  if (!f || !f->isText()) return std::nullopt;
  return std::move(f->payload);
}

std::string WsClient::readRaw(Ms timeout, std::size_t max) {
  auto deadline = Clock::now() + timeout;
  // A time-out or the end of the stream is no failure here: whatever arrived by then, up to max
  // bytes, is returned.
  fill(max, deadline);
  std::string out = in_.substr(0, max);
  in_.erase(0, out.size());
  return out;
}

bool WsClient::waitClosed(Ms timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_) {
    in_.clear();
    // fill also fails at the end of the stream, which is the success awaited here, so only a
    // failure with eof_ still unset gives false.
    if (!fill(1, deadline) && !eof_) return false;
  }
  return true;
}

}  // namespace qs::testing
