// Random identifiers from the kernel's CSPRNG.
#pragma once

#include <cstddef>
#include <string>

namespace qs {

// 2n lowercase hexadecimal digits made from n random bytes, high half first.
std::string randHex(std::size_t n);

}  // namespace qs
