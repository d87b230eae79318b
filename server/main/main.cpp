// queue-server: start-up in the documented order, then serving on :8080 until killed.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "main/app.hpp"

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
    config.listenHost = testAddr.substr(0, colon);
    config.port = static_cast<uint16_t>(std::stoi(testAddr.substr(colon + 1)));
  }
  if (const std::string grace = env("QUEUE_SERVER_TEST_GRACE_MS"); !grace.empty()) {
    config.registry.hub.grace = std::chrono::milliseconds(std::stoll(grace));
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
  app.wait();
  return 0;
}
