/*
 * Feeds raw byte streams to the request parser and compares what it reads with tables of expected
 * requests. The feed helper stands in for a connection: it hands over unread bytes, drops those
 * the parser took, and copies out each finished request before resetting for the next. The table
 * cases run with several read sizes, so a result that depends on where a read ends shows up as a
 * mismatch. The last test limits body growth through a callback.
 */
#include "http/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs::http {
namespace {

// What a complete request looked like, copied out of the parser's views.
struct Seen {
  // Each member a case leaves out is empty.
  std::string method = {}, path = {}, query = {}, host = {}, connection = {}, contentType = {},
              origin = {};
  std::string client = "192.0.2.1";  // the peer of every case, unless its proxy names another
  std::string body = {};
  bool tooLarge = false;
  bool operator==(const Seen&) const = default;
};

// Feeds the stream in reads of `step` bytes (0: all at once); the requests read, and the
// failure status of the last one when it failed (0 when none did).
std::vector<Seen> feed(RequestParser& p, const std::string& stream, std::size_t step, int* failed) {
  std::vector<Seen> out;
  // Bytes read but not yet taken by the parser. After a finished request this may already hold the
  // start of the next pipelined one, so it is trimmed by what put reports as used and not cleared.
  std::string pending;
  std::size_t fed = 0;
  *failed = 0;
  // Callers set the peer before calling feed, so reset has to leave the peer address in place.
  p.reset();
  while (true) {
    std::size_t used = 0;
    auto st = p.put(pending, used);
    pending.erase(0, used);
    if (st == RequestParser::Status::needMore) {
      // Running dry here is the normal way out: after the last request the parser is reset and
      // asks for more. A request cut short ends here too, with *failed still 0, and shows only as
      // a missing entry.
      if (fed == stream.size()) break;
      const std::size_t n = step == 0 ? stream.size() : std::min(step, stream.size() - fed);
      pending.append(stream, fed, n);
      fed += n;
      continue;
    }
    // Only the head is done; the body may already be in pending, so ask again before adding bytes.
    if (st == RequestParser::Status::header) continue;
    // There is no reset on this path, so the caller can still look at the refused request through
    // p.request().
    if (st == RequestParser::Status::failed) {
      *failed = p.failStatus();
      break;
    }
    const Request& r = p.request();
    out.push_back({std::string(r.method), std::string(r.path), std::string(r.query),
                   std::string(r.host), std::string(r.connection), std::string(r.contentType),
                   std::string(r.origin), std::string(r.clientAddress), std::string(r.body),
                   r.bodyTooLarge});
    p.reset();
  }
  return out;
}

TEST(RequestParser, StreamsReadTheSameWhateverTheReadSizes) {
  struct Case {
    const char* name;
    std::size_t headerLimit = 256;  // small, so that the limit cases stay small
    bool loopbackPeer = false;
    std::string stream;
    std::vector<Seen> want = {};
    int failed = 0;
  };
  // Initialisers must follow the order of the members above. The trailer case raises the header
  // limit because its Connection field alone is 3000 bytes, and it expects the trailer's fields to
  // leave the request as its head gave it.
  const Case cases[] = {
      {.name = "pipelined",
       .stream = "GET /a?b HTTP/1.1\r\nHost: h\r\nOrigin: http://h\r\n\r\n"
                 "POST /n HTTP/1.1\r\nHost: h\r\nContent-Type: t\r\nContent-Length: 3\r\n\r\nxyz"
                 "HEAD / HTTP/1.1\r\nHost: h\r\nConnection: a\r\nConnection: b\r\n\r\n",
       .want = {{.method = "GET", .path = "/a", .query = "b", .host = "h", .origin = "http://h"},
                {.method = "POST", .path = "/n", .host = "h", .contentType = "t", .body = "xyz"},
                {.method = "HEAD", .path = "/", .host = "h", .connection = "a,b"}}},
      {.name = "chunked with kept fields in the trailer",
       .headerLimit = 8192,
       .stream =
           "POST /n HTTP/1.1\r\nHost: h\r\nContent-Type: t\r\nTransfer-Encoding: chunked\r\n\r\n"
           "2\r\nab\r\n1;ext=1\r\nc\r\n0\r\nConnection: " +
           std::string(3000, 'c') +
           "\r\nContent-Type: other\r\nHost: other\r\nOrigin: http://other\r\n\r\n"
           "GET /next HTTP/1.1\r\nHost: h2\r\n\r\n",
       .want = {{.method = "POST", .path = "/n", .host = "h", .contentType = "t", .body = "abc"},
                {.method = "GET", .path = "/next", .host = "h2"}}},
      {.name = "the proxy on loopback names the client",
       .loopbackPeer = true,
       .stream = "GET / HTTP/1.1\r\nHost: h\r\nX-Real-IP: 203.0.113.7\r\n\r\n"
                 "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       .want = {{.method = "GET", .path = "/", .host = "h", .client = "203.0.113.7"},
                {.method = "GET", .path = "/", .host = "h", .client = "127.0.0.1"}}},
      {.name = "anyone else is who they are",
       .stream = "GET / HTTP/1.1\r\nHost: h\r\nX-Real-IP: 203.0.113.7\r\n\r\n",
       .want = {{.method = "GET", .path = "/", .host = "h"}}},
      {.name = "a body over the cap is dropped",
       .stream = "POST /n HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'b'),
       .want = {{.method = "POST", .path = "/n", .host = "h", .tooLarge = true}}},
      {.name = "header over the limit",
       .stream = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(300, 'x') + "\r\n\r\n",
       .failed = 431},
      {.name = "no host", .stream = "GET / HTTP/1.1\r\n\r\n", .failed = 400},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {0, 1, 2, 7, 64}) {
      // The body cap is 32 bytes, so the 40-byte body is over it: that request still finishes,
      // with an empty body and tooLarge set, rather than failing.
      RequestParser p(ParserLimits{c.headerLimit, 32});
      p.setPeer(c.loopbackPeer ? "127.0.0.1" : "192.0.2.1", c.loopbackPeer);
      int failed = 0;
      EXPECT_EQ(feed(p, c.stream, step, &failed), c.want) << c.name << ", reads of " << step;
      EXPECT_EQ(failed, c.failed) << c.name << ", reads of " << step;
    }
  }
}

