#include "common/after_strand.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace qs {
namespace {

// Hands a step that appends `name` to `log`; false when no scope took it.
bool hand(std::string& log, std::string name) {
  std::function<void()> w = [&log, name] { log += name; };
  return runAfterStrand(w);
}

TEST(AfterStrand, RunsOnceTheOutermostScopeClosesInOrderWithWorkHandedMeanwhile) {
  std::string log;
  EXPECT_FALSE(hand(log, "x"));  // no scope: the caller sends it elsewhere
  {
    AfterStrand outer;
    EXPECT_TRUE(hand(log, "a"));
    {
      AfterStrand inner;  // leaves its work to the outer scope
      EXPECT_TRUE(hand(log, "b"));
    }
    EXPECT_EQ(log, "");
    std::function<void()> more = [&log] {
      log += "c";
      hand(log, "d");  // handed while the scope runs its work: runs after it
      log += "e";
    };
    EXPECT_TRUE(runAfterStrand(more));
    EXPECT_FALSE(more);
    // Another thread has no scope of its own.
    bool elsewhere = true;
    std::thread([&] { elsewhere = hand(log, "y"); }).join();
    EXPECT_FALSE(elsewhere);
  }
  EXPECT_EQ(log, "abced");
  EXPECT_FALSE(hand(log, "z"));
  EXPECT_EQ(log, "abced");
}

}  // namespace
}  // namespace qs
