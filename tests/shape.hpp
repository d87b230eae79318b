// Small explicit matchers for the fixed shapes tests check: ids, tokens, log time stamps.
#pragma once

#include <cstddef>
#include <string_view>

namespace qs::testutil {

// True when text has exactly the shape: in shape '#' stands for one decimal digit, 'x' for one
// lowercase hex digit, and every other character for itself. "/q/xxxxxxxx" is a queue path,
// "####/##/## ##:##:##" a log time stamp.
inline bool matchesShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    switch (shape[i]) {
      case '#':
        if (!digit) return false;
        break;
      case 'x':
        if (!digit && !(c >= 'a' && c <= 'f')) return false;
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

// The shape of the time stamp that starts every log line, with the space after it.
inline constexpr std::string_view kLogStamp = "####/##/## ##:##:## ";

}  // namespace qs::testutil
