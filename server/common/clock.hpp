// Wall-clock time. Times are Unix milliseconds in signed 64-bit integers;
// comparisons that need full precision use the time point itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qs {

using TimePoint = std::chrono::system_clock::time_point;

// A source of the current time; tests inject a fake one.
using ClockFn = std::function<TimePoint()>;

TimePoint systemNow();

// Whole Unix milliseconds of a time point, the fraction dropped.
int64_t toMs(TimePoint t);

// The wall-clock time as Unix milliseconds.
int64_t msNow();

}  // namespace qs
