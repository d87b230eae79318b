// One viewer's connection as the hub sees it: the reader forwards messages to the hub, the
// writer drains the connection's send queue. The loop (or a fan-out task working for it) puts
// texts into that queue without waiting and is the only one that closes it. A text offered
// while nothing waits and nothing is being written goes straight to the socket when it takes it
// whole; only the rest waits in the queue for the writer on the connection's strand.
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
  // The loop, or a fan-out task while the loop waits for it; never two at once. Never waits:
  // full when kSendCapacity texts are waiting, closed once the loop closed the queue or the
  // writer has ended. queued also when the text is already written.
  Offer offer(const Frame& frame);
  // Loop only. The writer sends what is queued, then closes the connection.
  void closeQueue();
  // Closes the network connection at once (from any thread).
  void closeNow();

  std::shared_ptr<Client> self() { return std::static_pointer_cast<Client>(shared_from_this()); }

  // The participant token this connection acts for; empty for none. Loop only.
  std::string token;
  // Set by the loop once it has taken this connection's removal; loop only.
  bool removed = false;
  // Place in the loop's list of registered connections, or kNoSlot; loop only.
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  std::size_t slot = kNoSlot;

 private:
  bool onMessage(std::string payload, bool binary) override;
  void onReadEnd() override;
  void onWriteDone(bool ok) override;
  void pumpWrites();
  void endWriter();

  std::shared_ptr<Hub> hub_;

  std::mutex mu_;  // guards the send queue between the loop and the writer
  std::vector<Frame> send_;
  std::size_t sendHead_ = 0;
  bool sendClosed_ = false;
  bool writerIdle_ = true;  // the writer waits for a text and must be woken
  bool writerEnded_ = false;
};

}  // namespace qs::hub
