// Fan-out: one snapshot offered to every registered connection of a hub. The loop first puts
// the shared frame into each connection's queue (fanOut); the send calls, nearly all of a
// fan-out's time, come once the loop's turn is over (writeOut), so that snapshots made
// meanwhile ride along: a connection whose previous snapshot has not been written yet just
// gets one more in its queue, and several snapshots leave in one send call.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "ws/connection.hpp"

namespace qs::hub {

class Client;

struct FanoutPlan {
  // At most this many connections per write task. A smaller fan-out is still cut into one task
  // per thread, down to a few dozen connections a task.
  std::size_t chunk = 256;
  // Threads besides the loop's own that may run write tasks; 0: the loop writes every one.
  unsigned helpers = 0;
  // Where the write tasks run (the pool behind the hub's strand).
  boost::asio::any_io_executor pool;
};

// Offers frame to c for the turn's writes (c joins unflushed when its writer was idle); false
// when its queue is full of texts its socket has not taken.
bool offerForTurn(const std::shared_ptr<Client>& c, const ws::Connection::Frame& frame,
                  std::vector<std::shared_ptr<Client>>& unflushed);

// Offers frame to every connection in clients without writing or waiting on any peer.
// Connections whose writer was idle and now waits for a flush are appended to unflushed, those
// whose send queue was full to behind. Runs on the loop; the list may change as soon as it
// returns.
void fanOut(const ws::Connection::Frame& frame, const std::vector<std::shared_ptr<Client>>& clients,
            std::vector<std::shared_ptr<Client>>& unflushed, std::vector<Client*>& behind);

// Writes what waits for every connection in unflushed and empties it. The loop writes the last
// task's share itself, so a fan-out of a few dozen connections costs no other thread a
// wake-up; the tasks before it start on the pool's threads at once. Every send is
// non-blocking, so neither the loop nor a task ever waits on a peer.
void writeOut(std::vector<std::shared_ptr<Client>>& unflushed, const FanoutPlan& plan);

}  // namespace qs::hub
