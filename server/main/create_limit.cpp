#include "main/create_limit.hpp"

#include <boost/asio/ip/address.hpp>

namespace qs::app {

namespace {

constexpr std::chrono::hours kWindow{1};
// Windows are swept when the table grows past this, so it holds about one hour's addresses.
constexpr std::size_t kSweepAt = 4096;

}  // namespace

CreateLimit::CreateLimit(unsigned perHour, ClockFn clock) : perHour_(perHour), clock_(std::move(clock)) {}

std::string CreateLimit::key(std::string_view address) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(address), ec);
  if (ec || !addr.is_v6() || addr.to_v6().is_v4_mapped()) return std::string(address);
  auto bytes = addr.to_v6().to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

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
  Window& w = windows_[key(address)];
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
