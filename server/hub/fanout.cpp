#include "hub/fanout.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "hub/client.hpp"

namespace qs::hub {

namespace asio = boost::asio;
using Text = ws::Connection::Frame;
using Offer = ws::Connection::Offer;

void fanOut(const Text& text, const std::vector<std::shared_ptr<Client>>& clients,
            std::vector<std::shared_ptr<Client>>& unflushed, std::vector<Client*>& behind) {
  for (const auto& c : clients) {
    switch (c->deferText(text)) {
      case Offer::mustFlush:
        unflushed.push_back(c);
        break;
      case Offer::full:
        behind.push_back(c.get());
        break;
      default:  // queued behind a flush or a write on its way already, or closed
        break;
    }
  }
}

void writeOut(std::vector<std::shared_ptr<Client>>& unflushed, const FanoutPlan& plan) {
  // A fan-out smaller than a chunk is still shared by the threads that may help, down to a
  // few dozen connections a task: the last viewer's wait is the fan-out's length.
  constexpr std::size_t kLeastPerTask = 32;
  const std::size_t n = unflushed.size();
  std::size_t chunk = std::max<std::size_t>(1, plan.chunk);
  if (plan.helpers > 0) {
    std::size_t share = (n + plan.helpers) / (plan.helpers + 1);
    chunk = std::min(chunk, std::max(kLeastPerTask, share));
  } else {
    chunk = n;
  }
  // The loop keeps the last share; the ones before it are posted first, so that the helpers
  // write them while the loop writes its own.
  const std::size_t mine = n == 0 ? 0 : n - (n - 1) / chunk * chunk;
  for (std::size_t from = 0; from + mine < n; from += chunk) {
    auto first = unflushed.begin() + static_cast<std::ptrdiff_t>(from);
    std::vector<std::shared_ptr<Client>> part(std::make_move_iterator(first),
                                              std::make_move_iterator(first + chunk));
    asio::post(plan.pool, [list = std::move(part)] {
      for (const auto& c : list) c->flush();
    });
  }
  for (std::size_t i = n - mine; i < n; ++i) unflushed[i]->flush();
  unflushed.clear();
}

}  // namespace qs::hub
