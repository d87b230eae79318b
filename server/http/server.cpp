#include "http/server.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <array>
#include <cctype>
#include <atomic>
#include <charconv>
#include <ctime>
#include <optional>

#include "metrics/metrics.hpp"

namespace qs::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

beast::string_view toBeast(std::string_view s) { return beast::string_view(s.data(), s.size()); }

// Offsets into a connection's arena, turned into views once the header is complete.
struct Span {
  uint32_t off = 0;
  uint32_t len = 0;
  bool set = false;
};

// Parses one request. Only the fields that the routes read are kept, copied into the
// connection's arena, so parsing allocates nothing once the arena has grown.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  RequestParser(std::string& arena, std::string& body, std::size_t bodyCap)
      : arena_(arena), body_(body), bodyCap_(bodyCap) {}

  Span method, target, host, acceptEncoding, contentType, forwardedProto, wsVersion, wsKey,
      connection, upgrade, expect;
  int version = 11;
  bool bodyTooLarge = false;
  bool keepBody = false;
  int hostCount = 0;

  std::string_view view(const Span& s) const { return std::string_view(arena_).substr(s.off, s.len); }

 private:
  void put(Span& s, std::string_view v) {
    s.off = static_cast<uint32_t>(arena_.size());
    s.len = static_cast<uint32_t>(v.size());
    s.set = true;
    arena_.append(v);
  }
  void first(Span& s, std::string_view v) {
    if (!s.set) put(s, v);
  }
  // Joins repeated fields with "," (the field value is a list).
  void join(Span& s, std::string_view v) {
    if (!s.set) {
      put(s, v);
      return;
    }
    // Re-append the earlier value behind the arena's end so the joined value is contiguous.
    std::string joined(view(s));
    joined.push_back(',');
    joined.append(v);
    put(s, joined);
  }

  void on_request_impl(beast::http::verb, beast::string_view methodStrB, beast::string_view tgtB,
                       int ver, error_code&) override {
    std::string_view methodStr(methodStrB.data(), methodStrB.size());
    std::string_view tgt(tgtB.data(), tgtB.size());
    put(method, methodStr);
    put(target, tgt);
    version = ver;
    keepBody = methodStr == "POST";
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(beast::http::field f, beast::string_view name, beast::string_view valueB,
                     error_code& ec) override {
    std::string_view value(valueB.data(), valueB.size());
    using beast::http::field;
    switch (f) {
      case field::host:
        ++hostCount;
        first(host, value);
        break;
      case field::accept_encoding: first(acceptEncoding, value); break;
      case field::content_type: first(contentType, value); break;
      case field::sec_websocket_version: first(wsVersion, value); break;
      case field::sec_websocket_key: first(wsKey, value); break;
      case field::connection: join(connection, value); break;
      case field::upgrade: join(upgrade, value); break;
      case field::expect: first(expect, value); break;
      case field::transfer_encoding: {
        // A transfer coding list that does not end in chunked leaves the body's length
        // undefined for a request; refuse it rather than guess.
        std::string_view last = value;
        if (auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
        while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
        while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
        if (!beast::iequals(beast::string_view(last.data(), last.size()), "chunked")) ec = beast::http::error::bad_transfer_encoding;
        break;
      }
      default:
        if (beast::iequals(name, "X-Forwarded-Proto")) first(forwardedProto, value);
        break;
    }
  }

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(beast::string_view data, error_code&) override {
    keep(std::string_view(data.data(), data.size()));
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    keep(std::string_view(data.data(), data.size()));
    return data.size();
  }
  void on_finish_impl(error_code&) override {}

  void keep(std::string_view data) {
    if (!keepBody || bodyTooLarge) return;
    if (body_.size() + data.size() > bodyCap_) {
      bodyTooLarge = true;
      std::string().swap(body_);
      return;
    }
    body_.append(data);
  }

  std::string& arena_;
  std::string& body_;
  std::size_t bodyCap_;
};

// The Date field, formatted once per second per thread.
std::string_view httpDate() {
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
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

struct Server::State {
  State(asio::io_context& io, std::shared_ptr<const Router> r, ServerOptions o)
      : io(io), acceptor(io), retry(io), router(std::move(r)), options(o) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::shared_ptr<const Router> router;
  ServerOptions options;
};

namespace {

class Connection final : public Exchange, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Server::State> server)
      : socket_(std::move(socket)), server_(std::move(server)) {
    buffer_.max_size(server_->options.headerLimit + 64 * 1024);
  }

  void start() { readHeader(); }

  Request& request() override { return request_; }

  bool hasPipelinedBytes() const override { return buffer_.size() > 0; }

  void respond(Response r) override {
    // Handlers may answer from any thread; the connection's work stays on its own chain.
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), r = std::move(r)]() mutable { self->write(std::move(r)); });
  }

  void upgrade(std::string rawReply, std::function<void(tcp::socket)> take) override {
    metrics::httpRequest(request_.path, 101);
    asio::post(socket_.get_executor(), [self = shared_from_this(), raw = std::move(rawReply),
                                        take = std::move(take)]() mutable {
      auto data = std::make_shared<std::string>(std::move(raw));
      asio::async_write(self->socket_, asio::buffer(*data),
                        [self, data, take = std::move(take)](error_code ec, std::size_t) mutable {
                          if (ec) {
                            self->close();
                            return;
                          }
                          take(std::move(self->socket_));
                        });
    });
  }

  void closeWithoutReply() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void resetRequest() {
    arena_.clear();
    if (body_.capacity() > 64 * 1024) std::string().swap(body_);
    body_.clear();
    request_ = Request{};
    parser_.emplace(arena_, body_, server_->options.bodyCap);
    parser_->header_limit(static_cast<std::uint32_t>(server_->options.headerLimit));
    parser_->body_limit(boost::none);
  }

  void readHeader() {
    resetRequest();
    beast::http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec) return fail(ec);
    if (!buildRequest()) return;
    if (parser_->is_done()) return dispatch();
    // Clients that wait for permission before sending a body get it here.
    if (request_.version >= 11 && beast::iequals(toBeast(parser_->view(parser_->expect)), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    beast::http::async_read(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->fail(ec);
                              self->request_.body = self->body_;
                              self->request_.bodyTooLarge = self->parser_->bodyTooLarge;
                              self->dispatch();
                            });
  }

  // Turns the parser's spans into the request; answers 400 itself for requests that no
  // route may see.
  bool buildRequest() {
    RequestParser& p = *parser_;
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
    r.keepAlive = p.keep_alive();

    if (p.hostCount > 1 || (r.version >= 11 && p.hostCount == 0)) {
      badRequest();
      return false;
    }
    std::string_view t = r.target;
    // Absolute form: keep the path and query of the URL.
    if (t.substr(0, 7) == "http://" || t.substr(0, 8) == "https://") {
      std::size_t start = t.find("://") + 3;
      std::size_t slash = t.find('/', start);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    if (t.empty() || t.front() != '/') {
      badRequest();
      return false;
    }
    if (auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
    splitTarget(r, t);
    return true;
  }

  void dispatch() {
    Router::Match m = server_->router->route(request_);
    if (m.handler) {
      (*m.handler)(std::static_pointer_cast<Exchange>(shared_from_this()));
    } else {
      write(std::move(m.reply));
    }
  }

  void badRequest() {
    Response r = plainTextError(400, "400 Bad Request");
    r.close = true;
    write(std::move(r));
  }

  void fail(error_code ec) {
    using he = beast::http::error;
    // Network failures and a peer that went away leave nothing to answer.
    if (ec.category() != beast::http::make_error_code(he::end_of_stream).category()) return close();
    if (ec == he::end_of_stream || ec == he::partial_message) return close();
    Response r = ec == he::header_limit || ec == he::buffer_overflow
                     ? plainTextError(431, "431 Request Header Fields Too Large")
                     : plainTextError(400, "400 Bad Request");
    r.close = true;
    // The request line may be unknown here; answer as for a GET so the body is sent.
    request_ = Request{};
    request_.method = "GET";
    write(std::move(r));
  }

  void write(Response r) {
    metrics::httpRequest(request_.path, r.status);
    const bool head = request_.isHead();
    const bool close = r.close || !request_.keepAlive;
    head_.clear();
    head_ += "HTTP/1.1 ";
    appendNumber(head_, static_cast<uint64_t>(r.status));
    head_.push_back(' ');
    head_ += statusText(r.status);
    head_ += "\r\n";
    if (!r.contentType.empty()) {
      head_ += "Content-Type: ";
      head_ += r.contentType;
      head_ += "\r\n";
    }
    for (const Header& h : r.headers) {
      head_ += h.name;
      head_ += ": ";
      head_ += h.value;
      head_ += "\r\n";
    }
    head_ += "Date: ";
    head_ += httpDate();
    head_ += "\r\nContent-Length: ";
    appendNumber(head_, r.body.size());
    head_ += "\r\n";
    if (close) {
      head_ += "Connection: close\r\n";
    } else if (request_.version == 10) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
    reply_ = std::move(r);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_),
                                           head ? asio::const_buffer() : asio::buffer(reply_.body)};
    asio::async_write(socket_, bufs, [self = shared_from_this(), close](error_code ec, std::size_t) {
      self->reply_ = Response{};
      if (ec || close) return self->close();
      self->readHeader();
    });
  }

  void close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  std::shared_ptr<Server::State> server_;
  beast::flat_buffer buffer_;
  std::string arena_;
  std::string body_;
  std::optional<RequestParser> parser_;
  Request request_;
  std::string head_;
  Response reply_;
};

