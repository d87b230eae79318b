/*
 * Writes JSON text piece by piece, and reads one JSON object into fields that the caller lists. On
 * the writing side, each value or key first goes through separate(), which decides from two flags
 * whether a comma is due, and then appends to the shared output string. On the reading side,
 * decodeObject runs a one-use Parser whose cursor moves forward over the text, while false travels
 * up from the step that failed with its message kept in err_. Fields are filled as their members
 * are read, so an error later in the text leaves the earlier ones already changed.
 */
#include "json/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "common/text.hpp"

namespace qs::json {

namespace {

// How each ASCII byte is written inside a string: 0 as is, 1 as a short escape, 2 as \u00xx.
constexpr std::array<unsigned char, 128> kEscapeKind = [] {
  std::array<unsigned char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  for (char c : {'"', '\\', '\n', '\r', '\t', '\b', '\f'}) t[static_cast<unsigned char>(c)] = 1;
  // Legal as they are in JSON, but escaped so that no string content can form an HTML tag when the
  // output is placed in a page.
  for (char c : {'<', '>', '&'}) t[static_cast<unsigned char>(c)] = 2;
  return t;
}();

char shortEscape(char c) {
  switch (c) {
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    default:
      return c;  // '"' and '\\'
  }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Copies clean bytes in runs: the range from run to i is pending and must be appended before any
// escape, or the order would break. For a"b the quote at i = 1 flushes a, writes the escape and
// sets run to 2; the append after the loop adds b.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const unsigned char kind = kEscapeKind[c];
      if (kind == 0) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (kind == 1) {
        out.push_back('\\');
        out.push_back(shortEscape(static_cast<char>(c)));
      } else {
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    // U+2028 and U+2029 are valid in JSON, but older JavaScript takes them for line ends inside a
    // string literal, so they leave the clean run and are escaped.
    if (r.valid && r.cp != 0x2028 && r.cp != 0x2029) {
      i += r.len;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (!r.valid) {
      out.append("\\ufffd");
    } else {
      out.append(r.cp == 0x2028 ? "\\u2028" : "\\u2029");
    }
    // The length must be at least 1 for an invalid rune too, or the loop would not advance.
    i += r.len;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void appendNumber(std::string& out, double v) {
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // The range check below keeps the fixed form short enough for this buffer: under 1e21 there are
  // at most 21 digits before the point, while 1e300 written out would need 301.
  char buf[64];
  const double a = std::fabs(v);
  // to_chars without a precision gives the shortest text that reads back as v.
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           plain ? std::chars_format::fixed : std::chars_format::scientific);
  char* end = res.ptr;
  if (!plain) {
    // Two-digit exponents are written without their leading zero: 1e-07 becomes 1e-7.
    if (end - buf >= 4 && end[-2] == '0' && (end[-3] == '-' || end[-3] == '+') && end[-4] == 'e') {
      // Moves the last digit over the zero. Three-digit exponents do not get here: in 1e-100 the
      // third character from the end is a digit, not a sign.
      end[-2] = end[-1];
      --end;
    }
  }
  out.append(buf, end);
}

void appendInteger(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void Writer::separate() {
  // afterKey_ is tested first because needComma_ can still be set from the member before. In
  // {"a":1,"b":2} the 1 sets needComma_, the key "b" writes the comma, and the 2 must not write
  // another.
  if (afterKey_) {
    afterKey_ = false;
  } else if (needComma_) {
    out_.push_back(',');
  }
}

void Writer::beginObject() {
  // A container is itself a value of its parent, so it may owe a comma before its bracket;
  // clearing the flag afterwards spares its first member one.
  separate();
  out_.push_back('{');
  needComma_ = false;
}

void Writer::endObject() {
  out_.push_back('}');
  // Set even after an empty object, since the object now counts as a finished value of its parent.
  // That is why one flag serves every depth without a stack. Pairing begin with end, and giving
  // each key one value, is up to the caller; neither is checked here.
  needComma_ = true;
}

void Writer::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void Writer::endArray() {
  out_.push_back(']');
  needComma_ = true;
}

void Writer::key(std::string_view k) {
  separate();
  appendString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  separate();
  appendString(out_, s);
  needComma_ = true;
}

void Writer::integer(int64_t v) {
  separate();
  appendInteger(out_, v);
  needComma_ = true;
}

void Writer::number(double v) {
  separate();
  appendNumber(out_, v);
  needComma_ = true;
}

void Writer::null() {
  separate();
  out_.append("null");
  needComma_ = true;
}

void Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  needComma_ = true;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// Folds ASCII capitals and the two other characters that fold to an ASCII letter. Other letters
// compare exactly, so É and é stay different.
char32_t foldRune(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x212A) return 'k';  // KELVIN SIGN
  if (cp == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return cp;
}

std::string describeByte(std::string_view text, std::size_t pos) {
  // Callers may pass a position at the end of the text without checking first.
  if (pos >= text.size()) return "end of input";
  const auto c = static_cast<unsigned char>(text[pos]);
  std::string d = "character ";
  if (c >= 0x20 && c < 0x7F) {
    d.push_back('\'');
    d.push_back(static_cast<char>(c));
    d.push_back('\'');
  } else {
    d.append("0x");
    d.push_back(kHex[c >> 4]);
    d.push_back(kHex[c & 0xF]);
  }
  return d;
}

// A single-pass reader over the text. Known members are decoded into their fields; everything
// else is checked for well-formedness and skipped without building anything.
class Parser {
 public:
  // Keeps only views, so the text and the field list must outlive the parser.
  Parser(std::string_view text, std::span<const Field> fields) : t_(text), fields_(fields) {}

  Result<void> run() {
    skipSpace();
    if (p_ >= t_.size()) return fail("invalid JSON: empty input");
    if (t_[p_] != '{') {
      // Reads the value through first, so that [1, is reported as broken syntax and [1] as not an
      // object.
      if (!skipValue()) return error();
      return fail("JSON value is not an object");
    }
    if (!parseTopObject()) return error();
    skipSpace();
    if (p_ != t_.size()) {
      return fail("invalid JSON: unexpected " + describeByte(t_, p_) +
                  " after the object at offset " + std::to_string(p_));
    }
    return {};
  }

 private:
  Result<void> error() { return fail(std::move(err_)); }

  bool syntax(std::string_view what) {
    err_ = "invalid JSON: " + std::string(what) + " at offset " + std::to_string(p_);
    return false;
  }
  // Names the byte at p_, so callers must leave the cursor on the offending byte.
  bool unexpected() {
    err_ = "invalid JSON: unexpected " + describeByte(t_, p_) + " at offset " + std::to_string(p_);
    return false;
  }

  void skipSpace() {
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++p_;
    }
  }

  bool expect(char c) {
    skipSpace();
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return unexpected();
  }

  const Field* match(std::string_view key) const {
    // An exact match anywhere in the list beats a folded one: with fields "ID" and "id", the key
    // "id" picks the second although the first folds equal.
    for (const Field& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const Field& f : fields_) {
      if (equalFold(f.key, key)) return &f;
    }
    return nullptr;
  }

  // The top level: each member either fills its field or is skipped.
  bool parseTopObject() {
    ++p_;  // '{'
    skipSpace();
    if (p_ < t_.size() && t_[p_] == '}') {
      ++p_;
      return true;
    }
    std::string key;
    for (;;) {
      skipSpace();
      // Also reached after a comma, which is what rejects {"a":1,}.
      if (p_ >= t_.size() || t_[p_] != '"') return unexpected();
      // parseString appends, so the previous key must go first.
      key.clear();
      if (!parseString(&key)) return false;
      if (!expect(':')) return false;
      skipSpace();
      const Field* f = match(key);
      if (f == nullptr) {
        if (!skipValue()) return false;
      } else if (!parseField(*f)) {
        return false;
      }
      skipSpace();
      if (p_ >= t_.size()) return unexpected();
      if (t_[p_] == ',') {
        ++p_;
        continue;
      }
      if (t_[p_] == '}') {
        ++p_;
        return true;
      }
      return unexpected();
    }
  }

  // Judges by the first character alone, which is enough because skipValue has already accepted
  // the value. null does not reach it: parseField returns on that earlier.
  static const char* kindAt(char c) {
    switch (c) {
      case '"':
        return "a string";
      case '{':
        return "an object";
      case '[':
        return "an array";
      case 't':
      case 'f':
        return "a boolean";
      default:
        return "a number";
    }
  }

  bool wrongType(const Field& f, const char* want, std::size_t at) {
    err_ = "field \"" + std::string(f.key) + "\": expected " + want + ", got " + kindAt(t_[at]);
    return false;
  }

  bool parseField(const Field& f) {
    if (p_ >= t_.size()) return unexpected();
    const std::size_t at = p_;
    // compare cuts its range at the end of the text, so a short remainder simply differs. For
    // nullx the cursor stops on the x, which parseTopObject then rejects.
    if (t_.compare(p_, 4, "null") == 0) {
      p_ += 4;
      return true;  // null leaves the field as it was
    }
    if (auto* s = std::get_if<std::string*>(&f.target)) {
      if (t_[p_] != '"') {
        // Report a syntax error as such rather than as a type mismatch.
        if (!skipValue()) return false;
        return wrongType(f, "a string", at);
      }
      (*s)->clear();
      return parseString(*s);
    }
    if (auto* b = std::get_if<bool*>(&f.target)) {
      for (const bool v : {true, false}) {
        const std::string_view word = v ? "true" : "false";
        if (t_.compare(p_, word.size(), word) == 0) {
          p_ += word.size();
          **b = v;
          return true;
        }
      }
      if (!skipValue()) return false;
      return wrongType(f, "a boolean", at);
    }
    // The last kind of target; std::get throws if the field holds another one, so a new kind needs
    // its own branch above.
    int64_t* n = std::get<int64_t*>(f.target);
    if (t_[p_] != '-' && (t_[p_] < '0' || t_[p_] > '9')) {
      if (!skipValue()) return false;
      return wrongType(f, "an integer", at);
    }
    bool integral = true;
    if (!scanNumber(&integral)) return false;
    const std::string_view digits = t_.substr(at, p_ - at);
    // Goes by spelling, not value: 1.0 and 1e3 are refused although both are whole.
    if (!integral) {
      err_ = "field \"" + std::string(f.key) + "\": number " + std::string(digits) +
             " is not an integer";
      return false;
    }
    // Parsed into a local, so a number out of range, such as 9223372036854775808, leaves the field
    // unchanged.
    int64_t v = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
      err_ = "field \"" + std::string(f.key) + "\": number " + std::string(digits) +
             " is out of range for a 64-bit integer";
      return false;
    }
    *n = v;
    return true;
  }

  // Number grammar; *integral is cleared when a fraction or an exponent is present.
  bool scanNumber(bool* integral) {
    if (p_ < t_.size() && t_[p_] == '-') ++p_;
    if (p_ >= t_.size()) return unexpected();
    if (t_[p_] == '0') {
      // A leading zero ends the integer part. In 012 only the 0 is read, and the caller then finds
      // a 1 where a comma or bracket belongs.
      ++p_;
    } else if (t_[p_] >= '1' && t_[p_] <= '9') {
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    } else {
      return unexpected();
    }
    if (p_ < t_.size() && t_[p_] == '.') {
      *integral = false;
      ++p_;
      if (p_ >= t_.size() || t_[p_] < '0' || t_[p_] > '9') return unexpected();
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      *integral = false;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ >= t_.size() || t_[p_] < '0' || t_[p_] > '9') return unexpected();
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (t_.compare(p_, word.size(), word) != 0) return unexpected();
    p_ += word.size();
    return true;
  }

  // Skips one value of any kind. Nesting is tracked on an explicit stack, so deep input cannot
  // exhaust the call stack.
  bool skipValue() {
    // Grows by one byte per open level. For [{"a":1}] it holds '[', then '[' and '{'; after the 1
    // the closing loop pops both and returns once it is empty.
    std::vector<char> open;  // '{' or '[' per enclosing container
    for (;;) {
      skipSpace();
      if (p_ >= t_.size()) return unexpected();
      const char c = t_[p_];
      bool closed = false;  // a complete value was just read
      if (c == '{' || c == '[') {
        ++p_;
        skipSpace();
        // Empty containers are settled here, before the push, because after it a value (or a key)
        // must follow.
        if (p_ < t_.size() && t_[p_] == (c == '{' ? '}' : ']')) {
          ++p_;
          closed = true;
        } else {
          open.push_back(c);
          if (c == '{' && !skipKey()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!parseString(nullptr)) return false;
        closed = true;
      } else if (c == 't') {
        if (!literal("true")) return false;
        closed = true;
      } else if (c == 'f') {
        if (!literal("false")) return false;
        closed = true;
      } else if (c == 'n') {
        if (!literal("null")) return false;
        closed = true;
      } else {
        // Any other character lands here too; scanNumber rejects it. This is also how [1,] fails,
        // on its closing bracket.
        bool integral = true;
        if (!scanNumber(&integral)) return false;
        closed = true;
      }
      // After a value: close containers or move to the next element.
      while (closed) {
        if (open.empty()) return true;
        skipSpace();
        if (p_ >= t_.size()) return unexpected();
        const char d = t_[p_];
        if (d == ',') {
          ++p_;
          if (open.back() == '{' && !skipKey()) return false;
          // Leaves the closing loop, so that a value has to follow the comma.
          closed = false;
        } else if ((d == '}' && open.back() == '{') || (d == ']' && open.back() == '[')) {
          ++p_;
          // closed stays true: the container just ended is a finished value of the one around it.
          open.pop_back();
        } else {
          return unexpected();
        }
      }
    }
  }

  bool skipKey() {
    skipSpace();
    if (p_ >= t_.size() || t_[p_] != '"') return unexpected();
    if (!parseString(nullptr)) return false;
    return expect(':');
  }

  // Returns -1 when fewer than four characters are left or one is not a hex digit; no real value
  // is negative.
  int hex4(std::size_t at) const {
    if (at + 4 > t_.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = t_[i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  }

  // Reads the string at p_ (on its opening quote) into *out, or only checks it when out is null.
  bool parseString(std::string* out) {
    ++p_;  // opening quote
    std::size_t run = p_;
    // Appends the bytes from run up to the cursor. It has to run before the cursor passes an
    // escape or a broken byte, and run must be set again after that.
    auto flush = [&] {
      if (out) out->append(t_.data() + run, p_ - run);
    };
    while (p_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c < 0x20) return syntax("control character in string");
      if (c == '\\') {
        flush();
        if (!parseEscape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      const Rune r = decodeRune(t_, p_);
      if (r.valid) {
        p_ += r.len;
        continue;
      }
      flush();
      if (out) appendUtf8(*out, kReplacement);
      // Steps over a single byte, so whatever follows the broken one is decoded afresh.
      ++p_;
      run = p_;
    }
    return syntax("unterminated string");
  }

  bool parseEscape(std::string* out) {
    ++p_;  // backslash
    if (p_ >= t_.size()) return syntax("unterminated string");
    const char e = t_[p_++];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        // Back onto the bad letter, so that the reported offset points at it.
        --p_;
        return syntax("invalid escape in string");
    }
    if (plain != 0) {
      if (out) out->push_back(plain);
      return true;
    }
    const int u = hex4(p_);
    if (u < 0) return syntax("invalid \\u escape in string");
    p_ += 4;
    char32_t cp = static_cast<char32_t>(u);
    if (u >= 0xD800 && u < 0xDC00) {
      // A high surrogate makes a pair only with an escaped low one right after it; alone it is
      // no character, so it reads as U+FFFD like any other broken text.
      const int lo =
          (p_ + 1 < t_.size() && t_[p_] == '\\' && t_[p_ + 1] == 'u') ? hex4(p_ + 2) : -1;
      if (lo >= 0xDC00 && lo < 0xE000) {
        cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
             (static_cast<char32_t>(lo) - 0xDC00);
        p_ += 6;
      } else {
        cp = kReplacement;
      }
    } else if (u >= 0xDC00 && u < 0xE000) {
      cp = kReplacement;
    }
    if (out) appendUtf8(*out, cp);
    return true;
  }

  std::string_view t_;
  std::span<const Field> fields_;
  // Must not pass t_.size(): compare throws for a start beyond the end.
  std::size_t p_ = 0;
  std::string err_;
};

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  // Two separate positions, because equal characters may differ in length: KELVIN SIGN takes three
  // bytes in UTF-8 and the k it matches one.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (foldRune(ca) != foldRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    const Rune ra = decodeRune(a, i);
    const Rune rb = decodeRune(b, j);
    if (foldRune(ra.cp) != foldRune(rb.cp)) return false;
    i += ra.len;
    j += rb.len;
  }
  // Both must be used up, otherwise "id" would equal "ids".
  return i == a.size() && j == b.size();
}

// Members absent from the text, or given as null, leave their fields untouched, so the caller can
// set defaults beforehand. Unknown members are skipped, but a syntax error inside one still fails
// the call.
Result<void> decodeObject(std::string_view text, std::span<const Field> fields) {
  return Parser(text, fields).run();
}

}  // namespace qs::json
