// A stand-in for the HTTP layer in hub tests: accepts on 127.0.0.1, reads the request head,
// runs the upgrade checks, writes the reply and hands upgraded sockets to one hub.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub.hpp"

namespace qs::testing {

class TestServer {
 public:
  // Most hub tests drive one connection far past the limits on anonymous floods, so the
  // limits in opts apply only with limits set.
  explicit TestServer(hub::HubOptions opts = {}, std::string queueName = "Q", int threads = 2,
                      bool limits = false);
  ~TestServer();

  uint16_t port() const { return port_; }
  hub::Hub& hub() { return *hub_; }
  std::shared_ptr<hub::Hub> hubPtr() { return hub_; }
  // Joins that made an entry (the hub's onJoin).
  int joins() const { return joins_.load(); }
  // The send buffer of connections accepted from now on (0: the system's default). A small
  // one lets a test fill the server's side of a connection with little data.
  void setSendBuffer(int bytes) { sendBuffer_ = bytes; }
  // The client address that connections accepted from now on count against.
  void setClientAddress(std::string address) {
    std::lock_guard lock(addressMu_);
    address_ = std::move(address);
  }
  std::string clientAddress() {
    std::lock_guard lock(addressMu_);
    return address_;
  }
  // Drops the server's reference to the hub (after shutdown) so tests can watch it go.
  void releaseHub() { hub_.reset(); }

 private:
  void acceptNext();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<hub::Hub> hub_;
  std::atomic<int> joins_{0};
  std::atomic<int> sendBuffer_{0};
  std::mutex addressMu_;
  std::string address_ = "127.0.0.1";
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace qs::testing