// A body is framed by a single chunked coding or by its length; any other list is refused
// before a byte of the body is read, since the body's end would be guessed.
TEST(RequestParser, TransferCodingsOtherThanOneFinalChunkedAreRefused) {
  struct Case {
    const char* name;
    std::string fields;  // the Transfer-Encoding line(s), without the last CRLF
    int failed;          // 0: the chunked body "abc" is read
  };
  // A well-formed list that ends in its one chunked but has another coding before it gives 501.
  // One that is malformed, lacks chunked, repeats it, gives it a parameter or has something after
  // it gives 400.
  const Case cases[] = {
      {"chunked", "Transfer-Encoding: chunked", 0},
      {"any case, with blanks", "Transfer-Encoding: \tChunKed ", 0},
      {"empty list elements mean nothing", "Transfer-Encoding: , chunked,,", 0},
      {"identity before chunked", "Transfer-Encoding: identity, chunked", 501},
      {"gzip before chunked", "Transfer-Encoding: gzip, chunked", 501},
      {"an unknown coding with a parameter", "Transfer-Encoding: x-pack;level=9, chunked", 501},
      {"a quoted parameter holding a comma", "Transfer-Encoding: x-pack;p=\"a,\\\"b\", chunked",
       501},
      {"two lines make one list", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", 501},
      {"chunked not last", "Transfer-Encoding: chunked, identity", 400},
      {"no chunked", "Transfer-Encoding: gzip", 400},
      {"identity alone", "Transfer-Encoding: identity", 400},
      {"an empty list", "Transfer-Encoding: ", 400},
      {"only commas", "Transfer-Encoding: ,,", 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked", 400},
      {"chunked twice on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
       400},
      {"chunked then another line", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip", 400},
      {"chunked with a parameter", "Transfer-Encoding: chunked;x=1", 400},
      {"codings not separated by a comma", "Transfer-Encoding: gzip chunked", 400},
      {"a parameter without a name", "Transfer-Encoding: gzip;=1, chunked", 400},
      {"a parameter without a value", "Transfer-Encoding: gzip;level, chunked", 400},
      {"an unterminated quoted parameter", "Transfer-Encoding: gzip;p=\"a, chunked", 400},
      {"a separator for a name", "Transfer-Encoding: gzip, @, chunked", 400},
      {"a length does not rescue a list without chunked",
       "Transfer-Encoding: gzip\r\nContent-Length: 3", 400},
  };
  for (const Case& c : cases) {
    const std::string stream =
        "POST /n HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    std::vector<Seen> want;
    if (c.failed == 0)
      want.push_back({"POST", "/n", "", "h", "", "", "", "192.0.2.1", "abc", false});
    for (std::size_t step : {0, 1, 5}) {
      RequestParser p;
      p.setPeer("192.0.2.1", false);
      int failed = 0;
      EXPECT_EQ(feed(p, stream, step, &failed), want) << c.name << ", reads of " << step;
      EXPECT_EQ(failed, c.failed) << c.name << ", reads of " << step;
      // After a refusal the start of the next request is unknown, so the connection must not be
      // kept.
      if (failed != 0) EXPECT_FALSE(p.request().keepAlive) << c.name;
    }
  }
}

TEST(RequestParser, ABodyGrowsOnlyWhenAllowed) {
  RequestParser p(ParserLimits{1024, 1 << 20});
  p.setPeer("192.0.2.1", false);
  std::size_t asked = 0;
  // Adds up the room asked for, refused amounts included, and says no once the total passes 16384
  // bytes. The 1 MiB cap above is far larger than the 100000-byte body, so the refusal has to come
  // from here.
  p.setGrowthCheck([&](std::size_t more) {
    asked += more;
    return asked <= 16 * 1024;
  });
  int failed = 0;
  feed(p,
       "POST /n HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + std::string(100'000, 'b'),
       0, &failed);
  EXPECT_EQ(failed, 503);
  // All 100000 body bytes were offered in one go, so staying within 65536 shows that the buffer
  // was not sized from Content-Length up front.
  EXPECT_LE(p.heldBytes(), 64u * 1024);
}

}  // namespace
}  // namespace qs::http
