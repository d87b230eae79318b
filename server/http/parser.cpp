#include "http/parser.hpp"

#include <boost/asio/buffer.hpp>
// GCC 12 reports the boost::none that the parser's own content-length getter returns as "may be
// used uninitialized" once put() is inlined; the value is fully formed (the optional is empty), and
// nothing in how we drive the parser changes it, so the diagnostic is silenced for this header
// only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <boost/beast/http/error.hpp>
#include <cassert>
#include <cstdint>

#include "common/text.hpp"

namespace qs::http {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// Offsets into the arena, turned into views once the header is complete.
struct Span {
  uint32_t off = 0;
  uint32_t len = 0;
  bool set = false;
};

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The Transfer-Encoding list of a request, gathered over its field lines. The only body
// framing served is a chunked body with nothing else applied: chunked must be the last coding
// and come once, or the body's end is unknown (400); a well-formed list that names any other
// coding asks for one this server does not implement (501).
class TransferCodings {
 public:
  void add(std::string_view line) {
    present_ = true;
    std::size_t at = 0;
    auto blanks = [&] {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    };
    auto token = [&] {
      const std::size_t from = at;
      while (at < line.size() && isTokenChar(line[at])) ++at;
      return line.substr(from, at - from);
    };
    auto quoted = [&] {
      for (++at; at < line.size(); ++at) {
        if (line[at] == '\\') {
          ++at;
        } else if (line[at] == '"') {
          ++at;
          return true;
        }
      }
      return false;
    };
    while (true) {
      blanks();
      if (at == line.size()) return;
      if (line[at] == ',') {  // an empty element of the list is allowed and means nothing
        ++at;
        continue;
      }
      const std::string_view name = token();
      if (name.empty()) return fault();
      bool parameters = false;
      blanks();
      while (at < line.size() && line[at] == ';') {
        ++at;
        blanks();
        if (token().empty()) return fault();
        blanks();
        if (at == line.size() || line[at] != '=') return fault();
        ++at;
        blanks();
        if (at < line.size() && line[at] == '"') {
          if (!quoted()) return fault();
        } else if (token().empty()) {
          return fault();
        }
        blanks();
        parameters = true;
      }
      if (at < line.size() && line[at] != ',') return fault();
      ++elements_;
      if (equalFold(name, "chunked")) {
        if (parameters || chunked_)
          malformed_ = true;  // chunked takes no parameters, and comes once
        chunked_ = true;
        lastChunked_ = true;
      } else {
        other_ = true;
        lastChunked_ = false;
      }
    }
  }

  // 0 when the list is acceptable (or absent), else the status that refuses the request.
  int refusal() const {
    if (!present_) return 0;
    if (malformed_ || elements_ == 0 || !lastChunked_) return 400;
    return other_ ? 501 : 0;
  }

 private:
  void fault() { malformed_ = true; }

  bool present_ = false;
  bool malformed_ = false;
  bool chunked_ = false;
  bool lastChunked_ = false;
  bool other_ = false;
  int elements_ = 0;
};

}  // namespace

// Parses one request. Only the fields that the routes read are kept, copied into the arena,
// so parsing allocates nothing once the arena has grown.
class RequestParser::Impl final : public beast::http::basic_parser<true> {
 public:
  Impl(std::string& arena, std::string& body, std::size_t bodyCap,
       const std::function<bool(std::size_t)>& growthCheck)
      : arena_(arena), body_(body), bodyCap_(bodyCap), growthCheck_(growthCheck) {}

  Span method, target, host, acceptEncoding, contentType, forwardedProto, wsVersion, wsKey,
      connection, upgrade, expect, origin, realIp;
  int version = 11;
  bool bodyTooLarge = false;
  bool overBudget = false;
  bool keepBody = false;
  bool inHeader = true;
  int hostCount = 0;
  TransferCodings codings;
  int codingStatus = 0;  // the refusal of the transfer codings, when they were refused

  std::string_view view(const Span& s) const {
    return std::string_view(arena_).substr(s.off, s.len);
  }

