/*
 * Decodes, checks, repairs and trims UTF-8 text, and beside that folds ASCII case and names HTTP
 * statuses. The UTF-8 walks all rest on decodeRune: they advance by the length it returns, which
 * is at least 1 even for a malformed byte, so they end on any input. Repairs copy well-formed
 * bytes unchanged and encode only the replacement. Nothing is kept between calls, and the trimming
 * functions return views into the caller's bytes, which must outlive them.
 */
#include "common/text.hpp"

namespace qs {

// pos must be below s.size(), since the first byte is read unchecked. A malformed sequence yields
// length 1, not the length its lead byte announces, so decoding resumes at the very next byte. E2
// 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC, length 3.
Rune decodeRune(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::size_t n = s.size() - pos;
  const unsigned char c0 = b(pos);
  if (c0 < 0x80) return {c0, 1, true};
  const Rune bad{kReplacement, 1, false};
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n < 2 || !cont(pos + 1)) return bad;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(pos + 1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 3 || !cont(pos + 1) || !cont(pos + 2)) return bad;
    const unsigned char c1 = b(pos + 1);
    if (c0 == 0xE0 && c1 < 0xA0) return bad;   // overlong
    if (c0 == 0xED && c1 >= 0xA0) return bad;  // surrogate
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(pos + 2) & 0x3F)),
            3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 4 || !cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3)) return bad;
    const unsigned char c1 = b(pos + 1);
    if (c0 == 0xF0 && c1 < 0x90) return bad;   // overlong
    if (c0 == 0xF4 && c1 >= 0x90) return bad;  // above U+10FFFF
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) |
                                  ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F)),
            4, true};
  }
  // Left here are stray continuation bytes, C0, C1 and F5 to FF, none of which can start a
  // sequence.
  return bad;
}

// Picks the shortest form by range: U+FFFD falls in the third and becomes EF BF BD. The value is
// not checked for surrogates or an upper limit, so that is up to the caller.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII bytes skip the decoder; a multi-byte sequence is stepped over whole.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decodeRune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

namespace {

// The rune r read at s[i] as it stands when it is well-formed, else U+FFFD in its place.
void appendRepaired(std::string& out, std::string_view s, std::size_t i, const Rune& r) {
  if (r.valid) {
    out.append(s.substr(i, r.len));
  } else {
    appendUtf8(out, kReplacement);
  }
}

}  // namespace

// Each bad byte gets a replacement of its own, so the result can be longer than s: "a", FF, FE,
// "b" is 4 bytes and becomes 8.
std::string toValidUtf8(std::string_view s) {
  if (validUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    appendRepaired(out, s, i, r);
    i += r.len;
  }
  return out;
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Malformed bytes count as text, so trimming stops at them from either side.
std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Rune r = decodeRune(s, start);
    if (!r.valid || !isUnicodeSpace(r.cp)) break;
    start += r.len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last code point.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    // For a trailing E3 80 80 (U+3000), p has stepped back to E3 and the length 3 reaches end
    // exactly. For C3 A9 80 it stops at C3, whose length 2 falls short of end.
    Rune r = decodeRune(s, p);
    if (!r.valid || p + r.len != end) {
      // The last byte is not the end of a valid sequence: it is a lone bad byte.
      break;
    }
    if (!isUnicodeSpace(r.cp)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

namespace {

char lowerChar(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Bytes from 0x80 up stay as they are, so UTF-8 sequences survive.
void lowerAscii(std::string& s) {
  for (char& c : s) c = lowerChar(c);
}

// Only ASCII letters fold; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  }
  return true;
}

// Only space and tab go; unlike in trimSpace, line ends stay.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// maxRunes limits the code points read, not those written: a dropped NUL still counts, so "a",
// NUL, "b" with a limit of 2 gives "a".
std::string sanitize(std::string_view s, std::size_t maxRunes) {
  std::string out;
  out.reserve(s.size() < 4 * maxRunes ? s.size() : 4 * maxRunes);
  std::size_t runes = 0;
  for (std::size_t i = 0; i < s.size() && runes < maxRunes; ++runes) {
    Rune r = decodeRune(s, i);
    // A malformed byte decodes to the replacement, not to 0, so it is replaced rather than
    // dropped.
    if (r.cp != 0) appendRepaired(out, s, i, r);
    i += r.len;
  }
  return out;
}

}  // namespace qs
