#include "main/create_limit.hpp"

#include <gtest/gtest.h>

namespace qs::app {
namespace {

using namespace std::chrono_literals;

TEST(CreateLimit, AnHourlyWindowPerAddress) {
  TimePoint now{};
  CreateLimit limit(2, [&] { return now; });
  struct Step {
    std::chrono::seconds at;
    const char* address;
    bool admitted;
    std::chrono::seconds retryAfter;  // checked when refused
  };
  const Step steps[] = {
      {0s, "203.0.113.1", true, 0s},
      {10s, "203.0.113.1", true, 0s},
      {20s, "203.0.113.1", false, 3580s},
      {20s, "203.0.113.2", true, 0s},
      {3599s, "203.0.113.1", false, 1s},
      // The window opened with the first creation; an hour later it starts anew.
      {3600s, "203.0.113.1", true, 0s},
      {3601s, "203.0.113.1", true, 0s},
      {3602s, "203.0.113.1", false, 3598s},
      // One /64 is one client.
      {4000s, "2001:db8::1", true, 0s},
      {4000s, "2001:db8::ffff:1", true, 0s},
      {4000s, "2001:db8:0:0:1::1", false, 3600s},
      {4000s, "2001:db8:0:1::1", true, 0s},
      // An IPv4 client written the IPv6 way is the same client.
      {4000s, "::ffff:203.0.113.2", true, 0s},
      {4000s, "203.0.113.2", true, 0s},
      {4000s, "::ffff:203.0.113.2", false, 3600s},
  };
  for (const Step& s : steps) {
    now = TimePoint{} + s.at;
    std::chrono::seconds retry{0};
    EXPECT_EQ(limit.admit(s.address, &retry), s.admitted) << s.address << " at " << s.at.count();
    if (!s.admitted) {
      EXPECT_EQ(retry, s.retryAfter) << s.address << " at " << s.at.count();
    }
  }
}

TEST(CreateLimit, ZeroTurnsItOff) {
  CreateLimit limit(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limit.admit("203.0.113.1"));
}

}  // namespace
}  // namespace qs::app
