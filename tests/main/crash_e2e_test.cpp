// Kills of the real executable in the middle of a burst of creates and joins: what the server
// acknowledged is in the file, which reads back whole, and the next start loads it.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "hub/ws_client.hpp"
#include "main/http_client.hpp"
#include "main/server_fixture.hpp"
#include "store/invariants.hpp"

namespace qs::testing {
namespace {

using namespace std::chrono_literals;

class CrashTest : public ServerFixture {};

TEST_F(CrashTest, AcknowledgedCreatesSurviveKillsAtRandomPoints) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::set<std::string> acknowledged;  // every create answered 303, over all rounds

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // All clients share one address; the burst is meant to go past what one address may do.
    auto s = start({{"QUEUE_SERVER_MAX_CREATES_PER_HOUR", "0"},
                    {"QUEUE_SERVER_MAX_ENTRIES_PER_ADDRESS", "0"},
                    {"QUEUE_SERVER_MAX_JOINS_PER_MINUTE", "0"}});
    ASSERT_TRUE(s->running()) << s->log();
    const uint16_t port = s->port();
    // Everything acknowledged before this start is loaded by it.
    std::set<std::string> listed;
    const boost::json::value list = boost::json::parse(request(port, "GET", "/queues").body);
    for (const auto& q : list.as_array()) listed.insert(std::string(q.at("id").as_string()));
    for (const std::string& id : acknowledged) ASSERT_TRUE(listed.count(id)) << id;

    std::mutex mu;
    std::vector<std::string> fresh;  // this round's acknowledged creates, for the joiners
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
      clients.emplace_back([&] {
        while (!stop) {
          HttpReply r =
              request(port, "POST", "/new", "Content-Type: application/x-www-form-urlencoded\r\n",
                      "name=burst");
          if (r.status != 303) continue;
          std::lock_guard lock(mu);
          fresh.push_back(r.header("location").substr(3));
        }
      });
    }
    // Joins make activity writes that share the creates' commits.
    for (int t = 0; t < 2; ++t) {
      clients.emplace_back([&, t] {
        for (int n = 0; !stop; ++n) {
          std::string id;
          {
            std::lock_guard lock(mu);
            if (!fresh.empty()) id = fresh[(n * 7 + t) % fresh.size()];
          }
          if (id.empty()) {
            std::this_thread::sleep_for(1ms);
            continue;
          }
          WsClient c;
          if (!c.connect(port, "/q/" + id + "/ws")) continue;
          if (!c.sendText(R"({"type":"init"})") || !c.sendText(R"({"type":"join","name":"Аня"})"))
            continue;
          (void)c.readText(2000ms);
        }
      });
    }
    // The kill falls anywhere from before the first commit to well into the burst.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(rng)));
    s->kill();
    stop = true;
    for (auto& c : clients) c.join();
    acknowledged.insert(fresh.begin(), fresh.end());

    auto report = store::testing::checkFile(db());
    ASSERT_TRUE(report.ok()) << report.message();
    const auto stored = store::testing::bucketPairs(report.value(), "queues");
    for (const std::string& id : acknowledged) ASSERT_TRUE(stored.count(id)) << id;
  }
  EXPECT_FALSE(acknowledged.empty());
}

}  // namespace
}  // namespace qs::testing
