/*
 * Pins down the JSON writer and the object reader with tables of inputs and expected results. The
 * escaping, number and Writer tests compare exact output text; the decoding tests bind variables
 * to keys and check what decodeObject stores, what it leaves alone and which texts it rejects. For
 * syntax Boost.JSON is the reference: fixed and randomly edited texts must be accepted by both or
 * by neither. Table rows start with their own __LINE__, which the failure messages print to lead
 * back to the row.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qs::json {
namespace {

// in holds the raw bytes, want the complete literal including its quotes.
struct StringCase {
  int line;
  std::string in;
  std::string want;
};

TEST(AppendString, Escaping) {
  const std::vector<StringCase> cases = {
      {__LINE__, "", R"("")"},
      {__LINE__, "plain text / slash", R"("plain text / slash")"},
      {__LINE__, "q\"b\\", R"("q\"b\\")"},
      {__LINE__, "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {__LINE__, std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {__LINE__, "\x7f", "\"\x7f\""},
      {__LINE__, "<script>&", R"("\u003cscript\u003e\u0026")"},
      {__LINE__, "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      // Valid multi-byte text, including U+FFFD itself and a 4-byte sequence, stays as it is.
      {__LINE__, "Очередь é \U0001F600 \uFFFD", "\"Очередь é \U0001F600 \uFFFD\""},
      // Every byte that is not valid UTF-8 becomes one \ufffd.
      {__LINE__,
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {__LINE__, "a\xc3", R"("a\ufffd")"},
      {__LINE__, "\xe2\x82", R"("\ufffd\ufffd")"},
      {__LINE__, "\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {__LINE__, "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {__LINE__, "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {__LINE__, "\x80<\xe2\x80\xa8", R"("\ufffd\u003c\u2028")"},
  };
  for (const auto& c : cases) {
    std::string out = "x";  // appends, keeps what was there
    appendString(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << "case at line " << c.line;
  }
}

struct NumberCase {
  int line;
  double in;
  std::string want;
};

TEST(AppendNumber, ShortestFormsAndExponentRange) {
  // Non-zero magnitudes from 1e-6 up to, but not including, 1e21 are expected in plain digits,
  // others with an exponent: 1e-6 gives 0.000001 but 1e-7 stays 1e-7, and 1e20 gives 21 digits but
  // 1e21 gives 1e+21. A positive exponent carries its plus sign. The rows sit on both sides of
  // each switch.
  const std::vector<NumberCase> cases = {
      {__LINE__, 60, "60"},
      {__LINE__, 90.5, "90.5"},
      {__LINE__, 0, "0"},
      {__LINE__, -0.0, "-0"},
      {__LINE__, -2.5, "-2.5"},
      {__LINE__, 0.1, "0.1"},
      {__LINE__, 1.0 / 3, "0.3333333333333333"},
      {__LINE__, 123456789.125, "123456789.125"},
      {__LINE__, 1e-6, "0.000001"},
      {__LINE__, -1e-6, "-0.000001"},
      {__LINE__, 1e-7, "1e-7"},
      {__LINE__, -1e-7, "-1e-7"},
      {__LINE__, 1.23e-18, "1.23e-18"},
      {__LINE__, 1e20, "100000000000000000000"},
      {__LINE__, 1e21, "1e+21"},
      {__LINE__, 1.5e300, "1.5e+300"},
      {__LINE__, 5e-324, "5e-324"},
      {__LINE__, std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendNumber(out, c.in);
    EXPECT_EQ(out, c.want) << "case at line " << c.line;
    // The shortest form must still identify the exact double. Since -0.0 == 0.0, the sign of zero
    // is checked only by the text comparison above.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.in) << "does not read back, line " << c.line;
  }
}

TEST(AppendNumber, NonFiniteIsNull) {
  // JSON has no spelling for NaN or the infinities, so null has to stand in for them.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    appendNumber(out, v);
    EXPECT_EQ(out, "null") << v;
  }
}

TEST(Writer, PlacesCommasAndColons) {
  // The caller never writes a separator, so Writer must work out each one from what came before.
  // The sequence puts values after an opening bracket, after a key, after a scalar and after a
  // closed container, empty ones included; only the last two need a comma.
  std::string out;
  Writer w(out);
  w.beginObject();
  w.key("a");
  w.beginArray();
  // The largest int64 has no exact double, so these two values show that integers keep all their
  // digits.
  w.integer(std::numeric_limits<int64_t>::min());
  w.integer(std::numeric_limits<int64_t>::max());
  w.beginObject();
  w.key("b");
  w.null();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.number(0.5);
  w.endArray();
  w.key("c");
  w.boolean(true);
  w.key("d");
  w.beginObject();
  w.endObject();
  w.key("e<");
  w.string("f");
  w.endObject();
  EXPECT_EQ(out, R"({"a":[-9223372036854775808,9223372036854775807,{"b":null},[],0.5],"c":true,)"
                 R"("d":{},"e\u003c":"f"})");
}

// The fields of a stored queue record plus a string field that folds with the Kelvin sign.
struct Rec {
  // The defaults are neither empty nor zero, so a field that decoding left alone can be told from
  // one it cleared.
  std::string id = "keep-id";
  std::string name = "keep-name";
  std::string token = "keep-token";
  int64_t createdAt = 7;
  int64_t lastActiveAt = 8;
};

// The fields point into r, so decodeObject writes straight into the caller's record, and r must
// outlive the call. The pointer's type decides what a member may hold: a string field refuses 5,
// an int64_t field refuses "5".
Result<void> decodeRec(std::string_view text, Rec& r) {
  const Field fields[] = {{"id", &r.id},
                          {"name", &r.name},
                          {"token", &r.token},
                          {"createdAt", &r.createdAt},
                          {"lastActiveAt", &r.lastActiveAt}};
  return decodeObject(text, fields);
}

struct ReadCase {
  int line;
  std::string in;
  bool ok;
  Rec want;  // checked only when ok
};

// Builds the expected record for rows that change only name or createdAt. The default of 7 repeats
// the one in Rec, so the two must change together; rows about createdAt alone pass "keep-name".
Rec rec(std::string name, int64_t createdAt = 7) {
  Rec r;
  r.name = std::move(name);
  r.createdAt = createdAt;
  return r;
}

TEST(DecodeObject, MatchesFieldsAndValues) {
  // The rows take both bounds and the values one step beyond them: 9223372036854775808 must fail,
  // not wrap or clamp.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<ReadCase> cases = {
      {__LINE__, R"({})", true, Rec{}},
      {__LINE__,
       R"( {"name":"a"} )"
       "\n",
       true, rec("a")},
      {__LINE__, R"({"id":"i","name":"n","createdAt":1,"lastActiveAt":2,"token":"t"})", true,
       Rec{"i", "n", "t", 1, 2}},
      // Letter case is ignored when no key matches exactly.
      {__LINE__, R"({"NAME":"a","CreatedAT":3})", true, rec("a", 3)},
      {__LINE__,
       "{\"to\xe2\x84\xaa"
       "en\":\"k\"}",
       true, Rec{"keep-id", "keep-name", "k", 7, 8}},
      {__LINE__, R"({"to\u212Aen":"k"})", true, Rec{"keep-id", "keep-name", "k", 7, 8}},
      {__LINE__, "{\"la\xc5\xbftActiveAt\":5}", true,
       Rec{"keep-id", "keep-name", "keep-token", 7, 5}},
      {__LINE__, "{\"n\xc3\xa1me\":\"no\"}", true, Rec{}},  // a non-folding letter is no match
      // A repeated member takes its last value, whichever spelling it uses.
      {__LINE__, R"({"name":"a","name":"b"})", true, rec("b")},
      {__LINE__, R"({"name":"a","Name":"b"})", true, rec("b")},
      {__LINE__, R"({"createdAt":1,"createdAt":2})", true, rec("keep-name", 2)},
      // null leaves the field as it was.
      {__LINE__, R"({"name":null,"createdAt":null})", true, Rec{}},
      {__LINE__, R"({"name":"a","name":null})", true, rec("a")},
      // Unknown members are skipped whatever they hold, nested names included.
      {__LINE__, R"({"x":{"name":"inner","a":[1,{"b":[]}]},"y":[true,false,null,-1.5e10],"z":"s"})",
       true, Rec{}},
      {__LINE__, R"({"x":{"name":"inner"},"name":"outer"})", true, rec("outer")},
      // int64 bounds.
      {__LINE__, R"({"createdAt":9223372036854775807})", true, rec("keep-name", kMax)},
      {__LINE__, R"({"createdAt":-9223372036854775808})", true, rec("keep-name", kMin)},
      {__LINE__, R"({"createdAt":-0})", true, rec("keep-name", 0)},
      // Strings: escapes, bad UTF-8 and surrogates.
      {__LINE__, R"({"name":"\"\\\/\b\f\n\r\t\u00e9\u0000"})", true,
       rec(std::string("\"\\/\b\f\n\r\t\u00e9\0", 11))},
      {__LINE__,
       "{\"name\":\"a\xff"
       "b\xe2\x82\"}",
       true, rec("a\uFFFDb\uFFFD\uFFFD")},
      {__LINE__, R"({"name":"\ud83d\ude00"})", true, rec("\U0001F600")},
      {__LINE__, R"({"name":"\ud800x"})", true, rec("\uFFFDx")},
      {__LINE__, R"({"name":"\udc00"})", true, rec("\uFFFD")},
      {__LINE__, R"({"name":"\ud800\u0041"})", true, rec("\uFFFDA")},
      {__LINE__, "{\"name\":\"Очередь\"}", true, rec("Очередь")},
      // Wrong types fail the whole decoding.
      {__LINE__, R"({"name":5})", false, {}},
      {__LINE__, R"({"name":true})", false, {}},
      {__LINE__, R"({"name":{}})", false, {}},
      {__LINE__, R"({"name":["a"]})", false, {}},
      {__LINE__, R"({"createdAt":"5"})", false, {}},
      {__LINE__, R"({"createdAt":1.5})", false, {}},
      {__LINE__, R"({"createdAt":1.0})", false, {}},
      {__LINE__, R"({"createdAt":1e2})", false, {}},
      {__LINE__, R"({"createdAt":false})", false, {}},
      {__LINE__, R"({"createdAt":9223372036854775808})", false, {}},
      {__LINE__, R"({"createdAt":-9223372036854775809})", false, {}},
      {__LINE__, R"({"createdAt":123456789012345678901234567890})", false, {}},
      // Not an object, empty, trailing garbage.
      {__LINE__, "", false, {}},
      {__LINE__, " \n ", false, {}},
      {__LINE__, "[]", false, {}},
      {__LINE__, R"("name")", false, {}},
      {__LINE__, "12", false, {}},
      {__LINE__, "null", false, {}},
      {__LINE__, R"({"name":"a"}x)", false, {}},
      {__LINE__, R"({"name":"a"}{})", false, {}},
      {__LINE__, R"({"name":"a"} 1)", false, {}},
  };
  for (const auto& c : cases) {
    // A new record for each row, so that a value from an earlier row can't hide a field that was
    // not written.
    Rec got;
    auto res = decodeRec(c.in, got);
    ASSERT_EQ(res.ok(), c.ok) << "case at line " << c.line
                              << (res.ok() ? std::string() : ": " + res.message());
    // A failed decoding only has to give some error text; what it may have stored before failing
    // is not checked.
    if (!c.ok) {
      EXPECT_FALSE(res.message().empty()) << "case at line " << c.line;
      continue;
    }
    EXPECT_EQ(got.id, c.want.id) << "case at line " << c.line;
    EXPECT_EQ(got.name, c.want.name) << "case at line " << c.line;
    EXPECT_EQ(got.token, c.want.token) << "case at line " << c.line;
    EXPECT_EQ(got.createdAt, c.want.createdAt) << "case at line " << c.line;
    EXPECT_EQ(got.lastActiveAt, c.want.lastActiveAt) << "case at line " << c.line;
  }
}

TEST(DecodeObject, ExactKeyBeatsFoldedOne) {
  // Two fields that differ only in case: an exact spelling goes to its own field, any other
  // spelling to the first field that folds to it.
  std::string lower, upper;
  // Order matters here: "Ab" matches neither key exactly and folds to both, so it goes to lower,
  // the first entry. If folding were tried before exact spelling, "AB" would end up in lower too.
  const Field fields[] = {{"ab", &lower}, {"AB", &upper}};
  struct Case {
    int line;
    std::string in;
    std::string lower, upper;
  };
  const std::vector<Case> cases = {
      {__LINE__, R"({"AB":"u"})", "", "u"},
      {__LINE__, R"({"ab":"l"})", "l", ""},
      {__LINE__, R"({"Ab":"f"})", "f", ""},
      {__LINE__, R"({"AB":"u","aB":"f"})", "f", "u"},
  };
  for (const auto& c : cases) {
    // fields points to the same two strings throughout, so they are emptied before each row;
    // otherwise an old value could pass for a new one.
    lower.clear();
    upper.clear();
    ASSERT_TRUE(decodeObject(c.in, fields).ok()) << "case at line " << c.line;
    EXPECT_EQ(lower, c.lower) << "case at line " << c.line;
    EXPECT_EQ(upper, c.upper) << "case at line " << c.line;
  }
}

TEST(DecodeObject, ErrorTextsNameTheProblem) {
  struct Case {
    int line;
    std::string in;
    std::string part;  // must occur in the error text
  };
  // A field is reported by its own name, not by the spelling in the text: CREATEDAT shows up as
  // "createdAt". Offsets count from 0. In {"name":"a"}x the closing brace is at 11 and the x at
  // 12; in {"name" "a"} the second string starts at 8, where a colon was due.
  const std::vector<Case> cases = {
      {__LINE__, R"({"name":5})", "\"name\""},
      {__LINE__, R"({"CREATEDAT":1.5})", "\"createdAt\""},
      {__LINE__, R"({"createdAt":99999999999999999999})", "range"},
      {__LINE__, "[1]", "not an object"},
      {__LINE__, "", "empty"},
      {__LINE__, R"({"name":"a"}x)", "offset 12"},
      {__LINE__, R"({"name" "a"})", "offset 8"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto res = decodeRec(c.in, r);
    ASSERT_FALSE(res.ok()) << "case at line " << c.line;
    EXPECT_NE(res.message().find(c.part), std::string::npos)
        << "case at line " << c.line << ": " << res.message();
  }
}

// Skipped members must still be well-formed JSON: the reader agrees with a full parser on every
// one of these texts (strings here are plain ASCII, where the two have no reason to differ).
TEST(DecodeObject, SyntaxAgreesWithFullParser) {
  // No row states its outcome, as the full parser supplies it. The well-formed rows are needed as
  // well, since a reader that refused everything would agree on all the broken ones. Rows with
  // "name" take the path that stores a value and rows with "x" the one that skips it; both have to
  // check the syntax.
  const std::vector<std::pair<int, std::string>> cases = {
      {__LINE__, R"({"x":1,"y":[1,2,{"a":{"b":[[]]}}],"z":{"q":"r"}})"},
      {__LINE__, R"({ "x" : [ 1 , 2 ] , "name" : "a" })"},
      {__LINE__, "{\t\"x\"\r\n:\n0}"},
      {__LINE__, R"({"x":-0.5e-3,"y":1E+2,"z":0})"},
      {__LINE__, R"({"name":"a",})"},
      {__LINE__, R"({,})"},
      {__LINE__, R"({name:"a"})"},
      {__LINE__, R"({'name':'a'})"},
      {__LINE__, R"({"name":"a" "x":1})"},
      {__LINE__, R"({"name":"a)"},
      {__LINE__, R"({"name":"a")"},
      {__LINE__, R"({"name")"},
      {__LINE__, R"({"name":})"},
      {__LINE__, R"({"x":01})"},
      {__LINE__, R"({"x":-})"},
      {__LINE__, R"({"x":1.})"},
      {__LINE__, R"({"x":.5})"},
      {__LINE__, R"({"x":+1})"},
      {__LINE__, R"({"x":1e})"},
      {__LINE__, R"({"x":1e+})"},
      {__LINE__, R"({"x":[1,]})"},
      {__LINE__, R"({"x":[1 2]})"},
      {__LINE__, R"({"x":{"a"}})"},
      {__LINE__, R"({"x":{"a":1,}})"},
      {__LINE__, R"({"x":{"a":1]})"},
      {__LINE__, R"({"x":[1}})"},
      {__LINE__, R"({"x":tru})"},
      {__LINE__, R"({"x":nul})"},
      {__LINE__, R"({"name":nulls})"},
      {__LINE__, R"({"x":"\x"})"},
      {__LINE__, R"({"x":"\u12"})"},
      {__LINE__, R"({"x":"\u12g4"})"},
      {__LINE__, "{\"x\":\"a\tb\"}"},
      {__LINE__, "{\"name\":\"a\nb\"}"},
      {__LINE__, R"({"x":"\u00e9\/"})"},
      {__LINE__, "{\"x\":1}\n\n"},
      {__LINE__, "\xef\xbb\xbf{}"},
  };
  for (const auto& [line, in] : cases) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(in, ec);
    Rec r;
    // The parser takes any JSON value at the top level, so a text that parses but is no object has
    // to count as refused.
    EXPECT_EQ(decodeRec(in, r).ok(), !ec && v.is_object()) << "case at line " << line;
  }
}

// Small random edits of well-formed objects: the reader, skipping every member, must accept
// exactly the texts a full parser accepts as an object. Deterministic (fixed seed).
TEST(DecodeObject, MutatedTextsAgreeWithFullParser) {
  // Between them the seeds hold each kind of JSON value, escapes, signs, an exponent and
  // spaced-out empty containers, so edits reach many parts of the grammar.
  const std::vector<std::string> seeds = {
      R"({"type":"join","name":"Ann","x":[1,-2.5e3,true,false,null,{"a":{}}]})",
      R"({"id":"a1b2c3d4","name":"q\"\\\n\u00e9","createdAt":0,"lastActiveAt":-12})",
      R"({ "a" : [ ] , "b" : { "c" : [ { } ] } })",
  };
  // Structural characters, digits and the letters of true, false and null keep many edited texts
  // close to valid JSON, where a disagreement is most likely. All are ASCII, so invalid UTF-8
  // plays no part.
  const std::string alphabet = "{}[]:,\"\\ 0123456789.eE+-truefalsn";
  boost::json::parse_options opt;
  // Moves the parser's own nesting limit out of the way, so that only syntax decides its verdict.
  opt.max_depth = 100000;
  // The standard fixes the output of mt19937 but not that of its distributions, so plain % keeps
  // the texts the same with each standard library.
  std::mt19937 rng(12345);
  int mismatches = 0;
  // Stops after five disagreements, so that a broken reader doesn't flood the log with thousands.
  for (int i = 0; i < 30000 && mismatches < 5; ++i) {
    std::string t = seeds[i % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An earlier edit may have erased the last character, and rng() % t.size() would then divide
    // by zero.
    for (int k = 0; k < edits && !t.empty(); ++k) {
      const std::size_t pos = rng() % t.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          t[pos] = c;
          break;
        case 1:
          t.insert(t.begin() + static_cast<std::ptrdiff_t>(pos), c);
          break;
        default:
          t.erase(pos, 1);
          break;
      }
    }
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(t, ec, {}, opt);
    const bool want = !ec && v.is_object();
    if (decodeObject(t, {}).ok() != want) {
      ++mismatches;
      ADD_FAILURE() << "disagreement on " << t << " (full parser: " << (want ? "ok" : ec.message())
                    << ")";
    }
  }
}

TEST(DecodeObject, DeepNestingInSkippedMember) {
  // A reader that recursed once per level could run out of stack at this depth. It must get
  // through the brackets and still find the member behind them.
  const std::size_t depth = 100000;
  std::string text =
      "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"name\":\"deep\"}";
  Rec r;
  ASSERT_TRUE(decodeRec(text, r).ok());
  EXPECT_EQ(r.name, "deep");

  // One closing bracket short, so the final brace meets an array that is still open. Skipping must
  // therefore keep track of what is open and can't just run past the brackets.
  std::string unbalanced = "{\"x\":" + std::string(depth, '[') + std::string(depth - 1, ']') + "}";
  EXPECT_FALSE(decodeRec(unbalanced, r).ok());
}

TEST(EqualFold, AsciiAndTheTwoFoldingLetters) {
  struct Case {
    int line;
    std::string a, b;
    bool want;
  };
  // Folding can change the length in bytes: "token" has 5 bytes, its Kelvin spelling 7, so unequal
  // sizes alone don't settle the answer. [ is 0x5B and { is 0x7B, which differ only in the bit
  // that separates upper from lower case; a comparison that ignored that bit everywhere would
  // wrongly call them equal.
  const std::vector<Case> cases = {
      {__LINE__, "entryId", "ENTRYID", true},
      {__LINE__, "entryId", "entryI", false},
      {__LINE__, "token",
       "to\xe2\x84\xaa"
       "en",
       true},                                       // KELVIN SIGN
      {__LINE__, "status", "\xc5\xbftatus", true},  // LONG S
      {__LINE__, "a[", "A{", false},                // only letters fold
      {__LINE__, "a\xff", "A\xfe", true},           // both bad bytes read as U+FFFD
      {__LINE__, "", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << "case at line " << c.line;
  }
}

}  // namespace
}  // namespace qs::json
