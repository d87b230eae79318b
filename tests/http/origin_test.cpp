/*
 * Runs sameSiteOrigin over a table of Origin headers, Host headers and public addresses, and
 * compares its verdict with the one in the row. Rows with an empty public address are decided by
 * the host; the rows behind a proxy give a loopback host and are decided by the public address.
 */
#include <gtest/gtest.h>

#include "http/message.hpp"

namespace qs::http {
namespace {

TEST(SameSiteOrigin, Cases) {
  struct Case {
    const char* origin;
    const char* host;
    const char* appUrl;
    bool same;
  };
  const Case cases[] = {
      {"http://queue.example", "queue.example", "", true},
      {"https://queue.example", "queue.example", "", true},
      {"HTTPS://Queue.Example", "queue.example", "", true},
      {"http://queue.example:8080", "queue.example:8080", "", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "", true},
      {"http://[::1]:8080", "[::1]:8080", "", true},
      // A default port may be written on either side.
      {"https://queue.example:443", "queue.example", "", true},
      {"https://queue.example", "queue.example:443", "", true},
      {"http://queue.example", "queue.example:80", "", true},
      {"https://queue.example", "queue.example:80", "", false},
      {"http://queue.example:8081", "queue.example:8080", "", false},
      {"http://elsewhere.example", "queue.example", "", false},
      {"http://queue.example.evil", "queue.example", "", false},
      {"http://evil.queue.example", "queue.example", "", false},
      {"null", "queue.example", "", false},
      {"", "queue.example", "", false},
      {"queue.example", "queue.example", "", false},
      {"http://queue.example/path", "queue.example", "", false},
      {"http://user@queue.example", "queue.example", "", false},
      {"http://", "", "", false},
      // Behind a proxy that does not pass the Host on, the public address decides.
      {"https://queue.example", "127.0.0.1:8080", "https://queue.example", true},
      {"https://queue.example", "127.0.0.1:8080", "https://queue.example/", true},
      {"https://queue.example:8443", "127.0.0.1:8080", "https://queue.example:8443/base", true},
      {"https://elsewhere.example", "127.0.0.1:8080", "https://queue.example", false},
      {"null", "127.0.0.1:8080", "https://queue.example", false},
  };
  for (const Case& c : cases) {
    // The rows carry no name, so the three inputs are printed to identify a failing one.
    EXPECT_EQ(sameSiteOrigin(c.origin, c.host, c.appUrl), c.same)
        << c.origin << " / " << c.host << " / " << c.appUrl;
  }
}

}  // namespace
}  // namespace qs::http
