/*
 * Checks what the frame decoder makes of client bytes and which bytes the frame encoders produce.
 * For the decoder, a FrameSpec becomes wire bytes through clientFrame, decodeAll pushes them
 * through a fresh FrameDecoder, and describe turns the events into strings that are compared with
 * a table. A smaller test looks at midMessage between the fragments of a message, and the encoder
 * test compares headers, texts, pongs and closes with literal bytes. No state passes from one case
 * to the next.
 */
#include "ws/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws/client_frames.hpp"

namespace qs::ws {
namespace {

using testing::clientFrame;
using testing::closeBody;
using testing::FrameSpec;

// Values of 0x8 and up are control frames, the lower ones data frames. The table's two undefined
// opcodes take one from each side: 3 and 11.
constexpr uint8_t kCont = 0x0, kText = 0x1, kBin = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

FrameSpec op(uint8_t opcode, bool fin = true) {
  FrameSpec f;
  f.opcode = opcode;
  f.fin = fin;
  return f;
}

// Failures start with the close code that fits them: 1002 for a protocol error, 1007 for invalid
// data, 1009 for a message that is too big. As strings, whole event lists can stand in the tables
// as literals.
std::string describe(const Event& ev) {
  switch (ev.kind) {
    case EventKind::none:
      return "none";
    case EventKind::message:
      return std::string(ev.binary ? "binary:" : "text:") + ev.payload;
    case EventKind::ping:
      return "ping:" + ev.payload;
    case EventKind::pong:
      return "pong:" + ev.payload;
    case EventKind::close:
      // The peer's reason is left out, so a close with 1000 and "bye" reads close:1000. A close
      // frame without a payload reads close:0.
      return "close:" + std::to_string(ev.closeCode);
    case EventKind::protocolError:
      return "1002:" + ev.reason;
    case EventKind::invalidData:
      return "1007:" + ev.reason;
    case EventKind::tooBig:
      return "1009";
  }
  return "?";
}

// Feeds the bytes in chunks of the given size (0: all at once) and lists the events.
std::vector<std::string> decodeAll(const std::string& bytes, std::size_t chunk) {
  FrameDecoder d;
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < bytes.size() && !d.finished()) {
    // The last chunk may be shorter: the masked "hello" frame has 2 + 4 + 5 = 11 bytes, so a chunk
    // of 7 gives pieces of 7 and 4.
    std::size_t n = chunk == 0 ? bytes.size() - pos : std::min(chunk, bytes.size() - pos);
    std::string_view piece(bytes.data() + pos, n);
    // One call reports at most one event and may leave bytes behind, so the rest of the piece is
    // offered again: two messages in one read need more than one call. The rest is also offered
    // after a close, and the table expects no further event from it.
    while (!piece.empty()) {
      Event ev;
      std::size_t used = d.next(piece, ev);
      piece.remove_prefix(used);
      pos += used;
      if (ev.kind != EventKind::none) out.push_back(describe(ev));
      if (used == 0) break;
    }
    if (d.finished()) break;
  }
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::string> events;
};

// Sizes sit on both sides of the limits: 4096 bytes pass and 4097 do not, in one frame or as
// fragments of 2048 + 2048 against 2048 + 2049. Control payloads pass at 125 bytes and fail at
// 126. The code takes two bytes of a close payload, so a reason of 123 passes and one of 124 does
// not.
std::vector<Case> cases() {
  std::string k4096(4096, 'a');
  std::string k2048(2048, 'b');
  FrameSpec unmasked;
  unmasked.masked = false;
  // The bits are given in their place in the first header byte: 0x40, 0x20 and 0x10 are RSV1 to
  // RSV3, and 0x70 sets the three together. The opcode stays the default, text, so these rows have
  // no second fault.
  auto rsv = [](uint8_t bits) {
    FrameSpec f;
    f.rsv = bits;
    return f;
  };
  return {
      {"text", clientFrame({}, "hello"), {"text:hello"}},
      {"binary", clientFrame(op(kBin), "\x01\x02"), {"binary:\x01\x02"}},
      {"empty text", clientFrame({}, ""), {"text:"}},
      {"two messages in one read",
       clientFrame({}, "a") + clientFrame({}, "b"),
       {"text:a", "text:b"}},
      {"text not checked as utf8", clientFrame({}, "\xff\xfe"), {"text:\xff\xfe"}},
      {"fragments joined",
       clientFrame(op(kText, false), "hel") + clientFrame(op(kCont, false), "") +
           clientFrame(op(kCont), "lo"),
       {"text:hello"}},
      {"binary fragments keep their type",
       clientFrame(op(kBin, false), "x") + clientFrame(op(kCont), "y"),
       {"binary:xy"}},
      {"ping between fragments",
       clientFrame(op(kText, false), "ab") + clientFrame(op(kPing), "p") +
           clientFrame(op(kCont), "cd"),
       {"ping:p", "text:abcd"}},
      // The payload buffers come and go with each frame and message: none may leak into the next.
      {"empty first fragment, two controls between fragments",
       clientFrame(op(kText, false), "") + clientFrame(op(kPing), "p1") +
           clientFrame(op(kCont, false), "ab") + clientFrame(op(kPong), "") +
           clientFrame(op(kCont), "c") + clientFrame(op(kPing), "p2") + clientFrame({}, "d"),
       {"ping:p1", "pong:", "text:abc", "ping:p2", "text:d"}},
      {"ping payload", clientFrame(op(kPing), "123"), {"ping:123"}},
      {"pong", clientFrame(op(kPong), "z"), {"pong:z"}},
      {"16-bit length", clientFrame({}, std::string(300, 'q')), {"text:" + std::string(300, 'q')}},
      {"4096 bytes accepted", clientFrame({}, k4096), {"text:" + k4096}},
      {"4097 bytes too big", clientFrame({}, k4096 + "a"), {"1009"}},
      {"64-bit length too big", clientFrame({}, std::string(70000, 'x')), {"1009"}},
      {"fragments up to 4096 accepted",
       clientFrame(op(kText, false), k2048) + clientFrame(op(kCont), k2048),
       {"text:" + k2048 + k2048}},
      {"fragments over 4096 too big",
       clientFrame(op(kText, false), k2048) + clientFrame(op(kCont), k2048 + "c"),
       {"1009"}},
      {"control frames do not count toward the limit",
       clientFrame(op(kText, false), k4096) + clientFrame(op(kPing), "p") +
           clientFrame(op(kCont), ""),
       {"ping:p", "text:" + k4096}},
      {"close without code", clientFrame(op(kClose), ""), {"close:0"}},
      {"close with one byte", clientFrame(op(kClose), "\x03"), {"1002:close payload of 1 byte"}},
      {"close with code and reason",
       clientFrame(op(kClose), closeBody(1000, "bye")),
       {"close:1000"}},
      {"nothing after close",
       clientFrame(op(kClose), closeBody(1001)) + clientFrame({}, "late"),
       {"close:1001"}},
      {"close code 1005", clientFrame(op(kClose), closeBody(1005)), {"1002:bad close code 1005"}},
      {"close with a utf8 reason",
       clientFrame(op(kClose), closeBody(1000, "\xd0\xbf\xd0\xbe\xd0\xba\xd0\xb0")),
       {"close:1000"}},
      {"close reason cut inside a character",
       clientFrame(op(kClose), closeBody(1000, "\xc3")),
       {"1007:invalid utf8 payload in close frame"}},
      {"close reason with a byte no utf8 has",
       clientFrame(op(kClose), closeBody(4000, "ok\xff")),
       {"1007:invalid utf8 payload in close frame"}},
      {"close reason with an overlong slash",
       clientFrame(op(kClose), closeBody(1001, "\xc0\xaf")),
       {"1007:invalid utf8 payload in close frame"}},
      {"close reason with a surrogate",
       clientFrame(op(kClose), closeBody(1000, "\xed\xa0\x80")),
       {"1007:invalid utf8 payload in close frame"}},
      {"close reason past U+10FFFF",
       clientFrame(op(kClose), closeBody(1000, "\xf4\x90\x80\x80")),
       {"1007:invalid utf8 payload in close frame"}},
      {"close reason of 123 bytes",
       clientFrame(op(kClose), closeBody(1000, std::string(123, 'r'))),
       {"close:1000"}},
      {"close reason of 124 bytes",
       clientFrame(op(kClose), closeBody(1000, std::string(124, 'r'))),
       {"1002:len > 125 for control"}},
      {"close code and reason both bad",
       clientFrame(op(kClose), closeBody(999, "\xff")),
       {"1002:bad close code 999, invalid utf8 payload in close frame"}},
      {"RSV1", clientFrame(rsv(0x40), "x"), {"1002:RSV1 set"}},
      {"RSV2", clientFrame(rsv(0x20), "x"), {"1002:RSV2 set"}},
      {"RSV3", clientFrame(rsv(0x10), "x"), {"1002:RSV3 set"}},
      {"all RSV bits", clientFrame(rsv(0x70), "x"), {"1002:RSV1 set, RSV2 set, RSV3 set"}},
      {"continuation with no message",
       clientFrame(op(kCont), "x"),
       {"1002:continuation after FIN"}},
      {"new message inside a fragmented one",
       clientFrame(op(kText, false), "a") + clientFrame(op(kText), "b"),
       {"1002:data before FIN"}},
      {"data opcode 3", clientFrame(op(3), "x"), {"1002:bad opcode 3"}},
      {"control opcode 11", clientFrame(op(11), "x"), {"1002:bad opcode 11"}},
      {"long ping", clientFrame(op(kPing), std::string(126, 'p')), {"1002:len > 125 for control"}},
      {"ping of 125 bytes",
       clientFrame(op(kPing), std::string(125, 'p')),
       {"ping:" + std::string(125, 'p')}},
      {"fragmented ping", clientFrame(op(kPing, false), "p"), {"1002:FIN not set on control"}},
      {"unmasked", clientFrame(unmasked, "x"), {"1002:bad MASK"}},
      {"several faults in one frame",
       [] {
         // A close that is not final, 200 bytes long, unmasked and with RSV1 set breaks four rules
         // at once. The expected reason names the four in a fixed order joined by commas, so this
         // row pins that order too.
         FrameSpec f = op(kClose, false);
         f.rsv = 0x40;
         f.masked = false;
         return clientFrame(f, std::string(200, 'c'));
       }(),
       {"1002:RSV1 set, len > 125 for control, FIN not set on control, bad MASK"}},
      {"message before a fault is delivered",
       clientFrame({}, "ok") + clientFrame(op(3), ""),
       {"text:ok", "1002:bad opcode 3"}},
  };
}

TEST(FrameDecoder, Table) {
  for (const auto& c : cases()) {
    // The same events whether the bytes come at once, one by one or in odd pieces.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      EXPECT_EQ(decodeAll(c.bytes, chunk), c.events) << c.name << " (chunk " << chunk << ")";
    }
  }
}

