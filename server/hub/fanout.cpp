#include "hub/fanout.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "hub/client.hpp"

namespace qs::hub {

namespace asio = boost::asio;
using Text = ws::Connection::Frame;

namespace {

// One snapshot on its way to the registered connections, cut into chunks that any thread may
// claim. The loop claims chunks too and then waits until every claimed one is finished, so the
// list of connections stays as it is meanwhile and no connection is offered two texts at once.
// A helper that starts after the last chunk was claimed touches nothing but the job.
struct FanoutJob {
  FanoutJob(Text f, const std::vector<std::shared_ptr<Client>>& list, std::size_t chunk)
      : frame(std::move(f)),
        clients(list.data()),
        count(list.size()),
        chunkSize(chunk),
        chunks((count + chunk - 1) / chunk),
        behind(chunks) {}

  // Runs chunks until none is left to claim.
  void work() {
    while (true) {
      std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= chunks) return;
      std::size_t end = std::min(count, (k + 1) * chunkSize);
      for (std::size_t i = k * chunkSize; i < end; ++i) {
        if (clients[i]->offer(frame) == Client::Offer::full) behind[k].push_back(clients[i].get());
      }
      finished.fetch_add(1, std::memory_order_release);
    }
  }

  void waitFinished() const {
    while (finished.load(std::memory_order_acquire) < chunks) std::this_thread::yield();
  }

  const Text frame;
  const std::shared_ptr<Client>* const clients;
  const std::size_t count;
  const std::size_t chunkSize;
  const std::size_t chunks;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::vector<std::vector<Client*>> behind;  // per chunk: viewers whose queue was full
};

}  // namespace

void fanOut(const Text& text, const std::vector<std::shared_ptr<Client>>& clients,
            const FanoutPlan& plan, std::vector<Client*>& behind) {
  const std::size_t chunk = std::max<std::size_t>(1, plan.chunk);
  if (clients.size() <= chunk || plan.helpers == 0) {
    for (const auto& c : clients) {
      if (c->offer(text) == Client::Offer::full) behind.push_back(c.get());
    }
    return;
  }
  auto job = std::make_shared<FanoutJob>(text, clients, chunk);
  std::size_t helpers = std::min<std::size_t>(plan.helpers, job->chunks - 1);
  for (std::size_t i = 0; i < helpers; ++i) {
    asio::post(plan.pool, [job] { job->work(); });
  }
  job->work();
  // Only chunks that other threads are running remain; waiting for them waits on no peer,
  // since every send is non-blocking.
  job->waitFinished();
  for (auto& part : job->behind) behind.insert(behind.end(), part.begin(), part.end());
}

}  // namespace qs::hub
