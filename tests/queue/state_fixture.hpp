// Test doubles for a queue's state: a clock moved by hand, grace timers the test expires
// itself, and a queue of n participants joined one second apart.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "queue/queue_state.hpp"

namespace qs::queue {
namespace test {

// The outcomes by the names of their values, so that a table's row reads like the code it
// checks, and so that a failure names them.
inline const char* name(EntryStatus s) {
  return s == EntryStatus::active ? "active" : "pendingRemoval";
}
inline const char* name(VoteOutcome v) {
  switch (v) {
    case VoteOutcome::counted:
      return "counted";
    case VoteOutcome::alreadyVoting:
      return "alreadyVoting";
    case VoteOutcome::noop:
      return "noop";
  }
  return "?";
}

}  // namespace test

inline void PrintTo(EntryStatus s, std::ostream* os) {
  *os << test::name(s);
}
inline void PrintTo(VoteOutcome v, std::ostream* os) {
  *os << test::name(v);
}

namespace test {

// A clock the test moves by hand.
struct FakeClock {
  int64_t ms = 1'700'000'000'000;
  ClockFn fn() {
    return [this] { return TimePoint(std::chrono::milliseconds(ms)); };
  }
};

// Records every timer started and cancelled; the test delivers expiries itself.
class FakeTimers : public GraceTimers {
 public:
  struct Timer {
    std::string entryId;
    int cancels = 0;
  };
  std::function<void()> start(const std::string& entryId) override {
    timers.push_back({entryId, 0});
    const std::size_t i = timers.size() - 1;
    return [this, i] { ++timers[i].cancels; };
  }
  int started() const { return static_cast<int>(timers.size()); }
  int cancelled() const {
    int n = 0;
    for (const auto& t : timers) n += t.cancels > 0;
    return n;
  }
  std::vector<Timer> timers;
};

// A queue of n participants joined one second apart; participant k holds number k.
struct Fixture {
  explicit Fixture(int n, std::string name = "Q") : state(std::move(name), clock.fn(), &timers) {
    for (int i = 0; i < n; ++i) add();
  }
  int64_t add(std::string_view name = "", std::string_view owner = "") {
    auto j = state.join(name, owner);
    ids[j.entry->Number] = j.entry->ID;
    tokens[j.entry->Number] = j.token;
    clock.ms += 1000;
    return j.entry->Number;
  }
  Entry* entry(int64_t number) { return state.findByID(ids[number]); }

  FakeClock clock;
  FakeTimers timers;
  QueueState state;
  std::map<int64_t, std::string> ids, tokens;
};

}  // namespace test
}  // namespace qs::queue
