#include "common/rand.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qs {
namespace {

TEST(RandHex, LengthAlphabetAndSpread) {
  for (std::size_t n : {4u, 8u, 16u, 40u}) {
    std::string s = randHex(n);
    ASSERT_EQ(s.size(), 2 * n);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(randHex(8));
  // Eight bytes allow 2^64 values, so chance practically never repeats one here.
  EXPECT_EQ(seen.size(), 1000u);
}

// Bytes are drawn from the kernel in blocks: across many refills, at offsets that do not divide
// the block (a 3-byte draw between the compared ones), past a block and on several threads, no
// 16-byte draw repeats another.
TEST(RandHex, NoDrawRepeatsAnother) {
  std::mutex mu;
  std::set<std::string> seen;
  std::size_t drawn = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 3000; ++i) {
        mine.push_back(randHex(16));
        (void)randHex(i % 2 ? 3 : 8);
        if (i % 500 == 0) mine.push_back(randHex(300));
      }
      std::lock_guard lock(mu);
      drawn += mine.size();
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen.size(), drawn);
}

}  // namespace
}  // namespace qs