void acceptLoop(const std::shared_ptr<Server::State>& state) {
  state->acceptor.async_accept([state](error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or a transient failure: back off briefly instead of spinning.
      state->retry.expires_after(std::chrono::milliseconds(50));
      state->retry.async_wait([state](error_code) { acceptLoop(state); });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(std::move(socket), state)->start();
    acceptLoop(state);
  });
}

}  // namespace

Server::Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions options)
    : state_(std::make_shared<State>(io, std::move(router), options)) {}

Server::~Server() {
  error_code ignored;
  state_->acceptor.close(ignored);
  state_->retry.cancel();
}

Result<void> Server::listen(const std::string& host, uint16_t port) {
  const std::string where = host + ":" + std::to_string(port);
  auto failWith = [&](const char* op, error_code ec) {
    error_code ignored;
    state_->acceptor.close(ignored);
    // Lower-cased like every other error text the server logs ("address already in use").
    std::string text = ec.message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return fail("listen tcp " + where + ": " + op + ": " + text);
  };
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return fail("listen tcp " + where + ": " + ec.message());
    ep = tcp::endpoint(addr, port);
  }
  tcp::acceptor& a = state_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface then.
    ep = tcp::endpoint(tcp::v4(), port);
    a.open(ep.protocol(), ec);
  }
  if (ec) return failWith("socket", ec);
  if (ep.protocol() == tcp::v6()) a.set_option(asio::ip::v6_only(false), ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return failWith("bind", ec);
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failWith("listen", ec);
  return {};
}

uint16_t Server::port() const {
  error_code ec;
  auto ep = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::start() { acceptLoop(state_); }

}  // namespace qs::http
