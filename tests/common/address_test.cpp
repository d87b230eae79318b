#include "common/address.hpp"

#include <gtest/gtest.h>

namespace qs {
namespace {

// Every spelling of one client gives one key, and two clients never share one.
TEST(AddressKey, SpellingsOfOneClientShareAKey) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::FFFF:203.0.113.7", "203.0.113.7"},
      {"0:0:0:0:0:ffff:cb00:7107", "203.0.113.7"},
      {"fd00:0:0:4::1", "fd00:0:0:4::/64"},
      {"fd00:0:0:4::2", "fd00:0:0:4::/64"},
      {"fd00:0000:0000:0004:ffff:ffff:ffff:ffff", "fd00:0:0:4::/64"},
      {"FD00::4:0:0:0:3", "fd00:0:0:4::/64"},
      {"[fd00:0:0:4::9]", "fd00:0:0:4::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"fd00:0:0:5::1", "fd00:0:0:5::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"127.0.0.1", "127.0.0.1"},
      // Not an address (a proxy's mistake): its own key, not any client's.
      {"", ""},
      {"unknown", "unknown"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"203.0.113.7, 10.0.0.1", "203.0.113.7, 10.0.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(addressKey(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qs
