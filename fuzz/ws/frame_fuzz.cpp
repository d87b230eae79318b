// Feeds arbitrary client bytes to the frame decoder in pieces whose sizes come from the input,
// and checks what must hold whatever the bytes: no message beyond the read limit, a reason
// that fits a close frame, nothing consumed once finished.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ws/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so split headers and payloads get exercised.
  std::size_t piece = (data[0] % 16) + 1;
  ++data;
  --size;
  qs::ws::FrameDecoder d;
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t n = size - pos < piece ? size - pos : piece;
    qs::ws::Event ev;
    std::size_t used = d.next(data + pos, n, ev);
    if (used > n) std::abort();
    if (ev.kind == qs::ws::EventKind::message && ev.payload.size() > qs::ws::kReadLimit)
      std::abort();
    if ((ev.kind == qs::ws::EventKind::protocolError ||
         ev.kind == qs::ws::EventKind::invalidData) &&
        (ev.reason.empty() || ev.reason.size() > 123))
      std::abort();
    if (ev.kind == qs::ws::EventKind::ping && ev.payload.size() > 125) std::abort();
    if (d.finished()) {
      qs::ws::Event after;
      if (d.next(data + pos + used, size - pos - used, after) != 0) std::abort();
      break;
    }
    if (used == 0 && ev.kind == qs::ws::EventKind::none) std::abort();
    pos += used;
  }
  return 0;
}
