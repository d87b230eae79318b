// The settings table: values that parse and set, values that end start-up, what the second
// start-up line shows, and the variables with our prefix that nobody reads.
#include "main/settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qs::app {
namespace {

using Env = std::map<std::string, std::string>;

// Reads from a map instead of the process environment, so the tests do not affect each other. A
// name that is not in the map reads as an empty string. The result is empty on success and
// otherwise holds the message that ends start-up.
std::optional<std::string> readFrom(Config& c, const Env& env) {
  return readSettings(c, [&](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(Settings, ValuesSetWhatTheyNameAndShowAsGiven) {
  Config c;
  // The values sit at the edges: 0, the largest 32-bit number (4294967295) and the largest 64-bit
  // number (18446744073709551615). One more than either maximum is refused in the next test.
  ASSERT_EQ(readFrom(c, {{"QUEUE_SERVER_MAX_JOINS_PER_MINUTE", "0"},
                         {"QUEUE_SERVER_MAX_CREATES_PER_HOUR", "4294967295"},
                         {"QUEUE_SERVER_IDLE_TIMEOUT", "5"},
                         {"QUEUE_SERVER_REQUEST_BUFFER_BYTES", "18446744073709551615"}}),
            std::nullopt);
  EXPECT_EQ(c.registry.hub.maxJoinsPerMinute, 0u);
  EXPECT_EQ(c.maxCreatesPerHour, 4294967295u);
  EXPECT_EQ(c.http.idleTimeout, std::chrono::seconds(5));
  EXPECT_EQ(c.http.bufferBudget, std::size_t(18446744073709551615ull));
  const std::string shown = describeSettings(c);
  // The two blanks after a value mark its end, so "=5  " cannot match a longer number such as 50.
  // QUEUE_SERVER_HEADER_TIMEOUT was not given, so its 10 is the default.
  for (const char* part :
       {"QUEUE_SERVER_MAX_JOINS_PER_MINUTE=0  ", "QUEUE_SERVER_MAX_CREATES_PER_HOUR=4294967295  ",
        "QUEUE_SERVER_IDLE_TIMEOUT=5  ", "QUEUE_SERVER_HEADER_TIMEOUT=10  ",
        "  QUEUE_SERVER_REQUEST_BUFFER_BYTES=18446744073709551615"}) {
    EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
  }
  // What the line shows reads back as the same configuration.
  for (const Setting& s : settings()) {
    // A fresh Config per setting makes sure the value shown comes from this set() and not from an
    // earlier one. Going through the table means a new row is tested without a change here.
    Config fresh;
    const std::string value = s.show(c);
    ASSERT_TRUE(s.set(fresh, value)) << s.name << "=" << value;
    EXPECT_EQ(s.show(fresh), value) << s.name;
  }
}

TEST(Settings, ValuesThatDoNotParseEndStartUp) {
  // The rows cover a word, a sign, a trailing blank, a fraction, and numbers one past the 32-bit
  // and 64-bit maximum. A value is refused whole; "12 " is not read as 12.
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"QUEUE_SERVER_MAX_JOINS_PER_MINUTE", "ten"},
      {"QUEUE_SERVER_MAX_JOINS_PER_MINUTE", "-1"},
      {"QUEUE_SERVER_MAX_JOINS_PER_MINUTE", "4294967296"},
      {"QUEUE_SERVER_MAX_ENTRIES_PER_QUEUE", "12 "},
      {"QUEUE_SERVER_HEADER_TIMEOUT", "1.5"},
      {"QUEUE_SERVER_HEADER_TIMEOUT", "4294967296"},
      {"QUEUE_SERVER_REQUEST_BUFFER_BYTES", "18446744073709551616"},
  };
  for (const Case& k : cases) {
    Config c;
    auto bad = readFrom(c, {{k.name, k.value}});
    // ASSERT, because the message is dereferenced next.
    ASSERT_TRUE(bad.has_value()) << k.name << "=" << k.value;
    EXPECT_EQ(*bad, std::string("bad ") + k.name + ": \"" + k.value +
                        "\" (a whole number is expected; 0 turns the limit off)");
  }
}

TEST(Settings, VariablesNobodyReads) {
  // Not const, since the environment array below needs char pointers.
  std::string vars[] = {
      "QUEUE_SERVER_MAX_JOINS_PER_MINUTE=1",    // read
      "QUEUE_SERVER_TEST_ADDR=127.0.0.1:0",     // a test seam
      "QUEUE_SERVER_RESTORE_IMMUNITY=1",        // read by work that adds its row
      "QUEUE_SERVER_MAX_ENTRIES_PER_ADRESS=1",  // one letter short
      "QUEUE_SERVER_IDEL_TIMEOUT=1",            // two letters swapped
      "QUEUE_SERVER_COLOUR=blue",               // nothing like it
      "QUEUE_SERVER_TEST_ADR=1",                // a test seam is never offered
      "QUEUE_SERVER=1",                         // not our prefix
      "DB_PATH=x",
  };
  std::vector<char*> env;
  // The pointers lead into vars, so vars must stay alive and unchanged while env is used.
  for (std::string& v : vars) env.push_back(v.data());
  // The null pointer ends the list, as in environ.
  env.push_back(nullptr);
  // The messages come in the order of the environment. A near miss gets a suggestion, a name
  // unlike the others does not, and the near miss of a test variable is reported without naming
  // the real one.
  EXPECT_EQ(unknownVariables(env.data()),
            (std::vector<std::string>{
                "unknown variable QUEUE_SERVER_MAX_ENTRIES_PER_ADRESS is ignored (did you mean "
                "QUEUE_SERVER_MAX_ENTRIES_PER_ADDRESS?)",
                "unknown variable QUEUE_SERVER_IDEL_TIMEOUT is ignored (did you mean "
                "QUEUE_SERVER_IDLE_TIMEOUT?)",
                "unknown variable QUEUE_SERVER_COLOUR is ignored",
                "unknown variable QUEUE_SERVER_TEST_ADR is ignored",
            }));
}

}  // namespace
}  // namespace qs::app
