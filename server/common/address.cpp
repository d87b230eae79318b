#include "common/address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace qs {

std::string addressKey(std::string_view address) {
  std::string_view a = address;
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  // A zone index names the interface it arrived on, not another host.
  if (auto pct = a.find('%'); pct != std::string_view::npos) a = a.substr(0, pct);
  // Longer than any spelling of an address (an IPv6 address with a dotted tail is 45 bytes).
  if (a.empty() || a.size() > 45) return std::string(address);
  char text[64];
  std::memcpy(text, a.data(), a.size());
  text[a.size()] = '\0';

  char out[INET6_ADDRSTRLEN + 3];
  in_addr v4{};
  if (inet_pton(AF_INET, text, &v4) == 1) {
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : std::string(address);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text, &v6) != 1) return std::string(address);
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped.data(), kMapped.size()) == 0) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : std::string(address);
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  if (!inet_ntop(AF_INET6, &v6, out, sizeof out)) return std::string(address);
  return std::string(out) + "/64";
}

}  // namespace qs
