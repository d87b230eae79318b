/*
 * Reads the system clock and converts time points to Unix milliseconds.
 */
#include "common/clock.hpp"

namespace qs {

TimePoint systemNow() {
  return std::chrono::system_clock::now();
}

int64_t toMs(TimePoint t) {
  // floor rounds down, so half a millisecond before the epoch gives -1.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t msNow() {
  return toMs(systemNow());
}

}  // namespace qs
