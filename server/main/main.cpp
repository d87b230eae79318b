// queue-server: start-up in the documented order, then serving on :8080 until killed (with places
// kept, until SIGTERM or SIGINT, which stop it in order).
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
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
    {"QUEUE_SERVER_MAX_CREATES_PER_HOUR",
     [](qs::app::Config& c, unsigned long long v) { c.maxCreatesPerHour = static_cast<unsigned>(v); }},
    {"QUEUE_SERVER_HEADER_TIMEOUT", [](qs::app::Config& c, unsigned long long v) { c.http.headerTimeout = seconds(v); }},
    {"QUEUE_SERVER_BODY_TIMEOUT", [](qs::app::Config& c, unsigned long long v) { c.http.bodyTimeout = seconds(v); }},
    {"QUEUE_SERVER_IDLE_TIMEOUT", [](qs::app::Config& c, unsigned long long v) { c.http.idleTimeout = seconds(v); }},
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

// QUEUE_SERVER_KEEP_PLACES and the two settings that go with it; false (after a log line) when
// one does not parse.
bool readKeepPlaces(qs::app::Config& config) {
  const std::string on = env("QUEUE_SERVER_KEEP_PLACES");
  if (on == "1") {
    config.keepPlaces = true;
  } else if (!on.empty() && on != "0") {
    qs::logLine("bad QUEUE_SERVER_KEEP_PLACES: " + qs::quote(on, qs::kQuoteLimit) +
                " (1 keeps every place across a restart; 0 or unset does not)");
    return false;
  }
  if (const std::string text = env("QUEUE_SERVER_KEEP_PLACES_INTERVAL"); !text.empty()) {
    unsigned ms = 0;
    if (!parseNumber(text, ms) || ms == 0 || ms > 3'600'000) {
      qs::logLine("bad QUEUE_SERVER_KEEP_PLACES_INTERVAL: " + qs::quote(text, qs::kQuoteLimit) +
                  " (milliseconds, from 1 to 3600000)");
      return false;
    }
    config.keep.interval = std::chrono::milliseconds(ms);
  }
  if (const std::string text = env("QUEUE_SERVER_KEEP_PLACES_MAX_AGE"); !text.empty()) {
    unsigned s = 0;
    if (!parseNumber(text, s)) {
      qs::logLine("bad QUEUE_SERVER_KEEP_PLACES_MAX_AGE: " + qs::quote(text, qs::kQuoteLimit) +
                  " (a whole number of seconds; 0 means no limit)");
      return false;
    }
    config.keep.maxAge = std::chrono::seconds(s);
  }
  return true;
}

// With places kept, SIGTERM and SIGINT are taken by a thread of their own: the first one asks
// for the orderly stop, a second one during it ends the process at once, as the signal would
// have without this. They are blocked in every other thread, so this must run before any
// thread is made.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    std::thread([this] {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) return;
      {
        std::lock_guard lock(mu_);
        asked_ = true;
      }
      wake_.notify_all();
      if (sigwait(&set_, &sig) != 0) return;
      std::signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
      std::raise(sig);
      _exit(128 + sig);
    }).detach();
  }

  void wait() {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [&] { return asked_; });
  }

 private:
  sigset_t set_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool asked_ = false;
};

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
  if (!readKeepPlaces(config)) return 1;
  // Off, a signal ends the process as it always has.
  // Static: its thread may still take a second signal while the process exits.
  static std::optional<StopSignals> stopSignals;
  if (config.keepPlaces) stopSignals.emplace();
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
  for (const std::string& line : app.restored().lines) qs::logLine(line);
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
  if (!stopSignals) {
    app.wait();
    return 0;
  }
  stopSignals->wait();
  auto stopped = app.stopForRestart();
  std::string line = "stopping: " + std::to_string(stopped.connections) + " connections, " +
                     std::to_string(stopped.queuesWithPeople) + " queues with people kept";
  if (!stopped.written) line += "; the last write failed: " + stopped.written.message();
  qs::logLine(line);
  ops.reset();
  app.stop();
  return stopped.written ? 0 : 1;
}