 private:
  void store(Span& s, std::string_view v) {
    assert(inHeader);
    s.off = static_cast<uint32_t>(arena_.size());
    s.len = static_cast<uint32_t>(v.size());
    s.set = true;
    arena_.append(v);
  }
  void first(Span& s, std::string_view v) {
    if (!s.set) store(s, v);
  }
  // Joins repeated fields with "," (the field value is a list).
  void join(Span& s, std::string_view v) {
    if (!s.set) {
      store(s, v);
      return;
    }
    // Re-append the earlier value behind the arena's end so the joined value is contiguous.
    std::string joined(view(s));
    joined.push_back(',');
    joined.append(v);
    store(s, joined);
  }

  void on_request_impl(beast::http::verb, beast::string_view methodStrB, beast::string_view tgtB,
                       int ver, error_code&) override {
    std::string_view methodStr(methodStrB.data(), methodStrB.size());
    store(method, methodStr);
    store(target, std::string_view(tgtB.data(), tgtB.size()));
    version = ver;
    keepBody = methodStr == "POST";
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(beast::http::field f, beast::string_view nameB, beast::string_view valueB,
                     error_code& ec) override {
    // Trailer fields come here too; see the ownership rule at the arena.
    if (!inHeader) return;
    std::string_view value(valueB.data(), valueB.size());
    using beast::http::field;
    switch (f) {
      case field::host:
        ++hostCount;
        first(host, value);
        break;
      case field::accept_encoding:
        first(acceptEncoding, value);
        break;
      case field::content_type:
        first(contentType, value);
        break;
      case field::sec_websocket_version:
        first(wsVersion, value);
        break;
      case field::sec_websocket_key:
        first(wsKey, value);
        break;
      case field::connection:
        join(connection, value);
        break;
      case field::upgrade:
        join(upgrade, value);
        break;
      case field::expect:
        first(expect, value);
        break;
      case field::origin:
        first(origin, value);
        break;
      case field::transfer_encoding:
        // Repeated fields make one list; it is judged once the header is complete.
        codings.add(value);
        break;
      default: {
        std::string_view name(nameB.data(), nameB.size());
        if (equalFold(name, "X-Forwarded-Proto")) {
          first(forwardedProto, value);
        } else if (equalFold(name, "X-Real-IP")) {
          first(realIp, value);
        }
        break;
      }
    }
  }

  void on_header_impl(error_code& ec) override {
    inHeader = false;
    if (const int status = codings.refusal(); status != 0) {
      codingStatus = status;
      ec = beast::http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(beast::string_view data, error_code& ec) override {
    keep(std::string_view(data.data(), data.size()), ec);
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
    keep(std::string_view(data.data(), data.size()), ec);
    return data.size();
  }
  void on_finish_impl(error_code&) override {}

  void keep(std::string_view data, error_code& ec) {
    if (!keepBody || bodyTooLarge) return;
    const std::size_t need = body_.size() + data.size();
    if (need > bodyCap_) {
      bodyTooLarge = true;
      std::string().swap(body_);
      return;
    }
    if (need > body_.capacity()) {
      // Grow in doubling steps up to the cap, asking first: the bytes held across all
      // connections are bounded.
      std::size_t want =
          std::max(need, std::min(bodyCap_, std::max<std::size_t>(2 * body_.capacity(), 4096)));
      if (growthCheck_ && !growthCheck_(want - body_.capacity())) {
        overBudget = true;
        ec = beast::http::error::body_limit;
        return;
      }
      body_.reserve(want);
    }
    body_.append(data);
  }

  std::string& arena_;
  std::string& body_;
  std::size_t bodyCap_;
  const std::function<bool(std::size_t)>& growthCheck_;
};

RequestParser::RequestParser(ParserLimits limits) : limits_(limits) {
  reset();
}

RequestParser::~RequestParser() = default;

void RequestParser::setPeer(std::string peer, bool loopback) {
  peer_ = std::move(peer);
  peerLoopback_ = loopback;
}

void RequestParser::setGrowthCheck(std::function<bool(std::size_t)> check) {
  growthCheck_ = std::move(check);
}

void RequestParser::reset() {
  impl_.reset();
  arena_.clear();
  // A large header or body leaves no large buffer behind on a keep-alive connection; an
  // ordinary request's few hundred bytes stay for the next one.
  if (arena_.capacity() > 4 * 1024) std::string().swap(arena_);
  if (body_.capacity() > 4 * 1024) std::string().swap(body_);
  body_.clear();
  request_ = Request{};
  failStatus_ = 400;
  impl_ = std::make_unique<Impl>(arena_, body_, limits_.bodyCap, growthCheck_);
  impl_->header_limit(static_cast<std::uint32_t>(limits_.headerLimit));
  impl_->body_limit(boost::none);
}

bool RequestParser::gotSome() const {
  return impl_->got_some();
}
bool RequestParser::headerDone() const {
  return impl_->is_header_done();
}
std::size_t RequestParser::heldBytes() const {
  return arena_.capacity() + body_.capacity();
}

bool RequestParser::expectsContinue() const {
  return request_.version >= 11 && equalFold(impl_->view(impl_->expect), "100-continue");
}

RequestParser::Status RequestParser::put(std::string_view in, std::size_t& used) {
  Impl& p = *impl_;
  used = 0;
  if (!in.empty() && request_.started == std::chrono::steady_clock::time_point{}) {
    request_.started = std::chrono::steady_clock::now();
  }
  const bool headerBefore = p.is_header_done();
  while (!p.is_done()) {
    if (used == in.size()) return Status::needMore;
    error_code ec;
    const std::size_t n = p.put(boost::asio::const_buffer(in.data() + used, in.size() - used), ec);
    used += n;
    if (ec == beast::http::error::need_more) {
      // The parser keeps what it has not taken yet in front of the next bytes.
      return Status::needMore;
    }
    if (ec) {
      using he = beast::http::error;
      if (p.overBudget) {
        failStatus_ = 503;
      } else if (p.codingStatus != 0) {
        failStatus_ = p.codingStatus;
      } else if (ec == he::header_limit || ec == he::buffer_overflow) {
        failStatus_ = 431;
      } else {
        failStatus_ = 400;
      }
      // The request line may be unknown here; the reply goes out as for a GET.
      const auto started = request_.started;
      request_ = Request{};
      request_.started = started;
      request_.method = "GET";
      request_.keepAlive = false;
      return Status::failed;
    }
    if (!headerBefore && p.is_header_done()) {
      if (!buildRequest()) {
        failStatus_ = 400;
        return Status::failed;
      }
      // From here on the body is parsed as far as the bytes go.
      p.eager(true);
      if (!p.is_done()) return Status::header;
    }
    if (n == 0 && !p.is_done()) return Status::needMore;
  }
  request_.body = body_;
  request_.bodyTooLarge = p.bodyTooLarge;
  return Status::complete;
}

// Turns the parser's spans into the request; false for requests that no route may see.
bool RequestParser::buildRequest() {
  Impl& p = *impl_;
  Request& r = request_;
  r.method = p.view(p.method);
  r.version = p.version;
  r.target = p.view(p.target);
  r.host = p.view(p.host);
  r.acceptEncoding = p.view(p.acceptEncoding);
  r.contentType = p.view(p.contentType);
  r.forwardedProto = p.view(p.forwardedProto);
  r.wsVersion = p.view(p.wsVersion);
  r.wsKey = p.view(p.wsKey);
  r.connection = p.view(p.connection);
  r.upgrade = p.view(p.upgrade);
  r.origin = p.view(p.origin);
  r.hasOrigin = p.origin.set;
  r.keepAlive = p.keep_alive();
  // Only the local proxy is trusted to name the client; anyone else is who they are.
  const std::string_view realIp = trimBlanks(p.view(p.realIp));
  r.clientAddress = peerLoopback_ && !realIp.empty() ? realIp : std::string_view(peer_);

  if (p.hostCount > 1 || (r.version >= 11 && p.hostCount == 0)) return false;
  std::string_view t = r.target;
  // Absolute form: keep the path and query of the URL.
  if (t.substr(0, 7) == "http://" || t.substr(0, 8) == "https://") {
    std::size_t start = t.find("://") + 3;
    std::size_t slash = t.find('/', start);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  if (t.empty() || t.front() != '/') return false;
  if (auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  splitTarget(r, t);
  return true;
}

}  // namespace qs::http
