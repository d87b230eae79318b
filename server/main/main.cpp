// queue-server: start-up in the documented order, then serving on :8080 until killed (with places
// kept, until SIGTERM or SIGINT, which stop it in order).
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.hpp"
#include "common/version.hpp"
#include "main/app.hpp"
#include "main/ops.hpp"
#include "main/settings.hpp"
#include "tool/check.hpp"

extern char** environ;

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

int main(int argc, char** argv) {
  // Settings come from the environment; the only argument is --version.
  if (argc > 1) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
      std::printf("%s\n", qs::versionLine("queue-server").c_str());
      return 0;
    }
    std::fprintf(stderr, "usage: queue-server [--version]  (settings come from the environment)\n");
    return 2;
  }
  raiseOpenFilesLimit();
  qs::app::Config config;
  config.dbPath = env("DB_PATH");
  if (config.dbPath.empty()) config.dbPath = "queues.db";

  // Test seam, not a setting: tests run servers side by side on ephemeral ports, the browser
  // tests shorten the grace period, and a test that kills the server after a join has its
  // activity time written at once.
  const std::string testAddr = env("QUEUE_SERVER_TEST_ADDR");
  if (!testAddr.empty()) {
    auto colon = testAddr.rfind(':');
    unsigned port = 0;
    if (colon == std::string::npos || !parseNumber(testAddr.substr(colon + 1), port) ||
        port > 65535) {
      qs::logLine("bad QUEUE_SERVER_TEST_ADDR: " + qs::quote(testAddr));
      return 1;
    }
    config.listenHost = testAddr.substr(0, colon);
    config.port = static_cast<uint16_t>(port);
  }
  for (const std::string& line : qs::app::unknownVariables(environ)) qs::logLine(line);
  if (auto bad = qs::app::readSettings(
          config, [](std::string_view name) { return env(std::string(name).c_str()); })) {
    qs::logLine(*bad);
    return 1;
  }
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
  // Tests that kill the server right after a join and then read its activity time.
  if (const std::string touch = env("QUEUE_SERVER_TEST_TOUCH_MS"); !touch.empty()) {
    long long ms = 0;
    if (!parseNumber(touch, ms)) {
      qs::logLine("bad QUEUE_SERVER_TEST_TOUCH_MS: " + qs::quote(touch));
      return 1;
    }
    config.registry.touchDelay = std::chrono::milliseconds(ms);
  }

  struct stat before {};
  const bool newStore = ::stat(config.dbPath.c_str(), &before) != 0 || before.st_size == 0;
  qs::app::App app(config);
  if (auto r = app.openRegistry(); !r) {
    qs::logLine("open registry: " + r.message());
    qs::logLine(qs::tool::openFailure(config.dbPath, r.message()));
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
  const std::size_t loaded = app.registry().size();
  qs::logLine(qs::versionLine("queue-server") + "  " + qs::app::describeSettings(config) +
              "  METRICS_ADDR=" + qs::quote(env("METRICS_ADDR")) + "  " +
              (newStore
                   ? std::string("new store")
                   : "loaded " + std::to_string(loaded) + (loaded == 1 ? " queue" : " queues")));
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
    qs::logLine("metrics listening on " + addr.substr(0, addr.rfind(':')) + ":" +
                std::to_string(ops->port()));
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
