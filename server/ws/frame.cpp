#include "ws/frame.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace qs::ws {

namespace {

constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr uint8_t kOpPong = 0xA;

// A close payload is at most 125 bytes, two of which hold the code.
constexpr std::size_t kMaxCloseReason = 123;

bool isControl(uint8_t opcode) {
  // Tests only the top bit of the opcode, so undefined opcodes 0xB to 0xF count as control too: an
  // unfinished 0xB frame is reported both as a bad opcode and for its missing FIN.
  return (opcode & 0x8) != 0;
}

// The codes a peer may put on the wire: those defined for the protocol and registered so far
// (1000-1003, 1007-1014), and the ranges for libraries and applications (3000-4999). 1004 is
// reserved, 1005, 1006 and 1015 stand for a missing code or a failed connection and are never
// sent; the rest of 0-2999 is unassigned.
bool acceptedCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// Bytes of the header once its first two bytes are known.
std::size_t headerSize(const std::array<uint8_t, 14>& h) {
  // For a masked frame of 300 bytes the second byte is 0xFE, which gives 2 + 2 + 4 = 8. The
  // largest result is 2 + 8 + 4 = 14, the size of the array.
  std::size_t n = 2;
  uint8_t len7 = h[1] & 0x7F;
  if (len7 == 126) n += 2;
  if (len7 == 127) n += 8;
  if (h[1] & 0x80) n += 4;
  return n;
}

void addFault(std::string& list, std::string_view fault) {
  if (!list.empty()) list += ", ";
  list += fault;
}

std::string cutReason(std::string_view reason) {
  return std::string(reason.substr(0, std::min(reason.size(), kMaxCloseReason)));
}

}  // namespace

// True from the first header byte on, and also between the fragments of a message, when no frame
// is open.
bool FrameDecoder::midMessage() const {
  return headLen_ > 0 || inPayload_ || inMessage_;
}

std::size_t FrameDecoder::next(const uint8_t* data, std::size_t size, Event& ev) {
  ev = Event{};
  std::size_t used = 0;
  while (used < size && !finished_) {
    if (!inPayload_) {
      // Gather the header: two bytes first, then as many as they announce.
      std::size_t want = headLen_ < 2 ? 2 : headerSize(head_);
      while (headLen_ < want && used < size) {
        head_[headLen_++] = data[used++];
        if (headLen_ == 2) want = headerSize(head_);
      }
      if (headLen_ < want) break;
      if (parseHeader(ev)) return used;
      if (remaining_ == 0 && finishFrame(ev)) return used;
      continue;
    }
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(remaining_, size - used));
    std::string& target = isControl(opcode_) ? partial().control : partial().message;
    std::size_t at = target.size();
    target.resize(at + n);
    for (std::size_t i = 0; i < n; ++i) {
      target[at + i] = static_cast<char>(data[used + i] ^ mask_[(maskPos_ + i) & 3]);
    }
    maskPos_ = static_cast<uint8_t>((maskPos_ + n) & 3);
    remaining_ = static_cast<uint16_t>(remaining_ - n);
    used += n;
    if (remaining_ == 0 && finishFrame(ev)) return used;
  }
  return used;
}

// Validates a complete header. Returns true when it produced a terminal event.
bool FrameDecoder::parseHeader(Event& ev) {
  uint8_t b0 = head_[0], b1 = head_[1];
  fin_ = (b0 & 0x80) != 0;
  opcode_ = b0 & 0x0F;
  bool masked = (b1 & 0x80) != 0;
  uint64_t len = b1 & 0x7F;
  std::size_t pos = 2;
  if (len == 126) {
    len = (uint64_t{head_[2]} << 8) | head_[3];
    pos = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | head_[2 + i];
    pos = 10;
  }
  if (masked) std::copy_n(head_.begin() + pos, 4, mask_.begin());
  headLen_ = 0;

  // Every fault of the frame is reported, in a fixed order, so the peer sees the whole list.
  std::string faults;
  if (b0 & 0x40) addFault(faults, "RSV1 set");
  if (b0 & 0x20) addFault(faults, "RSV2 set");
  if (b0 & 0x10) addFault(faults, "RSV3 set");
  switch (opcode_) {
    case kOpContinuation:
      if (!inMessage_) addFault(faults, "continuation after FIN");
      break;
    case kOpText:
    case kOpBinary:
      if (inMessage_) addFault(faults, "data before FIN");
      break;
    case kOpClose:
    case kOpPing:
    case kOpPong:
      break;
    default:
      addFault(faults, "bad opcode " + std::to_string(opcode_));
  }
  if (isControl(opcode_)) {
    if (len > 125) addFault(faults, "len > 125 for control");
    if (!fin_) addFault(faults, "FIN not set on control");
  }
  if (!masked) addFault(faults, "bad MASK");
  if (!faults.empty()) {
    ev.kind = EventKind::protocolError;
    ev.reason = cutReason(faults);
    finished_ = true;
    return true;
  }

  if (!isControl(opcode_)) {
    std::size_t have = opcode_ == kOpContinuation && partial_ ? partial_->message.size() : 0;
    if (len > kReadLimit - have) {
      ev.kind = EventKind::tooBig;
      finished_ = true;
      partial_.reset();
      return true;
    }
    if (opcode_ != kOpContinuation) {
      inMessage_ = true;
      messageBinary_ = opcode_ == kOpBinary;
      if (partial_) partial_->message.clear();
    }
    // The whole message fits the limit, so reserving it up front is bounded.
    if (len > 0) partial().message.reserve(have + static_cast<std::size_t>(len));
  } else if (partial_) {
    partial_->control.clear();
  }
  remaining_ = static_cast<uint16_t>(len);  // checked above: a control frame or within kReadLimit
  maskPos_ = 0;
  inPayload_ = remaining_ > 0;
  return false;
}

