// The hub's life without a peer: start, stop, the orderly stop for a restart and kept places put
// back, in every order the registry and the keeper may call them.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "hub/hub.hpp"

namespace qs::hub {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A kept queue of one entry; with pending, it is in its grace period, which needs a loop.
queue::KeptState kept(bool pending) {
  queue::KeptState k;
  k.takenAt = toMs(systemNow());
  k.counter = 1;
  queue::Entry e;
  e.ID = "0123456789abcdef";
  e.Number = 1;
  e.tokenDigest = std::string(32, 'd');
  if (pending) {
    e.Status = queue::EntryStatus::pendingRemoval;
    e.PendingBy = {1};
    e.PendingAt = k.takenAt - 1000;
  }
  k.entries.push_back(std::move(e));
  return k;
}

TEST(HubLife, EveryOrderOfStartStopAndRestoreEnds) {
  enum class Op { start, restorePending, restoreIdle, shutdown, restart };
  struct Step {
    Op op;
    bool taken = true;   // restore: whether the hub takes the kept state
    bool awake = false;  // whether the queue has a loop afterwards
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int closed;  // the orderly stops' callbacks that ran
  };
  const Case cases[] = {
      {.name = "a loop made before start takes the stop",
       .steps = {{.op = Op::restorePending, .awake = true}, {.op = Op::restart, .awake = true}},
       .closed = 1},
      {.name = "started, then restored and stopped for a restart",
       .steps = {{.op = Op::start},
                 {.op = Op::restorePending, .awake = true},
                 {.op = Op::restart, .awake = true}},
       .closed = 1},
      {.name = "nothing pending makes no loop; the restart's callback runs at once",
       .steps = {{.op = Op::restoreIdle}, {.op = Op::start}, {.op = Op::restart}},
       .closed = 1},
      {.name = "shut down first: no restore, and each restart's callback runs at once",
       .steps = {{.op = Op::shutdown},
                 {.op = Op::restorePending, .taken = false},
                 {.op = Op::start},
                 {.op = Op::restart},
                 {.op = Op::restart}},
       .closed = 2},
      {.name = "a restart after a stop of the loop runs its callback too",
       .steps = {{.op = Op::start},
                 {.op = Op::restorePending, .awake = true},
                 {.op = Op::shutdown, .awake = true},
                 {.op = Op::restart, .awake = true},
                 {.op = Op::restorePending, .taken = false, .awake = true}},
       .closed = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::atomic<int> closed{0};
    {
      auto hub = Hub::create(io.get_executor(), "Q", nullptr);
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.op) {
          case Op::start:
            hub->start();
            break;
          case Op::restorePending:
          case Op::restoreIdle:
            EXPECT_EQ(hub->restoreKept(
                          kept(s.op == Op::restorePending),
                          std::make_shared<TokenDigest>("a key of thirty-two bytes, about.")),
                      s.taken);
            break;
          case Op::shutdown:
            hub->shutdown();
            break;
          case Op::restart:
            hub->closeForRestart([&closed] { ++closed; });
            break;
        }
        EXPECT_EQ(hub->awake(), s.awake);
      }
      for (int i = 0; i < 500 && closed.load() < c.closed; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(closed.load(), c.closed);
      hub->shutdown();
    }
    work.reset();
    runner.join();  // every grace timer has ended: nothing is left to run
  }
}

}  // namespace
}  // namespace qs::hub