TEST(FrameDecoder, CloseCodes) {
  struct CodeCase {
    // Code 0 here is two zero bytes on the wire and is refused, unlike the close without a payload
    // in the table above, which is accepted and reads close:0. Many rows stand at the edges of
    // ranges, such as 999 and 1000 or 2999 and 3000; 65535 is the largest value the field holds.
    uint16_t code;
    bool accepted;
  };
  // Defined and registered codes pass; reserved ones, those that stand for no code or a failed
  // connection, and unassigned ones do not.
  const CodeCase codes[] = {
      {0, false},    {1, false},    {999, false},  {1000, true},  {1001, true},  {1002, true},
      {1003, true},  {1004, false}, {1005, false}, {1006, false}, {1007, true},  {1011, true},
      {1012, true},  {1013, true},  {1014, true},  {1015, false}, {1016, false}, {1100, false},
      {2000, false}, {2999, false}, {3000, true},  {3999, true},  {4000, true},  {4999, true},
      {5000, false}, {65535, false}};
  for (const auto& c : codes) {
    auto got = decodeAll(clientFrame(op(kClose), closeBody(c.code)), 0);
    std::string want = c.accepted ? "close:" + std::to_string(c.code)
                                  : "1002:bad close code " + std::to_string(c.code);
    EXPECT_EQ(got, std::vector<std::string>{want}) << "code " << c.code;
  }
}

