#include "common/log.hpp"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(Quote, Escapes) {
  struct Case {
    std::string in, want;
  };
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

}  // namespace
}  // namespace qs
