// One viewer's connection as the hub sees it: the reader forwards messages to the hub; texts
// for the viewer go through the connection's writer (ws/connection.hpp), whose queue holds at
// most kSendCapacity of them. What is left here is the policy on top, and the loop alone
// closes the queue.
//
// What a slow viewer gets: every snapshot joins its queue while there is room. One whose
// queue is full when a snapshot comes is dropped by the loop (counted as a slow viewer
// dropped): it is unregistered, the texts its queue holds still go out and then the
// connection closes (ws::Connection::closeAfterQueued). A peer that has not taken them within the
// close bound (HubOptions::closeBound, ws::kCloseBound) gets a reset, which frees the kernel's
// buffers for it at once. The writer's states and its bounded close are in ws/connection.hpp.
#pragma once

#include <memory>
#include <string>

#include "ws/connection.hpp"

namespace qs::hub {

class Hub;

// Texts that may wait for one connection; a fan-out that finds this many drops the connection.
inline constexpr std::size_t kSendCapacity = ws::kQueueCapacity;

class Client final : public ws::Connection {
 public:
  // hold is kept for as long as this connection lives (a count of connections per address).
  Client(std::shared_ptr<Hub> hub, Socket socket, std::shared_ptr<void> hold = {},
         std::chrono::milliseconds closeBound = ws::kCloseBound);

  // Starts the reader. Runs on the connection's strand.
  void start();

  // Loop only. What is queued goes out, then a close frame saying the server restarts.
  void closeForRestart();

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

  std::shared_ptr<Hub> hub_;
  std::shared_ptr<void> hold_;
};

}  // namespace qs::hub
