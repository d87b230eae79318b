#include "hub/fanout.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "common/pool.hpp"
#include "hub/client.hpp"

namespace qs::hub {

namespace asio = boost::asio;
using Text = ws::Connection::Frame;
using Offer = ws::Connection::Offer;

bool offerForTurn(const std::shared_ptr<Client>& c, const Text& text,
                  std::vector<std::shared_ptr<Client>>& unflushed) {
  Offer got = c->deferText(text);
  if (got == Offer::full) {
    // Full only of what waits for this turn's writes: those go now, and the text finds room.
    // A writer that waits for its socket writes nothing here and stays full.
    c->flush();
    got = c->deferText(text);
  }
  if (got == Offer::mustFlush) unflushed.push_back(c);
  return got != Offer::full;
}

void fanOut(const Text& text, const std::vector<std::shared_ptr<Client>>& clients,
            std::vector<std::shared_ptr<Client>>& unflushed, std::vector<Client*>& behind) {
  for (const auto& c : clients) {
    if (!offerForTurn(c, text, unflushed)) behind.push_back(c.get());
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
  unsigned posted = 0;
  for (std::size_t from = 0; from + mine < n; from += chunk, ++posted) {
    auto first = unflushed.begin() + static_cast<std::ptrdiff_t>(from);
    std::vector<std::shared_ptr<Client>> part(std::make_move_iterator(first),
                                              std::make_move_iterator(first + chunk));
    asio::post(plan.pool, [list = std::move(part)] {
      for (const auto& c : list) c->flush();
    });
  }
  Pool::spread(posted);
  for (std::size_t i = n - mine; i < n; ++i) unflushed[i]->flush();
  unflushed.clear();
}

}  // namespace qs::hub
