// A small blocking WebSocket client for tests: connects, does the opening handshake, sends
// masked frames (or any raw bytes) and reads the server's frames with a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ws/client_frames.hpp"

namespace qs::testing {

struct Frame {
  bool fin = true;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t rsv = 0;
  std::string payload;

  bool isText() const { return opcode == 0x1; }
  bool isClose() const { return opcode == 0x8; }
  // For a close frame: its code (0 when it has none) and reason.
  uint16_t closeCode() const;
  std::string closeReason() const;
};

class WsClient {
 public:
  using Ms = std::chrono::milliseconds;
  static constexpr Ms kWait{10000};

  WsClient() = default;
  ~WsClient();
  WsClient(WsClient&& o) noexcept;
  WsClient& operator=(WsClient&& o) noexcept;
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sets the socket's receive buffer before connecting (0: the system's default). A small one
  // lets a test stall the server's writes with little data.
  void setReceiveBuffer(int bytes) { rcvbuf_ = bytes; }

  // TCP only; then sendRaw / readRaw for HTTP-level tests.
  bool connectTcp(uint16_t port, std::string_view host = "127.0.0.1");
  // TCP, the upgrade request for path, and a checked 101 reply (status, accept value).
  bool connect(uint16_t port, std::string_view path = "/ws", std::string_view host = "127.0.0.1");
  // The server's reply head to the upgrade request, as received.
  const std::string& handshakeReply() const { return reply_; }

  bool sendRaw(std::string_view bytes);
  bool sendFrame(const FrameSpec& frame, std::string_view payload);
  bool sendText(std::string_view text) { return sendFrame({}, text); }
  bool sendBinary(std::string_view data);
  bool sendPing(std::string_view payload);
  bool sendClose(uint16_t code, std::string_view reason = {});  // code 0: no body

  // The next frame; nullopt on time-out, on end of stream or on a broken frame.
  std::optional<Frame> readFrame(Ms timeout = kWait);
  // The next frame's payload when it is a text frame, else nullopt.
  std::optional<std::string> readText(Ms timeout = kWait);
  // Whatever bytes arrive within the time-out (up to max), for raw HTTP replies.
  std::string readRaw(Ms timeout = kWait, std::size_t max = 65536);
  // Reads and drops frames until the server closes the stream. True when it did in time.
  bool waitClosed(Ms timeout = kWait);
  // True once the server has ended the stream.
  bool peerClosed() const { return eof_; }

  void close();
  int fd() const { return fd_; }

 private:
  bool fill(std::size_t want, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int rcvbuf_ = 0;
  bool eof_ = false;
  std::string in_;  // received, not yet consumed
  std::string reply_;
};

}  // namespace qs::testing
