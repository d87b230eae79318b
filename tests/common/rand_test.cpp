/*
 * Checks that randHex(n) returns 2n lowercase hex digits and does not repeat itself.
 */
#include "common/rand.hpp"

#include <gtest/gtest.h>

#include <set>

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

}  // namespace
}  // namespace qs
