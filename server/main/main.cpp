// queue-server: start-up in the documented order, then serving on :8080 until killed.
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "main/app.hpp"
#include "main/ops.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Tens of thousands of live connections need more descriptors than the usual soft limit.
void raiseOpenFilesLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The limits operators may change, each a whole number; 0 turns that limit off.
struct LimitSetting {
  const char* name;
  std::function<void(qs::app::Config&, unsigned long long)> apply;
};

std::chrono::milliseconds seconds(unsigned long long s) {
  return std::chrono::milliseconds(static_cast<long long>(s) * 1000);
}

bool clampedUnsigned(unsigned long long v, unsigned& out) {
  if (v > std::numeric_limits<unsigned>::max()) return false;
  out = static_cast<unsigned>(v);
  return true;
}

const LimitSetting kLimits[] = {
    {"QUEUE_SERVER_MAX_JOINS_PER_MINUTE",
     [](qs::app::Config& c, unsigned long long v) { c.registry.hub.maxJoinsPerMinute = static_cast<unsigned>(v); }},
    {"QUEUE_SERVER_MAX_ENTRIES_PER_ADDRESS",
     [](qs::app::Config& c, unsigned long long v) { c.registry.hub.maxEntriesPerAddress = static_cast<unsigned>(v); }},
    {"QUEUE_SERVER_MAX_ENTRIES_PER_QUEUE",
     [](qs::app::Config& c, unsigned long long v) { c.registry.hub.maxEntriesPerQueue = static_cast<unsigned>(v); }},
    {"QUEUE_SERVER_MAX_ACTIONS_PER_ADDRESS",
     [](qs::app::Config& c, unsigned long long v) { c.registry.hub.maxActionsPerAddress = static_cast<unsigned>(v); }},
    {"QUEUE_SERVER_MAX_PENDING_PER_ADDRESS",
     [](qs::app::Config& c, unsigned long long v) { c.registry.hub.maxPendingPerAddress = static_cast<unsigned>(v); }},
    {"QUEUE_SERVER_RESTORE_IMMUNITY",
     [](qs::app::Config& c, unsigned long long v) { c.registry.hub.restoreImmunity = seconds(v); }},
    {"QUEUE_SERVER_MAX_CREATES_PER_HOUR",
     [](qs::app::Config& c, unsigned long long v) { c.maxCreatesPerHour = static_cast<unsigned>(v); }},
    {"QUEUE_SERVER_HEADER_TIMEOUT", [](qs::app::Config& c, unsigned long long v) { c.http.headerTimeout = seconds(v); }},
    {"QUEUE_SERVER_BODY_TIMEOUT", [](qs::app::Config& c, unsigned long long v) { c.http.bodyTimeout = seconds(v); }},
    {"QUEUE_SERVER_IDLE_TIMEOUT", [](qs::app::Config& c, unsigned long long v) { c.http.idleTimeout = seconds(v); }},
    {"QUEUE_SERVER_MAX_CONNECTIONS_PER_ADDRESS",
     [](qs::app::Config& c, unsigned long long v) { c.http.maxConnectionsPerAddress = static_cast<unsigned>(v); }},
    {"QUEUE_SERVER_REQUEST_BUFFER_BYTES",
     [](qs::app::Config& c, unsigned long long v) { c.http.bufferBudget = static_cast<std::size_t>(v); }},
};

// Reads every limit that is set; false (after a log line) when one does not parse.
bool readLimits(qs::app::Config& config) {
  for (const LimitSetting& l : kLimits) {
    const std::string text = env(l.name);
    if (text.empty()) continue;
    unsigned long long v = 0;
    unsigned narrow = 0;
    // Durations in seconds and counts must fit what they set; a day in seconds is far below.
    const bool isBytes = std::string_view(l.name) == "QUEUE_SERVER_REQUEST_BUFFER_BYTES";
    if (!parseNumber(text, v) || (!isBytes && !clampedUnsigned(v, narrow))) {
      qs::logLine(std::string("bad ") + l.name + ": " + qs::quote(text, qs::kQuoteLimit) +
                  " (a whole number is expected; 0 turns the limit off)");
      return false;
    }
    l.apply(config, v);
  }
  return true;
}

}  // namespace

int main() {
  raiseOpenFilesLimit();
  qs::app::Config config;
  config.dbPath = env("DB_PATH");
  if (config.dbPath.empty()) config.dbPath = "queues.db";

  // Test seam, not a setting: tests run servers side by side on ephemeral ports, and the
  // browser tests shorten the grace period.
  const std::string testAddr = env("QUEUE_SERVER_TEST_ADDR");
  if (!testAddr.empty()) {
    auto colon = testAddr.rfind(':');
    unsigned port = 0;
    if (colon == std::string::npos || !parseNumber(testAddr.substr(colon + 1), port) || port > 65535) {
      qs::logLine("bad QUEUE_SERVER_TEST_ADDR: " + qs::quote(testAddr));
      return 1;
    }
    config.listenHost = testAddr.substr(0, colon);
    config.port = static_cast<uint16_t>(port);
  }
  if (!readLimits(config)) return 1;
  if (const std::string grace = env("QUEUE_SERVER_TEST_GRACE_MS"); !grace.empty()) {
    long long ms = 0;
    if (!parseNumber(grace, ms)) {
      qs::logLine("bad QUEUE_SERVER_TEST_GRACE_MS: " + qs::quote(grace));
      return 1;
    }
    config.registry.hub.grace = std::chrono::milliseconds(ms);
  }

  qs::app::App app(config);
  if (auto r = app.openRegistry(); !r) {
    qs::logLine("open registry: " + r.message());
    return 1;
  }
  config.appUrl = env("APP_URL");
  app.setAppUrl(config.appUrl);
  qs::logLine("queue server listening on :8080  APP_URL=" + qs::quote(config.appUrl) +
              "  DB=" + qs::quote(config.dbPath));
  if (auto r = app.listen(); !r) {
    qs::logLine(r.message());
    return 1;
  }
  if (!testAddr.empty()) {
    std::printf("%u\n", static_cast<unsigned>(app.port()));
    std::fflush(stdout);
  }
  app.start();
  // The operator's listener exists only when asked for: unset, nothing but the service listens.
  std::unique_ptr<qs::metrics::Listener> ops;
  if (const std::string addr = env("METRICS_ADDR"); !addr.empty()) {
    auto started = qs::app::startOpsListener(app, addr);
    if (!started) {
      qs::logLine(started.message());
      return 1;
    }
    ops = std::move(started).value();
    qs::logLine("metrics listening on " + addr.substr(0, addr.rfind(':')) + ":" + std::to_string(ops->port()));
  }
  app.wait();
  return 0;
}
