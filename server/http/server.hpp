// The HTTP/1.1 server: a listener and one connection object per accepted socket, parsing
// requests (keep-alive and pipelining), routing them and writing the replies.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/hold.hpp"
#include "common/result.hpp"
#include "common/socket.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace qs::http {

// One request in flight on a connection, as its handler sees it. Exactly one of respond,
// upgrade or closeWithoutReply ends it; any thread may call them.
//
// The handler is called on the connection's strand. When a pool thread read the request after
// entering that strand from outside every strand (the usual case: the strand was free when the
// bytes came), an AfterStrand scope is open around the call (common/after_strand.hpp): work the
// handler hands to runAfterStrand() runs on this same thread once it has left the strand, so
// that it may wait on the disk without a hand-off to another thread. A create's commit runs
// this way (Registry::create). Without the scope (a request pipelined behind another, or a body
// read after a 100 Continue) runAfterStrand() declines and the work goes elsewhere.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual Request& request() = 0;
  virtual void respond(Response r) = 0;
  // True when the client sent bytes beyond this request before its reply.
  virtual bool hasPipelinedBytes() const = 0;
  // Writes the raw reply, then hands the socket to take as it is, with keepalive probes on and
  // the kernel's send buffer fixed for the live channel; the HTTP connection ends there, and
  // the socket is take's to close. take also gets the connection's place in the count of
  // connections per address, to keep for as long as the socket stays open.
  using Take = std::function<void(Socket socket, Hold place)>;
  virtual void upgrade(std::string rawReply, Take take) = 0;
  virtual void closeWithoutReply() = 0;
};

// What one client may hold of the server. A zero duration or budget turns that limit off.
struct ServerOptions {
  std::size_t headerLimit = 1 << 20;  // request line and header fields together
  std::size_t bodyCap = 10 << 20;     // larger form bodies are read and discarded
  // From the first byte of a request to the end of its header. Ten seconds carry a header of
  // a few kilobytes over the slowest mobile link; a client that sends one byte at a time
  // cannot hold a connection longer.
  std::chrono::milliseconds headerTimeout{10'000};
  // Between two reads of a body, and for writing a reply: the common proxy default.
  std::chrono::milliseconds bodyTimeout{60'000};
  // A keep-alive connection waiting for its next request; a browser's own idle limit is
  // shorter, so it closes first and never finds the connection gone under a request.
  std::chrono::milliseconds idleTimeout{75'000};
  // Request bytes (read buffers, header fields, form bodies) held across all connections.
  // 64 MiB keep thousands of ordinary requests in flight; beyond it a request that needs more
  // is answered 503 instead of growing the process without bound.
  std::size_t bufferBudget = 64 << 20;
  // Connections one client address may hold, HTTP and live together (an IPv6 client is its
  // /64): a crowd behind one Wi-Fi fits, one home connection cannot take every descriptor. A
  // connection from loopback is the local proxy's: it counts against the client its X-Real-IP
  // names once its header is read. 0: no cap. The last hundredth of the process's descriptors
  // is kept for addresses that hold fewer than 8 connections.
  unsigned maxConnectionsPerAddress = 256;
  // Test seam: false makes a loopback peer an ordinary client of its own address.
  bool loopbackIsProxy = true;
};

class Server {
 public:
  Server(boost::asio::io_context& io, std::shared_ptr<const Router> router,
         ServerOptions options = {});
  ~Server();

  // Binds and listens; host empty means every interface. The error text reads like
  // "listen tcp :8080: bind: address already in use".
  Result<void> listen(const std::string& host, uint16_t port);
  uint16_t port() const;

  // Starts accepting connections on the io_context.
  void start();
  // Any thread: new connections are refused from now on; those open stay.
  void stopAccepting();

  // Request bytes held across all connections right now, as counted against bufferBudget.
  std::size_t bufferedBytes() const;
  // Connections open right now (HTTP and live), and those of one client address.
  std::size_t openConnections() const;
  std::size_t connectionsOf(std::string_view address) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qs::http
