// Queue creations per client address: a client that makes queues by the thousand is refused
// long before the list of queues becomes too large to show.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.hpp"

namespace qs::app {

class CreateLimit {
 public:
  // perHour 0 turns the limit off.
  explicit CreateLimit(unsigned perHour, ClockFn clock = systemNow);

  // Counts a creation by the address and says whether it may go ahead; when not,
  // retryAfter is the time until the address may create again.
  bool admit(std::string_view address, std::chrono::seconds* retryAfter = nullptr);

 private:
  struct Window {
    TimePoint start;
    unsigned count = 0;
  };
  void sweep(TimePoint now);

  unsigned perHour_;
  ClockFn clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace qs::app
