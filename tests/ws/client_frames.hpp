// Frames as a client sends them (masked unless asked not to), for tests of the server side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qs::testing {

struct FrameSpec {
  bool fin = true;
  uint8_t rsv = 0;  // the three RSV bits, already in place (0x40, 0x20, 0x10)
  uint8_t opcode = 0x1;
  bool masked = true;
  uint32_t maskKey = 0x37FA213D;
};

inline std::string clientFrame(const FrameSpec& f, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | f.rsv | (f.opcode & 0x0F)));
  uint8_t maskBit = f.masked ? 0x80 : 0;
  uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  uint8_t key[4] = {static_cast<uint8_t>(f.maskKey >> 24), static_cast<uint8_t>(f.maskKey >> 16),
                    static_cast<uint8_t>(f.maskKey >> 8), static_cast<uint8_t>(f.maskKey)};
  if (f.masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(payload[i]);
    out.push_back(static_cast<char>(f.masked ? b ^ key[i & 3] : b));
  }
  return out;
}

inline std::string clientText(std::string_view payload) {
  return clientFrame({}, payload);
}

// A close frame body: the code in network order, then the reason.
inline std::string closeBody(uint16_t code, std::string_view reason = {}) {
  std::string b;
  b.push_back(static_cast<char>(code >> 8));
  b.push_back(static_cast<char>(code & 0xFF));
  b.append(reason);
  return b;
}

}  // namespace qs::testing
