#include "common/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every wait below has a bound far beyond what the work takes: a thread that never comes shows as
// a failure, not as a test that hangs.
constexpr auto kBound = 30s;

struct Flag {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kBound, [&] { return count >= n; });
  }
};

class PoolTest : public ::testing::Test {
 protected:
  void startPool(Pool::Options o) {
    pool_ = std::make_unique<Pool>(io_, o);
    pool_->start();
  }
  void TearDown() override {
    io_.stop();
    pool_.reset();
  }
  // Runs f on a thread of the pool and waits until it returned.
  template <class F>
  bool onPool(F f) {
    auto done = std::make_shared<Flag>();
    asio::post(io_, [f = std::move(f), done]() mutable {
      f();
      done->add();
    });
    return done->waitFor(1);
  }

  asio::io_context io_;
  std::unique_ptr<Pool> pool_;
};

// Handlers that can only finish together: each waits until all of them have begun.
TEST_F(PoolTest, SpreadWorkRunsBesideItsPoster) {
  startPool({.threads = 3});
  Flag began;
  bool allMet = false;
  ASSERT_TRUE(onPool([&] {
    for (int i = 0; i < 2; ++i) {
      asio::post(io_, [&] {
        began.add();
        began.waitFor(3);
      });
    }
    Pool::spread(2);
    began.add();
    allMet = began.waitFor(3);
  }));
  EXPECT_TRUE(allMet);
}

// The thread waits for a handler it posted; without a stand-in nobody would run it.
TEST_F(PoolTest, AThreadThatIsAwayIsStoodInFor) {
  startPool({.threads = 2});
  Flag ran;
  bool seen = false;
  ASSERT_TRUE(onPool([&] {
    asio::post(io_, [&] { ran.add(); });
    Pool::Away away;
    seen = ran.waitFor(1);
  }));
  EXPECT_TRUE(seen);
}

// A handler that keeps its thread busy until another handler has run: only a reserve that the
// watchdog calls in can run that one. Once the load is gone the reserve goes back.
TEST_F(PoolTest, ASaturatedPoolCallsAReserveInAndLetsItGo) {
  startPool({.threads = 2, .tick = 1ms, .settle = 5ms, .saturatedFor = 5ms, .dwell = 1ms});
  std::atomic<bool> released{false};
  unsigned reservesWhenReleased = 0;
  ASSERT_TRUE(onPool([&] {
    asio::post(io_, [&] {
      reservesWhenReleased = pool_->steadyReserves();
      released = true;
    });
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!released && std::chrono::steady_clock::now() < until) {
    }
  }));
  ASSERT_TRUE(released);
  EXPECT_EQ(reservesWhenReleased, 1u);
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (pool_->steadyReserves() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pool_->steadyReserves(), 0u);
}

// With one thread there is nobody to call: spreading and going away change nothing, and posted work
// still runs once its poster is done.
TEST_F(PoolTest, OneThreadRunsEverythingItself) {
  startPool({.threads = 1});
  Flag ran;
  ASSERT_TRUE(onPool([&] {
    asio::post(io_, [&] { ran.add(); });
    Pool::spread(4);
    Pool::Away away;
  }));
  EXPECT_TRUE(ran.waitFor(1));
}

}  // namespace
}  // namespace qs
