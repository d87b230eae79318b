// JSON text: a compact writer that appends to a caller's buffer, and a reader that decodes one
// object into named fields.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace qs::json {

// Appends s as a quoted JSON string. Besides the escapes JSON requires, < > & and U+2028/U+2029
// are escaped so the text can sit inside a page's script; each byte that is not valid UTF-8 is
// written as \ufffd.
void appendString(std::string& out, std::string_view s);

// Appends the shortest text that reads back as v: plain digits from 1e-6 up to 1e21 ("60",
// "90.5", "0.000001"), exponent form outside ("1e+21", "1e-7"). NaN and infinities, which JSON
// cannot hold, are written as null.
void appendNumber(std::string& out, double v);

void appendInteger(std::string& out, int64_t v);

// Compact writer; commas and colons are placed by the writer. Keys are written in the order the
// caller gives them: objects made from a key-value map must be written in ascending key order.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(int64_t v);
  void number(double v);
  void null();
  void boolean(bool b);

  std::string& out() { return out_; }

 private:
  void separate();

  std::string& out_;
  bool needComma_ = false;  // a value was written at this level, the next one needs a comma
  bool afterKey_ = false;   // a key was just written, its value follows without a comma
};

// A field that decodeObject fills: a member whose key matches `key` is stored in `target`.
struct Field {
  std::string_view key;
  std::variant<std::string*, int64_t*, bool*> target;
};

// Decodes text, which must be exactly one JSON object (white space around it allowed), into the
// fields. A member's key is matched exactly, or failing that without regard to letter case;
// members that match no field are skipped whatever their value; a repeated member takes its last
// value; null leaves the field as it was. A value of the wrong type (for an int64 field: anything
// but an integer within range) fails the whole decoding. Invalid UTF-8 in strings becomes U+FFFD,
// one per bad byte, and so does an escaped lone surrogate. Fields may be partly written when the
// decoding fails.
Result<void> decodeObject(std::string_view text, std::span<const Field> fields);

// True when a and b are equal when letter case is ignored (ASCII, plus the Kelvin sign and the
// long s, the two non-ASCII letters that fold to ASCII ones).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace qs::json
