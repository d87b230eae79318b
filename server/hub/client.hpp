// One viewer's connection as the hub sees it: the reader forwards messages to the hub, the
// writer drains the connection's send queue. The loop puts texts into that queue without
// waiting and is the only one that closes it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ws/connection.hpp"

namespace qs::hub {

class Hub;

// Texts that may wait for one connection; a fan-out that finds this many drops the connection.
inline constexpr std::size_t kSendCapacity = 64;

class Client final : public ws::Connection {
 public:
  Client(std::shared_ptr<Hub> hub, boost::asio::ip::tcp::socket socket);

  // Starts the reader; the writer waits for texts. Runs on the connection's strand.
  void start();

  enum class Offer { queued, full, closed };
  // Loop only. Never waits: full when kSendCapacity texts are waiting, closed once the loop
  // closed the queue or the writer has ended.
  Offer offer(std::shared_ptr<const std::string> text);
  // Loop only. The writer sends what is queued, then closes the connection.
  void closeQueue();
  // Closes the network connection at once (from any thread).
  void closeNow();

  std::shared_ptr<Client> self() { return std::static_pointer_cast<Client>(shared_from_this()); }

  // The participant token this connection acts for; empty for none. Loop only.
  std::string token;
  // Set by the loop once it has taken this connection's removal; loop only.
  bool removed = false;

 private:
  bool onMessage(std::string payload, bool binary) override;
  void onReadEnd() override;
  void onWriteDone(bool ok) override;
  void pumpWrites();
  void endWriter();

  std::shared_ptr<Hub> hub_;

  std::mutex mu_;  // guards the send queue between the loop and the writer
  std::vector<std::shared_ptr<const std::string>> send_;
  std::size_t sendHead_ = 0;
  bool sendClosed_ = false;
  bool writerIdle_ = true;  // the writer waits for a text and must be woken
  bool writerEnded_ = false;
};

}  // namespace qs::hub
