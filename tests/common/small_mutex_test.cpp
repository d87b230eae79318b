#include "common/small_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qs {
namespace {

// Threads that add to a plain counter under the lock lose no update, whether the lock is mostly
// free (short holds, the spinning path) or held long enough for the others to sleep on it.
TEST(SmallMutex, NoUpdateIsLostWhetherWaitersSpinOrSleep) {
  struct Case {
    const char* name;
    int rounds;
    std::chrono::microseconds hold;
  };
  const Case cases[] = {{"short holds", 20000, std::chrono::microseconds(0)},
                        {"long holds", 200, std::chrono::microseconds(200)}};
  for (const Case& c : cases) {
    SmallMutex mu;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < c.rounds; ++i) {
          std::lock_guard lock(mu);
          const long seen = counter;
          if (c.hold.count() > 0) std::this_thread::sleep_for(c.hold);
          counter = seen + 1;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 6L * c.rounds) << c.name;
  }
}

TEST(SmallMutex, TryLockFailsWhileHeldAndSucceedsOnceFree) {
  SmallMutex mu;
  ASSERT_TRUE(mu.try_lock());
  bool other = true;
  std::thread([&] { other = mu.try_lock(); }).join();
  EXPECT_FALSE(other);
  mu.unlock();
  std::thread([&] {
    other = mu.try_lock();
    if (other) mu.unlock();
  }).join();
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace qs
