/*
 * Keeps a running sum beside a sliding window of gaps, so the mean needs no loop; every change to
 * the window must change the sum equally.
 */
#include "queue/departures.hpp"

namespace qs::queue {

void Departures::departed(int64_t nowMs) {
  if (lastMs_) {
    // A clock stepped back must not make a negative gap; it counts as an instant departure.
    const int64_t gap = nowMs > *lastMs_ ? nowMs - *lastMs_ : 0;
    intervalsMs_.push_back(gap);
    sumMs_ += gap;
    if (intervalsMs_.size() > kWindow) {
      sumMs_ -= intervalsMs_.front();
      intervalsMs_.pop_front();
    }
  }
  // The first departure only starts a gap; after a backward step, the next gap runs from the
  // earlier time.
  lastMs_ = nowMs;
}

void Departures::emptied() {
  // The recorded gaps stay, so the average survives an empty queue.
  lastMs_.reset();
}

std::optional<double> Departures::avgInterval() const {
  if (intervalsMs_.size() < kMinIntervals) return std::nullopt;
  // Gaps of 20000 and 40000 ms give 30.0 seconds.
  return static_cast<double>(sumMs_) / static_cast<double>(intervalsMs_.size()) / 1000.0;
}

Departures::Kept Departures::exportKept() const {
  return Kept{lastMs_, std::vector<int64_t>(intervalsMs_.begin(), intervalsMs_.end())};
}

void Departures::importKept(const Kept& k) {
  lastMs_ = k.lastMs;
  intervalsMs_.clear();
  sumMs_ = 0;
  // Twelve kept gaps start at index 2; the size test stops the unsigned subtraction from wrapping.
  const std::size_t from = k.intervalsMs.size() > kWindow ? k.intervalsMs.size() - kWindow : 0;
  for (std::size_t i = from; i < k.intervalsMs.size(); ++i) {
    intervalsMs_.push_back(k.intervalsMs[i]);
    sumMs_ += k.intervalsMs[i];
  }
}

}  // namespace qs::queue
