// WebSocket frames: an incremental decoder for what clients send and encoders for what
// the server sends. No I/O here, so the rules can be tested byte by byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qs::ws {

// Largest message (all fragments together) that a client may send.
inline constexpr std::size_t kReadLimit = 4096;
static_assert(kReadLimit <= UINT16_MAX, "the decoder counts a frame's payload in 16 bits");

inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseInvalidData = 1007;
inline constexpr uint16_t kCloseTooBig = 1009;
inline constexpr uint16_t kCloseServiceRestart = 1012;

enum class EventKind {
  none,           // more bytes needed
  message,        // a whole data message: payload, binary
  ping,           // payload
  pong,           // payload
  close,          // closeCode (0 when the peer gave none)
  protocolError,  // reason: the faults joined by ", ", cut to fit a close frame
  invalidData,    // reason: a close frame whose reason is not UTF-8, its code being valid
  tooBig,         // the message would exceed kReadLimit
};

struct Event {
  EventKind kind = EventKind::none;
  std::string payload;
  bool binary = false;
  uint16_t closeCode = 0;
  std::string reason;
};

// Decodes client frames. Feed bytes with next(); each call consumes bytes up to and
// including the end of at most one event and reports how many it took. After a close,
// protocolError, invalidData or tooBig event the decoder is finished and consumes nothing more.
// Idle, it holds no heap memory; a message buffer exists only while a message is read.
class FrameDecoder {
 public:
  // Returns the number of bytes consumed from data; ev.kind is none when all of them
  // were taken without completing an event.
  std::size_t next(const uint8_t* data, std::size_t size, Event& ev);
  std::size_t next(std::string_view bytes, Event& ev) {
    return next(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ev);
  }
  bool finished() const { return finished_; }
  // True while part of a frame or of a fragmented message has been read.
  bool midMessage() const;

 private:
  bool parseHeader(Event& ev);
  bool finishFrame(Event& ev);
  // The payloads being read. They live apart from the decoder and only while a frame or a
  // message is under way, so that an idle connection's decoder is a few bytes of state.
  struct Partial {
    std::string message;  // a data message, across its fragments
    std::string control;  // a control frame's payload
  };
  Partial& partial();
  // Gives the payloads back once nothing is being assembled.
  void settle();

  // Every live connection has one of these: its state is packed into a few words.
  std::array<uint8_t, 14> head_{};
  uint8_t headLen_ = 0;
  // Current frame.
  uint8_t opcode_ = 0;
  std::array<uint8_t, 4> mask_{};
  uint16_t remaining_ = 0;  // a frame that passed the header checks is at most kReadLimit
  uint8_t maskPos_ = 0;     // where the payload is in the mask, modulo 4
  bool inPayload_ : 1 = false;
  bool finished_ : 1 = false;
  bool fin_ : 1 = false;
  // A data message being assembled across frames.
  bool inMessage_ : 1 = false;
  bool messageBinary_ : 1 = false;
  std::unique_ptr<Partial> partial_;
};

// A server frame header (FIN, unmasked) for a payload of the given size; 2 to 10 bytes.
struct FrameHeader {
  std::array<uint8_t, 10> bytes{};
  uint8_t size = 0;
};
FrameHeader textHeader(std::size_t payloadSize);

// Whole control frames as the server sends them.
std::string pongFrame(std::string_view payload);
// code 0 makes an empty close frame; the reason is cut to keep the payload <= 125 bytes.
std::string closeFrame(uint16_t code, std::string_view reason = {});

// Whole text frame (header + payload), for tests and small callers.
std::string textFrame(std::string_view payload);

}  // namespace qs::ws
