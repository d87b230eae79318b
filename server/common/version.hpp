// The version of this build and the source revision it was built from.
#pragma once

#include <string>
#include <string_view>

namespace qs {

// The project's version, e.g. "1.0.0".
std::string_view version();
// The short hash of the commit the build came from; "unknown" for a build outside a checkout.
std::string_view revision();

// "<program> <version> (revision <revision>)", what --version prints.
inline std::string versionLine(std::string_view program) {
  return std::string(program) + " " + std::string(version()) + " (revision " +
         std::string(revision()) + ")";
}

}  // namespace qs
