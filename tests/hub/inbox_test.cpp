#include "hub/inbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs::hub {
namespace {

// A script of offers ('+' then a value) and takes ('-'), with what each answered: for an offer
// t(aken), w(aiting) or d(ropped); for a take the value taken, "=" for none, and after a '>' the
// waiter that moved in.
struct Case {
  const char* name;
  std::size_t capacity;
  WhenFull rule;
  std::vector<std::string> script;
  std::vector<std::string> want;
};

std::vector<std::string> play(const Case& tc) {
  Inbox<int> box(tc.capacity, tc.rule);
  std::vector<std::string> got;
  for (const auto& op : tc.script) {
    if (op[0] == '+') {
      auto r = box.offer(std::stoi(op.substr(1)));
      got.push_back(r == Inbox<int>::Offer::taken     ? "t"
                    : r == Inbox<int>::Offer::waiting ? "w"
                                                      : "d");
    } else {
      std::string admitted;
      auto v = box.take([&](int& w) { admitted = ">" + std::to_string(w); });
      got.push_back(v ? std::to_string(*v) + admitted : "=");
    }
  }
  return got;
}

TEST(Inbox, DropAndWaitRules) {
  const Case cases[] = {
      {"under capacity both rules take",
       3,
       WhenFull::drop,
       {"+1", "+2", "-", "-", "-"},
       {"t", "t", "1", "2", "="}},
      {"drop loses what finds it full",
       2,
       WhenFull::drop,
       {"+1", "+2", "+3", "-", "+4", "-", "-", "-"},
       {"t", "t", "d", "1", "t", "2", "4", "="}},
      {"wait keeps arrival order and moves the first waiter in",
       2,
       WhenFull::wait,
       {"+1", "+2", "+3", "+4", "-", "-", "-", "-", "-"},
       {"t", "t", "w", "w", "1>3", "2>4", "3", "4", "="}},
      {"a new item never overtakes a waiting one",
       1,
       WhenFull::wait,
       {"+1", "+2", "-", "+3", "-", "-"},
       {"t", "w", "1>2", "w", "2>3", "3"}},
      {"capacity 0 with wait: everything waits, nothing is taken",
       0,
       WhenFull::wait,
       {"+1", "-"},
       {"w", "="}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(play(tc), tc.want);
  }
}

TEST(Inbox, TakeAllAndTakeWaitingEmptyIt) {
  Inbox<int> box(1, WhenFull::wait);
  box.offer(1);
  box.offer(2);
  box.offer(3);
  EXPECT_EQ(box.takeWaiting(), (std::vector<int>{2, 3}));
  EXPECT_FALSE(box.empty());
  box.offer(4);
  EXPECT_EQ(box.takeAll(), (std::vector<int>{1, 4}));
  EXPECT_TRUE(box.empty());
  EXPECT_FALSE(box.take());
}

TEST(Inbox, OrderHoldsUnderTrafficThatNeverEmptiesIt) {
  // Never empty: the taken front is dropped along the way, which must not reorder or lose.
  Inbox<int> box(40, WhenFull::wait);
  int next = 0, expect = 0;
  for (; next < 60; ++next) box.offer(next);  // 40 in, 20 waiting
  for (int round = 0; round < 500; ++round) {
    auto got = box.take();
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, expect++);
    box.offer(next++);
  }
  EXPECT_EQ(box.size(), 40u);
  EXPECT_EQ(box.waiting(), 20u);
  auto rest = box.takeAll();
  ASSERT_EQ(rest.size(), 60u);
  for (int v : rest) EXPECT_EQ(v, expect++);
}

}  // namespace
}  // namespace qs::hub
