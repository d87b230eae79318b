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

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/hold.hpp"
#include "ws/connection.hpp"

namespace qs::hub {

class Hub;

inline constexpr int64_t kRateWindowMs = 60'000;

// One budget of actions: its current minute starts with its first action after the previous
// minute ended. No vector of times: every viewer of a crowded queue may hold one of these.
struct MinuteWindow {
  int64_t start = 0;
  uint32_t used = 0;  // joins, votes and marks within that minute

  bool over(int64_t now) const { return now - start >= kRateWindowMs || now < start; }
  // Whether limit actions have been taken in the current minute. A clock stepped back also
  // starts a new minute rather than lock the budget out.
  bool full(int64_t now, unsigned limit) {
    if (used == 0 || over(now)) {
      start = now;
      used = 0;
    }
    return used >= limit;
  }
};

// Texts that may wait for one connection; a fan-out that finds this many drops the connection.
inline constexpr std::size_t kSendCapacity = ws::kQueueCapacity;

class Client final : public ws::Connection {
 public:
  // hold is kept for as long as this connection lives (a count of connections per address).
  Client(std::shared_ptr<Hub> hub, Socket socket, Hold hold = {});

  // Starts the reader. Runs on the connection's strand.
  void start();

  // Loop only. What is queued goes out, then a close frame saying the server restarts.
  void closeForRestart();

  std::shared_ptr<Client> self() { return std::static_pointer_cast<Client>(shared_from_this()); }

  // The rest is the loop's alone.
  // Set once it has taken this connection's removal.
  bool removed = false;
  // Place in the loop's list of registered connections, or kNoSlot.
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  uint32_t slot = kNoSlot;
  // The client address the limits count against, set at registration.
  std::string address;

  // The participant token this connection acts for; empty for none.
  std::string_view token() const {
    return acting_ ? std::string_view(acting_->token) : std::string_view();
  }
  void setToken(std::string_view token);
  // This connection's own budget of actions.
  MinuteWindow& minute();

 private:
  bool onMessage(std::string payload, bool binary) override;
  void onReadEnd() override;
  std::chrono::milliseconds closeBound() const override;

  // What a connection keeps once it holds a token or has acted; a viewer that only watches
  // holds none.
  struct Acting {
    std::string token;
    MinuteWindow minute;
  };
  std::unique_ptr<Acting> acting_;
  std::shared_ptr<Hub> hub_;
  Hold hold_;
};

}  // namespace qs::hub
