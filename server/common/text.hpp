// UTF-8 text helpers shared by the name cleaning, the JSON text and the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qs {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;      // the code point, or U+FFFD for a byte that is not valid UTF-8
  std::size_t len;  // bytes consumed: 1 for an invalid byte
  bool valid;       // false when the byte at the position is not part of valid UTF-8
};

// Decodes the code point at s[pos]. Each byte that does not start a valid, shortest,
// non-surrogate sequence decodes as one U+FFFD of length 1.
Rune decodeRune(std::string_view s, std::size_t pos);

void appendUtf8(std::string& out, char32_t cp);

// True when s is valid UTF-8 throughout.
bool validUtf8(std::string_view s);

// Replaces every byte that is not part of valid UTF-8 by U+FFFD.
std::string toValidUtf8(std::string_view s);

// Unicode white space: the ASCII blanks, U+0085, U+00A0 and the separators (Z).
bool isUnicodeSpace(char32_t cp);

// Removes Unicode white space from both ends.
std::string_view trimSpace(std::string_view s);

// ASCII letters compared without regard to case; every other byte must be equal.
bool equalFold(std::string_view a, std::string_view b);

// Lower-cases the ASCII letters in place; other bytes stay.
void lowerAscii(std::string& s);

// Removes blanks and tabs (the optional white space of HTTP fields) from both ends.
std::string_view trimBlanks(std::string_view s);

// The reason phrase of an HTTP status this service sends ("Not Found"), empty for others.
std::string_view statusText(int status);

// Cleans a name: decode (bad bytes become U+FFFD), keep the first maxRunes code points,
// then drop every U+0000. Does not trim.
std::string sanitize(std::string_view s, std::size_t maxRunes);

}  // namespace qs
