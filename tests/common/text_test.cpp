/*
 * Checks the text helpers on exact bytes: cleaning and trimming text, UTF-8 validity and repair,
 * ASCII-only case folding, and status phrases. Most tests walk a table of inputs and expected
 * results, and hex escapes spell out malformed or non-ASCII bytes.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(Sanitize, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string want;
  };
  const std::string sixty(60, 'a');
  const std::string fifty(50, 'a');
  // The cut comes before NULs are dropped: with a limit of 3, two NULs and "abc" are cut to two
  // NULs and "a", leaving "a". The surrogate's three bytes would each become a replacement, but
  // its limit of 1 keeps the first.
  const Case cases[] = {
      {"plain", "Anna", 50, "Anna"},
      {"cut to limit", sixty, 50, fifty},
      {"cyrillic counts code points", "ЖЖЖЖ", 2, "ЖЖ"},
      {"nul dropped after cut", std::string("a\0b\0c", 5), 50, "abc"},
      {"nul counts towards limit", std::string("\0\0abc", 5), 3, "a"},
      {"blanks kept", "  x  ", 50, "  x  "},
      {"bad byte becomes replacement", "a\xffz", 50, "a\xEF\xBF\xBDz"},
      {"each bad byte one replacement", "\xe2\x82", 50, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate rejected", "\xed\xa0\x80", 1, "\xEF\xBF\xBD"},
      {"overlong rejected", "\xc0\xaf", 50, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"empty", "", 50, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize(c.in, c.max), c.want) << c.name;
  }
}

TEST(TrimSpace, Cases) {
  struct Case {
    std::string in, want;
  };
  // A NUL is not white space, so it also shields the blank behind it. An invalid byte is kept, yet
  // the blank after it is still trimmed.
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x\r\n", "x"},
      {"\u00a0\u3000x\u2028\u2029\u0085", "x"},
      {"\u2000\u200a", ""},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"x\xff ", "x\xff"},
      {std::string("\0 a", 3), std::string("\0 a", 3)},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(trimSpace(c.in)), c.want) << c.in;
  }
}

TEST(Utf8, ValidityAndRepair) {
  EXPECT_TRUE(validUtf8("Очередь \U0001F600"));
  // These bytes would encode U+110000, one past the last code point, U+10FFFF.
  EXPECT_FALSE(validUtf8("\xf4\x90\x80\x80"));
  EXPECT_EQ(toValidUtf8("a\x80"), "a\xEF\xBF\xBD");
}

TEST(FieldText, CaseAndBlanks) {
  struct Fold {
    std::string_view a, b;
    bool equal;
  };
  // The last three pairs differ just in bit 0x20, as an ASCII letter's two cases do, so folding by
  // that bit without a range check would wrongly match them.
  const Fold folds[] = {
      {"chunked", "CHUNKED", true},
      {"Upgrade", "upgrade", true},
      {"", "", true},
      {"chunked", "chunke", false},
      {"a", "b", false},
      // Only ASCII letters fold: '@' and '`' sit next to the letters' ranges.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Fold& f : folds) EXPECT_EQ(equalFold(f.a, f.b), f.equal) << f.a << " / " << f.b;

  struct Trim {
    std::string_view in, want;
  };
  // The no-break space literals are split because a hex escape takes in every hex digit after it,
  // and the letter a is one.
  const Trim trims[] = {
      {" \tchunked\t ", "chunked"},
      {"a b", "a b"},
      {"\t", ""},
      {"", ""},
      // Field blanks only: other white space belongs to the value.
      {"\r\na\n", "\r\na\n"},
      {"\xC2\xA0"
       "a\xC2\xA0",
       "\xC2\xA0"
       "a\xC2\xA0"},
  };
  for (const Trim& t : trims) EXPECT_EQ(trimBlanks(t.in), t.want) << t.in;

  std::string mixed = "Multipart/Form-DATA; \xC3\x89";
  lowerAscii(mixed);
  EXPECT_EQ(mixed, "multipart/form-data; \xC3\x89");
}

TEST(StatusText, EveryStatusTheServiceSends) {
  for (int status :
       {100, 101, 200, 301, 303, 400, 403, 404, 405, 413, 429, 431, 500, 501, 503, 505}) {
    EXPECT_FALSE(statusText(status).empty()) << status;
  }
  EXPECT_EQ(statusText(429), "Too Many Requests");
  EXPECT_EQ(statusText(503), "Service Unavailable");
  // An unknown status gives an empty phrase, which is what makes the loop's check for non-empty
  // text meaningful.
  EXPECT_EQ(statusText(299), "");
}

}  // namespace
}  // namespace qs