// The frame's payload is complete. Returns true when it produced an event.
bool FrameDecoder::finishFrame(Event& ev) {
  inPayload_ = false;
  switch (opcode_) {
    case kOpPing:
    case kOpPong:
      ev.kind = opcode_ == kOpPing ? EventKind::ping : EventKind::pong;
      if (partial_) ev.payload = std::move(partial_->control);
      settle();
      return true;
    case kOpClose: {
      finished_ = true;
      std::string body;
      if (partial_) body = std::move(partial_->control);
      partial_.reset();
      if (body.empty()) {
        ev.kind = EventKind::close;
        return true;
      }
      // A body is a code of two bytes and then a reason: one byte cannot be either.
      if (body.size() == 1) {
        ev.kind = EventKind::protocolError;
        ev.reason = "close payload of 1 byte";
        return true;
      }
      uint16_t code = static_cast<uint16_t>((static_cast<uint8_t>(body[0]) << 8) |
                                            static_cast<uint8_t>(body[1]));
      const bool codeOk = acceptedCloseCode(code);
      const bool reasonOk = validUtf8(std::string_view(body).substr(2));
      std::string faults;
      if (!codeOk) addFault(faults, "bad close code " + std::to_string(code));
      if (!reasonOk) addFault(faults, "invalid utf8 payload in close frame");
      if (!codeOk) {
        ev.kind = EventKind::protocolError;
      } else if (!reasonOk) {
        // A reason is text; text that is not UTF-8 is answered as such, as in a text message.
        ev.kind = EventKind::invalidData;
      } else {
        ev.kind = EventKind::close;
        ev.closeCode = code;
      }
      ev.reason = cutReason(faults);
      return true;
    }
    default:
      if (!fin_) return false;
      ev.kind = EventKind::message;
      ev.binary = messageBinary_;
      if (partial_) ev.payload = std::move(partial_->message);
      inMessage_ = false;
      settle();
      return true;
  }
}

// Buffers are allocated on first use, so a decoder between messages holds none and empty frames
// need none.
FrameDecoder::Partial& FrameDecoder::partial() {
  if (!partial_) partial_ = std::make_unique<Partial>();
  return *partial_;
}

void FrameDecoder::settle() {
  if (!partial_ || inMessage_) return;
  partial_.reset();
}

FrameHeader textHeader(std::size_t payloadSize) {
  FrameHeader h;
  // FIN is set, so each text is one frame, and the mask bit of the second byte stays clear.
  h.bytes[0] = 0x80 | kOpText;
  if (payloadSize < 126) {
    h.bytes[1] = static_cast<uint8_t>(payloadSize);
    h.size = 2;
  } else if (payloadSize <= 0xFFFF) {
    h.bytes[1] = 126;
    // A payload of 300 bytes is announced as 126, 0x01, 0x2C.
    h.bytes[2] = static_cast<uint8_t>(payloadSize >> 8);
    h.bytes[3] = static_cast<uint8_t>(payloadSize);
    h.size = 4;
  } else {
    h.bytes[1] = 127;
    uint64_t n = payloadSize;
    for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    h.size = 10;
  }
  return h;
}

std::string textFrame(std::string_view payload) {
  FrameHeader h = textHeader(payload.size());
  std::string out(reinterpret_cast<const char*>(h.bytes.data()), h.size);
  out.append(payload);
  return out;
}

std::string pongFrame(std::string_view payload) {
  // 125 is the most a control frame may carry, and it keeps the length in a single byte with the
  // mask bit clear.
  payload = payload.substr(0, std::min<std::size_t>(payload.size(), 125));
  std::string out;
  out.push_back(static_cast<char>(0x80 | kOpPong));
  out.push_back(static_cast<char>(payload.size()));
  out.append(payload);
  return out;
}

std::string closeFrame(uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | kOpClose));
  // Code 0 means no code: the frame then has an empty body and the reason is dropped.
  if (code == 0) {
    out.push_back('\0');
    return out;
  }
  std::string cut = cutReason(reason);
  // At most 2 + 123 = 125, so the short length form is enough.
  out.push_back(static_cast<char>(2 + cut.size()));
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(cut);
  return out;
}

}  // namespace qs::ws
