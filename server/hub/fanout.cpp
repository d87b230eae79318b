#include "hub/fanout.hpp"

#include <boost/asio/defer.hpp>

#include <algorithm>

#include "hub/client.hpp"

namespace qs::hub {

namespace asio = boost::asio;
using Text = ws::Connection::Frame;
using Offer = ws::Connection::Offer;

void fanOut(const Text& text, const std::vector<std::shared_ptr<Client>>& clients,
            const FanoutPlan& plan, std::vector<Client*>& behind) {
  // A fan-out smaller than a chunk is still shared by the threads that may help, down to a
  // few dozen connections a task: the last viewer's wait is the fan-out's length.
  constexpr std::size_t kLeastPerTask = 32;
  std::size_t chunk = std::max<std::size_t>(1, plan.chunk);
  if (plan.helpers > 0) {
    std::size_t share = (clients.size() + plan.helpers) / (plan.helpers + 1);
    chunk = std::min(chunk, std::max(kLeastPerTask, share));
  }
  // Connections whose writer was idle and now waits for this task's flush; the others have a
  // flush or a write on their way already, which takes this text along.
  std::vector<std::shared_ptr<Client>> part;
  auto handOff = [&] {
    if (part.empty()) return;
    if (plan.helpers == 0) {
      for (auto& c : part) c->flush();
      part.clear();
      return;
    }
    // Deferred: the tasks start once the loop's current turn has returned, so that snapshots
    // made in the same turn ride along with this one to every viewer, in one send call each.
    // The thread that takes the first task wakes another for the rest. Every send is
    // non-blocking, so a task never waits on a peer either.
    asio::defer(plan.pool, [list = std::move(part)] {
      for (const auto& c : list) c->flush();
    });
    part = {};
  };
  for (const auto& c : clients) {
    switch (c->deferText(text)) {
      case Offer::mustFlush:
        if (part.empty()) part.reserve(std::min(chunk, clients.size()));
        part.push_back(c);
        if (part.size() == chunk) handOff();
        break;
      case Offer::full:
        behind.push_back(c.get());
        break;
      default:  // sent, queued or closed: nothing to do here
        break;
    }
  }
  handOff();
}

}  // namespace qs::hub
