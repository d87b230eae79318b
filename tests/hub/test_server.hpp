// A stand-in for the HTTP layer in hub tests: accepts on 127.0.0.1, reads the request head,
// runs the upgrade checks, writes the reply and hands upgraded sockets to one hub.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "hub/hub.hpp"

namespace qs::testing {

class TestServer {
 public:
  explicit TestServer(hub::HubOptions opts = {}, std::string queueName = "Q", int threads = 2);
  ~TestServer();

  uint16_t port() const { return port_; }
  hub::Hub& hub() { return *hub_; }
  std::shared_ptr<hub::Hub> hubPtr() { return hub_; }
  // Joins that made an entry (the hub's onJoin).
  int joins() const { return joins_.load(); }
  // The send buffer of connections accepted from now on (0: the system's default). A small
  // one lets a test fill the server's side of a connection with little data.
  void setSendBuffer(int bytes) { sendBuffer_ = bytes; }
  // Drops the server's reference to the hub (after shutdown) so tests can watch it go.
  void releaseHub() { hub_.reset(); }

 private:
  void acceptNext();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<hub::Hub> hub_;
  std::atomic<int> joins_{0};
  std::atomic<int> sendBuffer_{0};
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace qs::testing
