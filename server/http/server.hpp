// The HTTP/1.1 server: a listener and one connection object per accepted socket, parsing
// requests (keep-alive and pipelining), routing them and writing the replies.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace qs::http {

// One request in flight on a connection, as its handler sees it. Exactly one of respond,
// upgrade or closeWithoutReply ends it; any thread may call them.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual Request& request() = 0;
  virtual void respond(Response r) = 0;
  // True when the client sent bytes beyond this request before its reply.
  virtual bool hasPipelinedBytes() const = 0;
  // Writes the raw reply, then hands the socket to take; the HTTP connection ends there.
  virtual void upgrade(std::string rawReply,
                       std::function<void(boost::asio::ip::tcp::socket)> take) = 0;
  virtual void closeWithoutReply() = 0;
};

struct ServerOptions {
  std::size_t headerLimit = 1 << 20;  // request line and header fields together
  std::size_t bodyCap = 10 << 20;     // larger form bodies are read and discarded
};

class Server {
 public:
  Server(boost::asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions options = {});
  ~Server();

  // Binds and listens; host empty means every interface. The error text reads like
  // "listen tcp :8080: bind: address already in use".
  Result<void> listen(const std::string& host, uint16_t port);
  uint16_t port() const;

  // Starts accepting connections on the io_context.
  void start();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qs::http
