/*
 * Turns text from the environment into configuration values through a table of rows, each pairing
 * a variable's name with one function that parses and stores and one that shows. Applying and
 * describing walk the same table, so a new row reaches both without further code. A separate pass
 * looks at the environment itself and compares prefixed names with the table, offering the nearest
 * one by edit distance. The table holds no configuration: the caller's Config is passed in, with
 * its defaults already in place.
 */
#include "main/settings.hpp"

#include <algorithm>
#include <charconv>

#include "common/log.hpp"

namespace qs::app {

namespace detail {
// from_chars stops at the first character that is no digit and takes no sign or leading blank, so
// the end must be compared too: "12" passes, "12s", "+12" and "" do not. A number too large for
// the type fails through ec.
bool parseWhole(std::string_view s, unsigned long long& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}
}  // namespace detail

namespace {

constexpr std::string_view kPrefix = "QUEUE_SERVER_";

// Variables with our prefix that are read outside the table: the test seams, and settings whose
// rows other work is adding (a name both here and in the table is harmless).
constexpr std::string_view kReadElsewhere[] = {
    "QUEUE_SERVER_TEST_ADDR",
    "QUEUE_SERVER_TEST_GRACE_MS",
    "QUEUE_SERVER_TEST_TOUCH_MS",
};

// Edits (insert, delete, replace, swap of neighbours) that turn a into b.
std::size_t distance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i characters of a into the first j of b. The extra
  // row and column stand for the empty prefix, whose cost is the other prefix's length.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      // Two neighbours in swapped order cost one edit instead of two: "IDEL" against "IDLE" takes
      // d[2][2] + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

const std::vector<Setting>& settings() {
  // Built once, on the first call. The order of the rows also decides which of several bad values
  // is reported.
  static const std::vector<Setting> all = {
      countSetting(
          "QUEUE_SERVER_MAX_JOINS_PER_MINUTE",
          [](Config & c) -> auto& { return c.registry.hub.maxJoinsPerMinute; }),
      countSetting(
          "QUEUE_SERVER_MAX_ENTRIES_PER_ADDRESS",
          [](Config & c) -> auto& { return c.registry.hub.maxEntriesPerAddress; }),
      countSetting(
          "QUEUE_SERVER_MAX_ENTRIES_PER_QUEUE",
          [](Config & c) -> auto& { return c.registry.hub.maxEntriesPerQueue; }),
      countSetting(
          "QUEUE_SERVER_MAX_ACTIONS_PER_ADDRESS",
          [](Config & c) -> auto& { return c.registry.hub.maxActionsPerAddress; }),
      countSetting(
          "QUEUE_SERVER_MAX_PENDING_PER_ADDRESS",
          [](Config & c) -> auto& { return c.registry.hub.maxPendingPerAddress; }),
      secondsSetting(
          "QUEUE_SERVER_RESTORE_IMMUNITY",
          [](Config & c) -> auto& { return c.registry.hub.restoreImmunity; }),
      countSetting(
          "QUEUE_SERVER_MAX_CONNECTIONS_PER_ADDRESS",
          [](Config & c) -> auto& { return c.http.maxConnectionsPerAddress; }),
      countSetting(
          "QUEUE_SERVER_MAX_CREATES_PER_HOUR",
          [](Config & c) -> auto& { return c.maxCreatesPerHour; }),
      secondsSetting(
          "QUEUE_SERVER_HEADER_TIMEOUT", [](Config & c) -> auto& { return c.http.headerTimeout; }),
      secondsSetting(
          "QUEUE_SERVER_BODY_TIMEOUT", [](Config & c) -> auto& { return c.http.bodyTimeout; }),
      secondsSetting(
          "QUEUE_SERVER_IDLE_TIMEOUT", [](Config & c) -> auto& { return c.http.idleTimeout; }),
      countSetting(
          "QUEUE_SERVER_REQUEST_BUFFER_BYTES",
          [](Config & c) -> auto& { return c.http.bufferBudget; }),
      Setting{"QUEUE_SERVER_KEEP_PLACES",
              [](Config& c, std::string_view text) {
                // Only these two exact texts pass; "true" or "01" is refused rather than read as a
                // guess.
                if (text != "0" && text != "1") return false;
                c.keepPlaces = text == "1";
                return true;
              },
              [](const Config& c) { return std::string(c.keepPlaces ? "1" : "0"); },
              "1 keeps every place across a restart; 0 or unset does not"},
      Setting{"QUEUE_SERVER_KEEP_PLACES_INTERVAL",
              [](Config& c, std::string_view text) {
                unsigned long long ms = 0;
                // Zero is refused here, unlike in the count rows, and c is written only after the
                // whole check has passed.
                if (!detail::parseWhole(text, ms) || ms == 0 || ms > 3'600'000) return false;
                c.keep.interval = std::chrono::milliseconds(ms);
                return true;
              },
              [](const Config& c) { return std::to_string(c.keep.interval.count()); },
              "milliseconds, from 1 to 3600000"},
      Setting{"QUEUE_SERVER_KEEP_PLACES_MAX_AGE",
              [](Config& c, std::string_view text) {
                unsigned long long sec = 0;
                // Zero is accepted, and 4294967295 is the largest value that is.
                if (!detail::parseWhole(text, sec) || sec > 0xFFFFFFFFull) return false;
                c.keep.maxAge = std::chrono::seconds(sec);
                return true;
              },
              [](const Config& c) { return std::to_string(c.keep.maxAge.count()); },
              "a whole number of seconds; 0 means no limit"},
  };
  return all;
}

std::optional<std::string> readSettings(Config& config,
                                        const std::function<std::string(std::string_view)>& env) {
  for (const Setting& s : settings()) {
    const std::string text = env(s.name);
    // A variable set to nothing counts as unset, so the field keeps the value config came with.
    if (text.empty()) continue;
    if (!s.set(config, text)) {
      // Rows before the bad one have been applied by now and later ones are not read, so config is
      // half set when a text is returned.
      return "bad " + std::string(s.name) + ": " + quote(text, kQuoteLimit) + " (" +
             std::string(s.expected) + ")";
    }
  }
  return std::nullopt;
}

std::string describeSettings(const Config& config) {
  std::string out;
  for (const Setting& s : settings()) {
    if (!out.empty()) out += "  ";
    out += s.name;
    out += '=';
    out += s.show(config);
  }
  return out;
}

std::vector<std::string> unknownVariables(char** vars) {
  std::vector<std::string_view> known;
  for (const Setting& s : settings()) known.push_back(s.name);
  known.insert(known.end(), std::begin(kReadElsewhere), std::end(kReadElsewhere));
  std::vector<std::string> lines;
  for (char** v = vars; v != nullptr && *v != nullptr; ++v) {
    std::string_view entry = *v;
    // An entry without '=' gives npos, which makes the whole entry its name.
    std::string_view name = entry.substr(0, entry.find('='));
    if (name.substr(0, kPrefix.size()) != kPrefix) continue;
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    std::string line = "unknown variable " + outsideText(name) + " is ignored";
    std::string_view nearest;
    std::size_t best = 4;  // further than three edits is no likely misspelling
    for (std::string_view k : known) {
      // Test seams count as known but are not offered as a suggestion.
      if (k.find("_TEST_") != std::string_view::npos) continue;
      // The strict comparison keeps the earliest of equally near names. QUEUE_SERVER_IDLE_TIMOUT
      // is one edit from QUEUE_SERVER_IDLE_TIMEOUT, so best drops from 4 to 1 there.
      if (std::size_t d = distance(name, k); d < best) {
        best = d;
        nearest = k;
      }
    }
    if (!nearest.empty()) line += " (did you mean " + std::string(nearest) + "?)";
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace qs::app
