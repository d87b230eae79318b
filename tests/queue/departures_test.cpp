#include "queue/departures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qs::queue {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000;  // opening time, Unix milliseconds
constexpr int64_t kSec = 1000;
// In an event list: the queue became empty here.
constexpr int64_t kEmptied = std::numeric_limits<int64_t>::min();

// count departures, the first at fromMs, then every stepMs.
std::vector<int64_t> every(int64_t fromMs, int64_t stepMs, int count) {
  std::vector<int64_t> v;
  for (int i = 0; i < count; ++i) v.push_back(fromMs + i * stepMs);
  return v;
}

std::vector<int64_t> concat(std::vector<std::vector<int64_t>> parts) {
  std::vector<int64_t> v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

struct Case {
  std::string name;
  std::vector<int64_t> events;  // departure times, or kEmptied
  std::optional<double> want;   // seconds
};

TEST(Departures, MeanOverRecentGapsWhileTheQueueWasNeverEmpty) {
  const std::vector<Case> cases = {
      {.name = "nothing known", .events = {}, .want = std::nullopt},
      {.name = "one departure starts the count", .events = {kT0}, .want = std::nullopt},
      {.name = "one interval is not enough",
       .events = every(kT0, 4 * kSec, 2),
       .want = std::nullopt},
      // Three departures from the head give the estimate: the page no longer waits for a fourth.
      {.name = "two intervals are", .events = every(kT0, 4 * kSec, 3), .want = 4.0},
      {.name = "three intervals", .events = every(kT0, 4 * kSec, 4), .want = 4.0},
      {.name = "two uneven intervals average",
       .events = {kT0, kT0 + 20 * kSec, kT0 + 44 * kSec},
       .want = 22.0},
      // Twenty people join at opening and the desk starts five minutes late: the first departure
      // only starts the count, so the wait before it is no part of the pace.
      {.name = "burst of joins at opening",
       .events = concat({{kT0 + 300 * kSec}, every(kT0 + 360 * kSec, 60 * kSec, 5)}),
       .want = 60.0},
      {.name = "uneven gaps average",
       .events = {kT0, kT0 + 1 * kSec, kT0 + 3 * kSec, kT0 + 9 * kSec},
       .want = 3.0},
      // Thirty slow services, then a second desk opens: half the window is new after five.
      {.name = "pace change half seen",
       .events = concat(
           {every(kT0, 120 * kSec, 30), every(kT0 + 29 * 120 * kSec + 30 * kSec, 30 * kSec, 5)}),
       .want = 75.0},
      {.name = "pace change fully seen after ten",
       .events = concat(
           {every(kT0, 120 * kSec, 30), every(kT0 + 29 * 120 * kSec + 30 * kSec, 30 * kSec, 10)}),
       .want = 30.0},
      // The last person leaves; an hour later two arrive and are served 10 s apart. The hour counts
      // for nothing, and neither does the gap from the return to the first departure after it.
      {.name = "emptying breaks a gap",
       .events =
           concat({every(kT0, 10 * kSec, 3), {kEmptied}, every(kT0 + 3600 * kSec, 10 * kSec, 2)}),
       .want = 10.0},
      {.name = "emptying right after a departure keeps that departure's gap",
       .events = concat({every(kT0, 5 * kSec, 4), {kEmptied}}),
       .want = 5.0},
      {.name = "empty between every departure gives nothing",
       .events = {kT0, kEmptied, kT0 + kSec, kEmptied, kT0 + 2 * kSec, kEmptied, kT0 + 3 * kSec},
       .want = std::nullopt},
      {.name = "gaps on both sides of an emptying add up",
       .events = {kT0, kT0 + 5 * kSec, kEmptied, kT0 + 60 * kSec, kT0 + 65 * kSec},
       .want = 5.0},
      {.name = "one gap before an emptying alone is not enough",
       .events = {kT0, kT0 + 5 * kSec, kEmptied, kT0 + 60 * kSec},
       .want = std::nullopt},
      {.name = "a clock stepping back counts as no gap",
       .events = {kT0, kT0 + 6 * kSec, kT0 + 3 * kSec, kT0 + 9 * kSec},
       .want = 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Departures d;
    for (int64_t e : c.events) {
      if (e == kEmptied) {
        d.emptied();
      } else {
        d.departed(e);
      }
    }
    const auto got = d.avgInterval();
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

// The window drops its oldest interval one at a time: a running sum that forgot to subtract, or
// subtracted the wrong end, drifts away from the mean of the last ten.
TEST(Departures, LongLivedQueueFollowsTheLastTenIntervals) {
  Departures d;
  std::vector<int64_t> gaps;
  int64_t t = kT0;
  d.departed(t);
  for (int i = 0; i < 200; ++i) {
    const int64_t gap = (1 + (i * 7) % 13) * kSec;  // 1..13 s, never a steady pace
    t += gap;
    d.departed(t);
    gaps.push_back(gap);
    if (gaps.size() < Departures::kMinIntervals) {
      EXPECT_FALSE(d.avgInterval()) << "after " << gaps.size();
      continue;
    }
    const std::size_t n = std::min(gaps.size(), Departures::kWindow);
    int64_t sum = 0;
    for (std::size_t k = gaps.size() - n; k < gaps.size(); ++k) sum += gaps[k];
    ASSERT_TRUE(d.avgInterval());
    EXPECT_DOUBLE_EQ(*d.avgInterval(), static_cast<double>(sum) / static_cast<double>(n) / 1000.0)
        << "after " << gaps.size();
  }
}

}  // namespace
}  // namespace qs::queue
