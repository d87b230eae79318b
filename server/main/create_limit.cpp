#include "main/create_limit.hpp"

#include "common/address.hpp"

namespace qs::app {

namespace {

constexpr std::chrono::hours kWindow{1};
// Windows are swept when the table grows past this, so it holds about one hour's addresses.
constexpr std::size_t kSweepAt = 4096;

}  // namespace

CreateLimit::CreateLimit(unsigned perHour, ClockFn clock)
    : perHour_(perHour), clock_(std::move(clock)) {}

void CreateLimit::sweep(TimePoint now) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    it = now - it->second.start >= kWindow ? windows_.erase(it) : std::next(it);
  }
}

bool CreateLimit::admit(std::string_view address, std::chrono::seconds* retryAfter) {
  if (perHour_ == 0) return true;
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  if (windows_.size() >= kSweepAt) sweep(now);
  Window& w = windows_[addressKey(address)];
  // A window opens with the first creation and lasts an hour.
  if (w.count == 0 || now - w.start >= kWindow) {
    w.start = now;
    w.count = 0;
  }
  if (w.count >= perHour_) {
    if (retryAfter) {
      *retryAfter = std::chrono::ceil<std::chrono::seconds>(w.start + kWindow - now);
    }
    return false;
  }
  ++w.count;
  return true;
}

}  // namespace qs::app
