// Fan-out: one snapshot offered to every registered connection of a hub. The loop only puts
// the shared frame into each connection's queue; the send calls, nearly all of a fan-out's
// time, run afterwards on the pool's threads, a chunk of connections per task. A connection
// whose previous snapshot has not been written yet just gets one more in its queue, so under
// load several snapshots leave in one send call.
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
  // Threads besides the loop's own that may run write tasks; 0: the loop writes them itself
  // before fanOut returns.
  unsigned helpers = 0;
  // Where the write tasks run (the pool behind the hub's strand).
  boost::asio::any_io_executor pool;
};

// Offers frame to every connection in clients without waiting on any peer. Connections whose
// send queue was full are appended to behind. Runs on the loop; the list may change as soon as
// it returns.
void fanOut(const ws::Connection::Frame& frame, const std::vector<std::shared_ptr<Client>>& clients,
            const FanoutPlan& plan, std::vector<Client*>& behind);

}  // namespace qs::hub
