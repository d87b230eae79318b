// The client address that every per-address rule counts against. One household or phone gets a
// whole IPv6 /64 and can pick any address in it, so an IPv6 client stands for its /64; an IPv4
// client written the IPv6 way (::ffff:a.b.c.d) is that IPv4 address. Creations per hour,
// entries and actions in a queue, pending removals and open connections all use this one key.
#pragma once

#include <string>
#include <string_view>

namespace qs {

// "a.b.c.d" for IPv4 (also when written as ::ffff:a.b.c.d), "p:q:r:s::/64" for IPv6 (any
// spelling, brackets and a zone index dropped); anything that is no address is its own key.
std::string addressKey(std::string_view address);

}  // namespace qs
