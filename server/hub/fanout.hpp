// Fan-out: one snapshot offered to every registered connection of a hub. Large fan-outs are
// split over the pool's threads, since nearly all of their time is the send calls, one per
// connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "ws/connection.hpp"

namespace qs::hub {

class Client;

struct FanoutPlan {
  // Connections per chunk; at most this many are offered the text by the loop alone.
  std::size_t chunk = 256;
  // Threads besides the loop's own that may take chunks.
  unsigned helpers = 0;
  // Where the helpers run (the pool behind the hub's strand).
  boost::asio::any_io_executor pool;
};

// Offers frame to every connection in clients without waiting on any peer and returns once
// every offer is made. Connections whose send queue was full are appended to behind. Runs on
// the loop; the list must not change meanwhile.
void fanOut(const ws::Connection::Frame& frame, const std::vector<std::shared_ptr<Client>>& clients,
            const FanoutPlan& plan, std::vector<Client*>& behind);

}  // namespace qs::hub