TEST(FrameDecoder, HoldsNoMessageBufferWhenIdle) {
  FrameDecoder d;
  Event ev;
  std::string frame = clientFrame(op(kText, false), "abc");
  // The first fragment is consumed whole yet gives no event: the decoder holds its text until the
  // final fragment arrives, and midMessage tells that it does.
  EXPECT_EQ(d.next(frame, ev), frame.size());
  EXPECT_EQ(ev.kind, EventKind::none);
  EXPECT_TRUE(d.midMessage());
  frame = clientFrame(op(kCont), "d");
  d.next(frame, ev);
  EXPECT_EQ(describe(ev), "text:abcd");
  EXPECT_FALSE(d.midMessage());
}

TEST(FrameEncoders, Bytes) {
  struct EncCase {
    const char* name;
    std::string got;
    std::string want;
  };
  // Takes h.size bytes, the part of the array that the header fills: 2, 4 or 10 for the three
  // length forms.
  auto header = [](std::size_t n) {
    FrameHeader h = textHeader(n);
    return std::string(reinterpret_cast<const char*>(h.bytes.data()), h.size);
  };
  // Byte 0x81 is FIN plus text. Lengths up to 125 stand in the second byte, 126 to 65535 follow a
  // 126 in two bytes, and larger ones follow a 127 in eight, high byte first. Expected strings
  // with a zero byte pass their length, since a plain literal would end at the first zero. The
  // close with a reason splits its literal because \xea followed by "ba" would read as one longer
  // hex escape; its length byte is 2 + 8 = 0x0a.
  const EncCase cases[] = {
      {"text header 0", header(0), std::string("\x81\x00", 2)},
      {"text header 125", header(125), "\x81\x7d"},
      {"text header 126", header(126), std::string("\x81\x7e\x00\x7e", 4)},
      {"text header 65535", header(65535), "\x81\x7e\xff\xff"},
      {"text header 65536", header(65536),
       std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {"text frame", textFrame("hi"), "\x81\x02hi"},
      {"pong echoes", pongFrame("ab"), "\x8a\x02\x61\x62"},
      {"empty pong", pongFrame(""), std::string("\x8a\x00", 2)},
      {"empty close", closeFrame(0), std::string("\x88\x00", 2)},
      {"close 1009", closeFrame(1009), "\x88\x02\x03\xf1"},
      {"close 1002 with reason", closeFrame(1002, "bad MASK"),
       "\x88\x0a\x03\xea"
       "bad MASK"},
      {"close reason cut to 125 bytes of payload", closeFrame(1002, std::string(200, 'r')),
       "\x88\x7d\x03\xea" + std::string(123, 'r')},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace qs::ws
