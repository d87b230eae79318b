#include "main/ops.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>

#include "store/store.hpp"

namespace qs::app {

namespace {

// A probe that finds the pool busy for this long reports it down: a pool that cannot run a
// no-op in two seconds serves nobody either.
constexpr std::chrono::seconds kPoolProbe{2};

bool poolRuns(boost::asio::io_context& io) {
  if (io.stopped()) return false;
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  boost::asio::post(io, [ran] { ran->set_value(); });
  return done.wait_for(kPoolProbe) == std::future_status::ready;
}

}  // namespace

Result<std::unique_ptr<metrics::Listener>> startOpsListener(App& app, const std::string& addr) {
  registry::Registry* reg = &app.registry();
  metrics::ListenerHooks hooks;
  // Every figure but the directory's size is kept up to date as it changes: a scrape visits no
  // queue.
  hooks.gauges = [reg] { return metrics::Gauges{.queues = int64_t(reg->size())}; };
  hooks.health = [reg, io = &app.io()]() -> Result<void> {
    // A read transaction fails once the store is closed.
    bool storeOpen = reg->db().view([](store::Tx&) -> Result<void> { return {}; }).ok();
    if (!storeOpen || !poolRuns(*io)) return fail("unavailable");
    if (auto why = reg->unwritable()) return fail("store not writable: " + *why);
    return {};
  };
  hooks.backup = [reg](const metrics::BackupSink& sink) -> Result<void> {
    const auto began = std::chrono::system_clock::now();
    const auto start = std::chrono::steady_clock::now();
    Result<void> r = reg->db().backup(sink);
    if (r) metrics::backupTaken(began, std::chrono::steady_clock::now() - start);
    return r;
  };
  return metrics::Listener::start(addr, std::move(hooks));
}

}  // namespace qs::app
