/*
 * Plays the server end for hub tests: a loopback acceptor feeds each connection to a Session,
 * which parses the request head and either writes an error reply or sends the 101 and gives its
 * socket to the hub. A Session lives only through the shared_ptr held by its pending handler, so
 * it ends when no operation is left. Hub, acceptor and sessions share one io_context, driven by
 * threads that the constructor starts and the destructor joins.
 */
#include "hub/test_server.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "ws/upgrade.hpp"

namespace qs::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string lowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Head {
  std::string method;
  std::string connection, upgrade, version, key;
  bool sawVersion = false, sawKey = false;
};

// The caller passes text that ends with the blank line, so the first search for a line end
// succeeds. Lines without a colon are skipped.
Head parseHead(const std::string& text) {
  Head h;
  std::size_t lineEnd = text.find("\r\n");
  h.method = text.substr(0, text.find(' '));
  std::size_t pos = lineEnd + 2;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lowerAscii(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // Repeated headers become one list: keep-alive followed by Upgrade gives keep-alive,Upgrade.
    auto join = [&](std::string& field) { field = field.empty() ? value : field + "," + value; };
    if (name == "connection") join(h.connection);
    if (name == "upgrade") join(h.upgrade);
    // The flag, not an empty string, marks the first value as taken, so an empty first header is
    // not replaced by a later one.
    if (name == "sec-websocket-version" && !h.sawVersion) h.version = value, h.sawVersion = true;
    if (name == "sec-websocket-key" && !h.sawKey) h.key = value, h.sawKey = true;
  }
  return h;
}

struct Session : std::enable_shared_from_this<Session> {
  Session(Socket s, std::shared_ptr<hub::Hub> h, std::string a)
      : socket(std::move(s)), hub(std::move(h)), address(std::move(a)) {}

  void run() {
    asio::async_read_until(
        socket, buf, "\r\n\r\n",
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (!ec) self->onHead(n);
        });
  }

  // n counts up to and including the blank line, while buf may already hold more, since
  // async_read_until reads in chunks.
  void onHead(std::size_t n) {
    std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    Head h = parseHead(all.substr(0, n));
    if (all.size() > n) return;  // bytes beyond the request: closed without a reply
    ws::UpgradeCheck check =
        ws::checkUpgrade({h.method, h.connection, h.upgrade, h.version, h.key});
    if (check.status != 0) {
      std::string text(ws::statusText(check.status));
      // Kept in a member because async_write needs the bytes until it completes. The length counts
      // the final newline: a text of 11 characters gives 12.
      reply = "HTTP/1.1 " + std::to_string(check.status) + " " + text +
              "\r\nContent-Type: text/plain; charset=utf-8\r\nSec-Websocket-Version: 13\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: " +
              std::to_string(text.size() + 1) + "\r\nConnection: close\r\n\r\n" + text + "\n";
      asio::async_write(socket, asio::buffer(reply),
                        [self = shared_from_this()](boost::system::error_code, std::size_t) {
                          boost::system::error_code ignored;
                          self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                        });
      return;
    }
    reply = ws::switchingProtocolsReply(check.accept);
    boost::system::error_code ec;
    // Written in full before the hub gets the socket, so no frame can overtake the 101. After the
    // move the Session must not use the socket.
    asio::write(socket, asio::buffer(reply), ec);
    if (!ec) hub->attach(std::move(socket), address);
  }

  Socket socket;
  std::shared_ptr<hub::Hub> hub;
  std::string address;
  asio::streambuf buf;
  std::string reply;
};

}  // namespace

TestServer::TestServer(hub::HubOptions opts, std::string queueName, int threads, bool limits)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  if (!limits) {
    opts.maxJoinsPerMinute = 0;
    opts.maxEntriesPerAddress = 0;
    opts.maxEntriesPerQueue = 0;
    opts.maxActionsPerAddress = 0;
    opts.maxPendingPerAddress = 0;
    opts.restoreImmunity = std::chrono::milliseconds(0);
  }
  port_ = acceptor_.local_endpoint().port();
  hub_ = hub::Hub::create(
      io_.get_executor(), std::move(queueName), [this] { ++joins_; }, std::move(opts));
  hub_->start();
  // Queued before the threads start, because run() returns at once when the io_context has no
  // work.
  acceptNext();
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestServer::~TestServer() {
  if (hub_) hub_->shutdown();
  // Closing the acceptor ends the pending accept with an error, and its handler then does not
  // start another.
  asio::post(io_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
  // The hub closes its connections and the threads run out of work; a test that left a
  // half-sent request behind is cut short after a while.
  for (int i = 0; i < 500 && !io_.stopped(); ++i) {
    // 500 rounds of 10 ms allow about 5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  io_.stop();
  for (auto& t : threads_) t.join();
}

void TestServer::acceptNext() {
  acceptor_.async_accept(io_.get_executor(), [this](boost::system::error_code ec, Socket s) {
    if (ec) return;
    if (sendBuffer_ > 0) {
      boost::system::error_code ignored;
      s.set_option(asio::socket_base::send_buffer_size(sendBuffer_.load()), ignored);
    }
    // The address is read here, so a later setClientAddress affects only later connections.
    std::make_shared<Session>(std::move(s), hub_, clientAddress())->run();
    acceptNext();
  });
}

}  // namespace qs::testing
