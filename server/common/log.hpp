// The log: standard error, one line per event, prefixed with the local date and time.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"

namespace qs {

// The longest text of one line; a longer text is cut there (whole code points) and ends "…".
inline constexpr std::size_t kLogLineLimit = 4096;

// How much of a value from outside (a header, a name) a line quotes.
inline constexpr std::size_t kQuoteLimit = 200;

// Writes "YYYY/MM/DD HH:MM:SS " + text + "\n" to standard error in one write.
void logLine(std::string_view text);

// The value as a double-quoted string with escapes, as the log's %q writes it. At most
// maxBytes of the value are quoted (whole code points); a cut value ends with "…" after the
// closing quote.
std::string quote(std::string_view s, std::size_t maxBytes = std::string_view::npos);

// Outside text written into a line unquoted: escaped as quote() does, at most maxBytes of it,
// a cut text ending with "…".
std::string outsideText(std::string_view s, std::size_t maxBytes = kQuoteLimit);

// At most maxBytes of s, cut before a code point that would not fit.
std::string_view cutUtf8(std::string_view s, std::size_t maxBytes);

// Lets one line of each kind through per period; the next one that passes after others were
// held back says how many.
class LogLimiter {
 public:
  explicit LogLimiter(std::chrono::milliseconds period = std::chrono::minutes(1),
                      ClockFn clock = systemNow);

  // The line to write now, or nothing when a line of this kind was written within the period.
  std::optional<std::string> admit(std::string_view kind, std::string_view text);

 private:
  struct Kind {
    bool written = false;
    TimePoint last{};
    std::size_t held = 0;
  };
  std::chrono::milliseconds period_;
  ClockFn clock_;
  std::mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

// logLine through the process's limiter (one line of a kind per minute). kind is a fixed name
// chosen by the caller, never outside text.
void logRateLimited(std::string_view kind, std::string_view text);

}  // namespace qs
