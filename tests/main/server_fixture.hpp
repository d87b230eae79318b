// The fixture of the end-to-end tests: a store folder of the test's own and real servers on it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "main/http_client.hpp"
#include "main/process.hpp"
#include "temp_dir.hpp"

namespace qs::testing {

class ServerFixture : public ::testing::Test {
 protected:
  // Starts a server on the test's store (more settings in env) and waits for its port.
  std::unique_ptr<ServerProcess> start(std::map<std::string, std::string> env = {},
                                       int maxFiles = 0) {
    env.emplace("DB_PATH", db());
    auto p = std::make_unique<ServerProcess>(env, 0, maxFiles);
    EXPECT_TRUE(p->waitReady()) << p->log();
    return p;
  }
  std::string db() const { return tmp_.path("queues.db"); }
  const std::string& dir() const { return tmp_.dir(); }

  // Creates a queue through POST /new; the new identifier, or empty when none was made.
  static std::string create(uint16_t port, const std::string& body,
                            const std::string& type = "application/x-www-form-urlencoded",
                            const std::string& target = "/new") {
    HttpReply r = request(port, "POST", target, "Content-Type: " + type + "\r\n", body);
    EXPECT_EQ(r.status, 303) << r.head;
    std::string loc = r.header("location");
    return loc.size() == 11 ? loc.substr(3) : std::string();
  }

 private:
  testutil::TempDir tmp_{"qs-e2e"};
};

}  // namespace qs::testing
