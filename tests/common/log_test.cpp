/*
 * Checks how text is made fit for the log: escaped, cut to a byte limit and held back by kind.
 * Tables compare exact strings, the limiter runs on a clock the test sets, and the last test
 * captures stderr to see what logLine wrote.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(Quote, Escapes) {
  struct Case {
    std::string in, want;
  };
  // A byte that is not valid UTF-8 becomes \x and two hex digits, while a valid but invisible
  // character such as U+00A0 is written by its code point.
  const Case cases[] = {
      {"", "\"\""},
      {"queues.db", "\"queues.db\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"база", "\"база\""},
      {"\u00a0", "\"\\u00a0\""},
      {"\u200b", "\"\\u200b\""},
      {"\U000F0000", "\"\\U000f0000\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << c.in;
  }
}

TEST(Quote, OutsideTextIsCutAtWholeCodePoints) {
  const std::string ascii(300, 'a');
  std::string cyr;
  for (int i = 0; i < 150; ++i) cyr += "ж";  // 300 bytes, two each
  struct Case {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string want;
  };
  // The limit counts input bytes, so three newlines under a limit of 3 give six characters. The
  // ellipsis stands outside the closing quote.
  const Case cases[] = {
      {"short enough", "abc", 200, "\"abc\""},
      {"exactly the limit", std::string(200, 'a'), 200, "\"" + std::string(200, 'a') + "\""},
      {"one byte over", std::string(201, 'a'), 200, "\"" + std::string(200, 'a') + "\"…"},
      {"long", ascii, 200, "\"" + std::string(200, 'a') + "\"…"},
      // 199 bytes would split the 100th letter: 99 letters are kept.
      {"inside a two-byte letter", cyr, 199, "\"" + cyr.substr(0, 198) + "\"…"},
      {"escapes are counted on the input", std::string(300, '\n'), 3, "\"\\n\\n\\n\"…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.in, c.limit), c.want) << c.name;
  }
  EXPECT_EQ(outsideText(ascii), std::string(200, 'a') + "…");
  EXPECT_EQ(outsideText("a\x1b[2Jb"), "a\\x1b[2Jb");
}

TEST(LogLimiter, OneLineOfAKindPerPeriodAndACountOfTheRest) {
  TimePoint now{};
  LogLimiter limiter(std::chrono::minutes(1), [&] { return now; });
  auto at = [&](int seconds, const char* kind, const char* text) {
    now = TimePoint{} + std::chrono::seconds(seconds);
    return limiter.admit(kind, text).value_or("<held>");
  };
  struct Step {
    int at;
    const char* kind;
    const char* text;
    std::string want;
  };
  // The steps share one limiter, so their order matters. At 60 s a full minute has passed since 0
  // s: the line goes out, reports the two held at 1 s and 59 s, and starts a new period that holds
  // the one at 61 s.
  const Step steps[] = {
      {0, "qr", "one", "one"},       {1, "qr", "two", "<held>"},
      {30, "other", "x", "x"},  // kinds do not hold each other back
      {59, "qr", "three", "<held>"}, {60, "qr", "four", "four (2 similar lines suppressed)"},
      {61, "qr", "five", "<held>"},  {200, "qr", "six", "six (1 similar lines suppressed)"},
      {300, "qr", "seven", "seven"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(at(s.at, s.kind, s.text), s.want) << "at " << s.at << "s";
  }
}

TEST(LogLine, ALongTextIsCutAtTheLineLimit) {
  ::testing::internal::CaptureStderr();
  logLine(std::string(kLogLineLimit - 1, 'a') + "ж" + std::string(5000, 'b'));
  logLine("short");
  const std::string out = ::testing::internal::GetCapturedStderr();
  const std::size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The prefix, then the text up to the limit without splitting the two-byte letter, then "…".
  const std::string first = out.substr(0, nl);
  // The tail is kLogLineLimit - 1 letters plus the ellipsis, 3 bytes in UTF-8.
  EXPECT_EQ(first.substr(first.size() - kLogLineLimit + 1 - 3),
            std::string(kLogLineLimit - 1, 'a') + "…");
  // Skips the newline and a 20-byte prefix.
  EXPECT_EQ(out.substr(nl + 1 + 20), "short\n");
}

}  // namespace
}  // namespace qs
