#include "ws/frame.hpp"

namespace qs::ws {
std::size_t FrameDecoder::next(const uint8_t*, std::size_t size, Event& ev) {
  ev = Event{};
  return size;
}
bool FrameDecoder::midMessage() const {
  return false;
}
FrameHeader textHeader(std::size_t) {
  return {};
}
std::string pongFrame(std::string_view) {
  return {};
}
std::string closeFrame(uint16_t, std::string_view) {
  return {};
}
std::string textFrame(std::string_view) {
  return {};
}
}  // namespace qs::ws
