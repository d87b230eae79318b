// How fast the head of a queue moves: the mean time between consecutive departures from the head,
// which is what a participant at place k waits k times over. Pure and clock-free: the caller passes
// the time of each departure, so the queue's loop and the tests drive it alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace qs::queue {

class Departures {
 public:
  // Ten intervals: one unusually long or short service moves the mean by a tenth of its excess, and
  // a change of pace (a second desk opens, the clerk goes on a break) shows fully within ten
  // departures, which in a typical line is a few minutes. Fewer would jump with every slow case;
  // more would keep showing the old pace long after it changed.
  static constexpr std::size_t kWindow = 10;
  // Two intervals (three departures): one gap alone would be the whole estimate, while waiting
  // for a third left the first people in a line with no estimate, or with the far longer stay.
  static constexpr std::size_t kMinIntervals = 2;

  // The head left the queue (done, or removed after it was marked) at nowMs (Unix milliseconds).
  void departed(int64_t nowMs);
  // The queue became empty: the gap running now waited for nobody, so it does not count.
  void emptied();
  // Mean seconds between departures over the most recent intervals; nullopt until enough are known.
  std::optional<double> avgInterval() const;

  // What a restart keeps: the last departure and the gaps of the window, oldest first.
  struct Kept {
    std::optional<int64_t> lastMs;
    std::vector<int64_t> intervalsMs;
  };
  Kept exportKept() const;
  // The window of the kept gaps (the newest kWindow of them); the last departure as given.
  void importKept(const Kept& k);

 private:
  std::optional<int64_t> lastMs_;  // the previous departure, while the queue has not emptied since
  std::deque<int64_t> intervalsMs_;
  int64_t sumMs_ = 0;
};

}  // namespace qs::queue
