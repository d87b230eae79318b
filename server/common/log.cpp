/*
 * Writes timestamped lines to standard error, holds back repeated ones and makes outside text
 * printable. quote and outsideText cut their input with cutUtf8 and then escape it. logRateLimited
 * asks one process-wide LogLimiter whether a line may go out and hands what it admits to logLine.
 * logLine limits the length but escapes nothing, so escaping has to happen before it.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/text.hpp"

namespace qs {

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  int n =
      std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const bool cut = text.size() > kLogLineLimit;
  if (cut) text = cutUtf8(text, kLogLineLimit);
  std::string line;
  // Room for the three-byte ellipsis and the newline.
  line.reserve(static_cast<std::size_t>(n) + text.size() + 5);
  line.append(prefix, static_cast<std::size_t>(n));
  line.append(text);
  if (cut) line.append("…");
  line.push_back('\n');
  // One write per line keeps lines from different threads whole.
  const char* p = line.data();
  std::size_t left = line.size();
  // write may take only part of the line, so the loop goes on from there; an error drops the rest.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

namespace {

// Code points shown as they are; the rest are escaped. ASCII controls, C1 controls,
// the non-ASCII spaces, format characters and private-use code points are not printable.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp <= 0xA0 || cp == 0xAD) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF ||
      (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000 ||
      cp == 0xFFFE || cp == 0xFFFF)
    return false;
  return true;
}

}  // namespace

// Cuts only between code points: "a€" with a limit of 3 gives "a", because the euro sign would end
// at byte 4.
std::string_view cutUtf8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t len = decodeRune(s, end).len;
    if (end + len > maxBytes) break;
    end += len;
  }
  return s.substr(0, end);
}

LogLimiter::LogLimiter(std::chrono::milliseconds period, ClockFn clock)
    : period_(period), clock_(std::move(clock)) {}

// Returns the line to write, or nothing while its kind is held back; the caller does the writing.
// With a period of 60 s, lines at 0, 10 and 20 s give one line and two held, and the next at 61 s
// ends in "(2 similar lines suppressed)". The text of held lines is not kept.
std::optional<std::string> LogLimiter::admit(std::string_view kind, std::string_view text) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Kind{}).first;
  Kind& k = it->second;
  if (k.written && now - k.last < period_) {
    ++k.held;
    return std::nullopt;
  }
  std::string line(text);
  if (k.held > 0) line += " (" + std::to_string(k.held) + " similar lines suppressed)";
  k.written = true;
  // Moves only when a line is admitted, so a steady flood still yields one line per period.
  k.last = now;
  k.held = 0;
  return line;
}

void logRateLimited(std::string_view kind, std::string_view text) {
  static LogLimiter limiter;
  if (auto line = limiter.admit(kind, text)) logLine(*line);
}

namespace {

void escapeTo(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (!r.valid) {
      const auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      // Steps over one byte only, so a valid character right after a bad byte is still decoded.
      i += 1;
      continue;
    }
    const char32_t cp = r.cp;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, r.len));
        } else if (cp < 0x80) {
          out += "\\x";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 15]);
        } else {
          char buf[16];
          if (cp < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          }
          out += buf;
        }
    }
    i += r.len;
  }
}

}  // namespace

// The limit applies before escaping, so the result can be longer than maxBytes. The ellipsis
// stands outside the closing quote, which tells a cut from an ellipsis in the text itself.
std::string quote(std::string_view whole, std::size_t maxBytes) {
  const std::string_view s = cutUtf8(whole, maxBytes);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  escapeTo(out, s);
  out.push_back('"');
  if (s.size() < whole.size()) out.append("…");
  return out;
}

std::string outsideText(std::string_view whole, std::size_t maxBytes) {
  const std::string_view s = cutUtf8(whole, maxBytes);
  std::string out;
  out.reserve(s.size());
  escapeTo(out, s);
  if (s.size() < whole.size()) out.append("…");
  return out;
}

}  // namespace qs
