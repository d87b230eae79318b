// A reply's status line and header as they go on the wire.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "http/message.hpp"

namespace qs::http {
namespace {

// Compares the whole head byte for byte, so field order, the blank line at the end and the absence
// of extra fields are all checked.
TEST(WriteHead, FieldsInOrderAndTheConnectionField) {
  Response withFields;
  withFields.status = 404;
  withFields.contentType = "text/plain; charset=utf-8";
  withFields.headers = {{"X-Content-Type-Options", "nosniff"}, {"Retry-After", "60"}};
  // Five bytes with the newline, hence Content-Length: 5 in the rows that use this reply.
  withFields.body = "gone\n";
  Response bare;
  bare.status = 303;
  struct Case {
    const char* name;
    // Refers to one of the two replies above, which must outlive the table.
    const Response& reply;
    // 11 is HTTP/1.1 and 10 is HTTP/1.0. The status line reads HTTP/1.1 for both; only the
    // Connection field differs: 11 kept open has none, 10 kept open says keep-alive.
    int version;
    bool close;
    std::string want;
  };
  const Case cases[] = {
      {"fields of the reply first, then Date and Content-Length", withFields, 11, false,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nRetry-After: 60\r\nDate: D\r\nContent-Length: "
       "5\r\n\r\n"},
      {"a connection that closes after the reply says so", withFields, 11, true,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nRetry-After: 60\r\nDate: D\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\n"},
      {"an HTTP/1.0 client that keeps the connection is told so", bare, 10, false,
       "HTTP/1.1 303 See Other\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"an HTTP/1.0 client whose connection closes", bare, 10, true,
       "HTTP/1.1 303 See Other\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"no content type, no field for it", bare, 11, false,
       "HTTP/1.1 303 See Other\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
  };
  // The date changes with the clock, so a well-formed one is replaced by D before comparing; one
  // of another shape stays and fails the row.
  const std::regex date(
      "Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  // Starts non-empty and is reused by each row, so a writeHead that appended instead of replacing
  // would fail.
  std::string out = "left over from the reply before";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeHead(c.reply, c.version, c.close, out);
    EXPECT_EQ(std::regex_replace(out, date, "Date: D\r\n"), c.want);
  }
}

}  // namespace
}  // namespace qs::http
