// HTTP requests as the handlers see them, replies and their bytes on the wire, and the reply
// forms every route shares: the plain-text error reply and redirects.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace qs::http {

// One parsed request. The views point into storage owned by the connection's parser, which
// does not change it from the end of the header until the reply has been written (see the
// arena in parser.hpp).
struct Request {
  std::string_view method;  // as received, e.g. "GET"
  int version = 11;         // 10 or 11
  std::string_view target;  // the request target as received
  std::string_view path;    // escaped path of the target, without the query
  std::string_view query;   // raw query after '?', empty when none
  bool hasQuery = false;

  // Header values that the routes read: the first field of each name (empty when absent),
  // except connection and upgrade, which join every field of that name with ",".
  std::string_view host;
  std::string_view acceptEncoding;
  std::string_view contentType;
  std::string_view forwardedProto;
  std::string_view wsVersion;
  std::string_view wsKey;
  std::string_view connection;
  std::string_view upgrade;
  std::string_view origin;
  bool hasOrigin = false;

  // Who sent the request: the peer's address, or the X-Real-IP that the proxy on loopback set.
  std::string_view clientAddress;

  std::string_view body;      // the body, when the connection kept it (POST only, up to the cap)
  bool bodyTooLarge = false;  // the body exceeded the cap and was discarded
  bool keepAlive = true;

  std::string id;  // the percent-decoded {id} segment, set by the router

  // When the parser was first handed a byte of this request (a default time point before).
  std::chrono::steady_clock::time_point started;

  bool isHead() const { return method == "HEAD"; }
};

// Sets the request's path, query and hasQuery from an origin-form target ("/p?q").
void splitTarget(Request& r, std::string_view target);

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  int status = 200;
  std::string contentType;      // omitted when empty
  std::vector<Header> headers;  // further fields
  std::string body;
  // A body that outlives the reply, sent in place of `body` when it is set: bytes in static
  // storage, or bytes of a cache that `keep` holds until the reply has been written. A cached
  // reply is then never copied per request.
  std::string_view sharedBody;
  std::shared_ptr<const void> keep;
  // With a shared body: it starts a read-only mapping of its own, which `keep` unmaps (never
  // writing it again) when it lets go. A GET then hands its pages to the socket through a pipe
  // instead of copying the bytes out of this process for each reply; the kernel keeps a page
  // that it still sends after the unmapping.
  bool bodyInPages = false;
  bool close = false;  // close the connection after this reply

  std::string_view bodyBytes() const {
    return sharedBody.data() ? sharedBody : std::string_view(body);
  }
};

using qs::statusText;

// The status line and header of a reply to a request of this HTTP version (10 or 11), as sent:
// the reply's fields, then Date and Content-Length, then "Connection: close" when the
// connection closes after it, or "Connection: keep-alive" for an HTTP/1.0 client that keeps it,
// and the empty line. The body follows unchanged (none for HEAD). Replaces what out held.
void writeHead(const Response& r, int version, bool close, std::string& out);

// True when an Origin field names this site: its host[:port] equals the request's Host or the
// host of the public address (APP_URL) when one is set, a scheme's default port written or
// not. "null" and anything that is not scheme://host[:port] name another site.
bool sameSiteOrigin(std::string_view origin, std::string_view host, std::string_view appUrl);

// The plain-text error reply: the status, "text/plain; charset=utf-8", "nosniff",
// and the text followed by one line feed.
Response plainTextError(int status, std::string_view text);

// A redirect to target (made absolute against the request path and cleaned when relative;
// bytes outside ASCII percent-escaped). GET and HEAD also get the HTML content type, and GET
// the one-line body.
Response redirect(const Request& r, std::string_view target, int status);

// Escapes & < > " ' for HTML.
std::string htmlEscape(std::string_view s);

// Lexically cleans a slash-separated path: collapses slashes, drops "." and resolves ".."
// segments; the result starts with "/" when the input did.
std::string cleanPath(std::string_view p);

// Decodes %XX escapes; false when an escape is malformed. plusIsSpace turns '+' into ' '.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace);

// Escapes a decoded path for use in a URL (as a browser would write it).
std::string escapePath(std::string_view p);

}  // namespace qs::http
