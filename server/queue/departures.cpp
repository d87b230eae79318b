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
  lastMs_ = nowMs;
}

void Departures::emptied() { lastMs_.reset(); }

std::optional<double> Departures::avgInterval() const {
  if (intervalsMs_.size() < kMinIntervals) return std::nullopt;
  return static_cast<double>(sumMs_) / static_cast<double>(intervalsMs_.size()) / 1000.0;
}

}  // namespace qs::queue
