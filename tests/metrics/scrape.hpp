// Reading figures back out of a Prometheus text exposition.
#pragma once

#include <optional>
#include <sstream>
#include <string>

namespace qs::testing {

// The value of one series ("name" or "name{labels}" exactly as exposed), or none.
inline std::optional<double> sample(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace qs::testing
