/*
 * Writes reply headers, builds the shared error and redirect replies, and does the text work on
 * targets, paths and origins. writeHead turns a Response, such as one from redirect or
 * plainTextError, into its status line and fields. redirect resolves a relative target with
 * cleanPath and escapes the link in its body with htmlEscape. The only state kept between calls is
 * a date buffer per thread, so no lock is needed.
 */
#include "http/message.hpp"

#include <charconv>
#include <ctime>
#include <vector>

#include "common/text.hpp"

namespace qs::http {

namespace {

// The Date field, formatted once per second per thread.
std::string_view httpDate() {
  // The view returned points into this thread's buffer, which a call in a later second overwrites,
  // so the caller must copy the text at once, as writeHead does.
  thread_local std::time_t last = 0;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return std::string_view(buf, len);
}

void appendNumber(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so the buffer is large enough. to_chars writes no
  // terminating null; res.ptr marks the end.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void writeHead(const Response& r, int version, bool close, std::string& out) {
  out.clear();
  // The status line says 1.1 to an HTTP/1.0 client too; version only decides the Connection field
  // below.
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<uint64_t>(r.status));
  out.push_back(' ');
  out += statusText(r.status);
  out += "\r\n";
  if (!r.contentType.empty()) {
    out += "Content-Type: ";
    out += r.contentType;
    out += "\r\n";
  }
  for (const Header& h : r.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\nContent-Length: ";
  appendNumber(out, r.bodyBytes().size());
  out += "\r\n";
  if (close) {
    // HTTP/1.1 connections persist by default, so keep-alive is spelled out only for 1.0.
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// path and query become views into t, whose storage must outlive their use. The first '?' splits,
// so "/p?a?b" has the query "a?b". "/p?" sets hasQuery with an empty query, which tells it apart
// from "/p".
void splitTarget(Request& r, std::string_view t) {
  if (auto q = t.find('?'); q != std::string_view::npos) {
    r.path = t.substr(0, q);
    r.query = t.substr(q + 1);
    r.hasQuery = true;
  } else {
    r.path = t;
    r.query = {};
    r.hasQuery = false;
  }
}

Response plainTextError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  // Keeps a browser from guessing another type from the text.
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  r.body.reserve(text.size() + 1);
  r.body.append(text);
  r.body.push_back('\n');
  return r;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte is fine for UTF-8, since no byte of a multi-byte sequence equals one of
  // these ASCII characters.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Keeps a stack of segments that are views into p, and joins them at the end. For "/a/./b/../c/"
// it pushes a and b, pops b at "..", and pushes c, giving "/a/c"; the trailing slash is lost.
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // A ".." with nothing to remove is dropped in a rooted path and kept in a relative one:
      // "/../x" gives "/x", but "../../x" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  // An empty result is "." and is returned as a new string: assigning it into the buffer
  // reserved above made GCC 12 warn of an overlapping copy.
  if (!rooted && parts.empty()) return ".";
  std::string out;
  out.reserve(p.size() + 1);
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Escapes every byte outside printable ASCII.
std::string hexEscapeNonAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

// out is cleared first, so in must not point into it. After false, out holds just the part decoded
// so far. The decoded bytes are not checked to be UTF-8.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" at the end fails, while "%41" gives 4 * 16 + 1
      // = 65, an "A".
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// The input must be decoded already: '%' is itself escaped, so "%20" would become "%2520". '?' and
// '#' are escaped too, as they would otherwise end the path in a URL.
std::string escapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (char ch : p) {
    // char may be signed; as an unsigned value, c >> 4 stays within 0 to 15, the range of
    // kHexUpper.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '!' ||
                      c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                      c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
  return out;
}

namespace {

// The host[:port] of a site, lower-cased, without the scheme's default port.
std::string siteKey(std::string_view hostPort, std::string_view scheme) {
  std::string key(hostPort);
  lowerAscii(key);
  const std::string_view defaultPort = equalFold(scheme, "https")  ? ":443"
                                       : equalFold(scheme, "http") ? ":80"
                                                                   : "";
  // With https, "Example.com:443" becomes "example.com", while "example.com:80" keeps its port.
  if (!defaultPort.empty() && key.size() > defaultPort.size() &&
      std::string_view(key).substr(key.size() - defaultPort.size()) == defaultPort)
    key.resize(key.size() - defaultPort.size());
  return key;
}

}  // namespace

bool sameSiteOrigin(std::string_view origin, std::string_view host, std::string_view appUrl) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string_view scheme = origin.substr(0, sep);
  const std::string_view authority = origin.substr(sep + 3);
  // An origin is a scheme and an authority, nothing more; "null" has no "://" at all.
  if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string_view::npos)
    return false;
  const std::string site = siteKey(authority, scheme);
  if (!host.empty() && siteKey(host, scheme) == site) return true;
  if (const std::size_t appSep = appUrl.find("://"); appSep != std::string_view::npos) {
    std::string_view appAuthority = appUrl.substr(appSep + 3);
    appAuthority = appAuthority.substr(0, appAuthority.find_first_of("/?#"));
    if (!appAuthority.empty() && siteKey(appAuthority, appUrl.substr(0, appSep)) == site)
      return true;
  }
  return false;
}

Response redirect(const Request& r, std::string_view target, int status) {
  std::string url(target);
  // A relative target is resolved against the request's path and cleaned, keeping its query
  // and a trailing slash.
  if (url.find("://") == std::string::npos && (url.empty() || url.substr(0, 2) != "//")) {
    if (url.empty() || url.front() != '/') {
      std::string dir(r.path.empty() ? std::string_view("/") : r.path);
      // Keeps the path up to its last slash: "/a/b" and the target "c?x=1" give "/a/c?x=1".
      // Without a slash, npos + 1 wraps to 0 and dir becomes empty.
      dir.erase(dir.rfind('/') + 1);
      url = dir + url;
    }
    // The query is set aside so that cleanPath does not alter slashes or dots inside it.
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.erase(q);
    }
    // cleanPath drops a trailing slash, so it is noted here and put back. The check below avoids
    // doubling it for the root, and back() is valid there because cleanPath returns at least "/"
    // or ".".
    const bool trailing = !url.empty() && url.back() == '/';
    url = cleanPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  Response out;
  out.status = status;
  out.headers.push_back({"Location", hexEscapeNonAscii(url)});
  if (r.method == "GET" || r.method == "HEAD") {
    out.contentType = "text/html; charset=utf-8";
    if (r.method == "GET") {
      out.body =
          "<a href=\"" + htmlEscape(url) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
    }
  }
  return out;
}

}  // namespace qs::http
