// The orderly stop and the start after it, in one process with a clock of the test's own: a
// grace period resumes with the time it had left, however long the server was away.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>

#include "hub/ws_client.hpp"
#include "main/app.hpp"
#include "main/http_client.hpp"
#include "metrics/metrics.hpp"
#include "store/file.hpp"
#include "temp_dir.hpp"

namespace qs::places {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testing::WsClient;

class KeeperTest : public ::testing::Test {
 protected:
  std::unique_ptr<app::App> startApp(std::chrono::milliseconds heartbeat = 60s) {
    app::Config c;
    c.keep.heartbeat = heartbeat;
    // Every data sync fails while failing_ is set.
    c.registry.wrapFile = [this](std::unique_ptr<store::File> f) -> std::unique_ptr<store::File> {
      struct Failing : store::FileWrapper {
        Failing(std::unique_ptr<store::File> f, std::atomic<bool>& on)
            : FileWrapper(std::move(f)), on(on) {}
        Result<void> dataSync() override {
          if (on) return fail("Input/output error");
          return inner().dataSync();
        }
        std::atomic<bool>& on;
      };
      return std::make_unique<Failing>(std::move(f), failing_);
    };
    c.dbPath = tmp_.path("queues.db");
    c.listenHost = "127.0.0.1";
    c.port = 0;
    c.threads = 2;
    c.keepPlaces = true;
    ClockFn clock = [this] { return TimePoint(std::chrono::milliseconds(nowMs_.load())); };
    c.registry.clock = clock;
    c.registry.hub.clock = clock;
    c.registry.hub.grace = 60s;
    c.registry.hub.maxJoinsPerMinute = 0;
    c.keep.clock = clock;
    c.keep.interval = 50ms;
    auto a = std::make_unique<app::App>(c);
    EXPECT_TRUE(a->openRegistry());
    EXPECT_TRUE(a->listen());
    a->start();
    return a;
  }

  // Reads snapshots until one satisfies pred.
  static std::optional<json::object> stateWhere(
      WsClient& c, const std::function<bool(const json::object&)>& pred,
      std::chrono::milliseconds wait = 10s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto t = c.readText(1000ms);
      if (!t) continue;
      auto v = json::parse(*t).as_object();
      if (v.at("type") == "state" && pred(v)) return v;
    }
    return std::nullopt;
  }

  static const json::object* entry(const json::object& s, int64_t number) {
    for (const auto& e : s.at("entries").as_array()) {
      if (e.at("number").as_int64() == number) return &e.as_object();
    }
    return nullptr;
  }

  // A figure of the exposition, by name.
  static double figure(const std::string& name) {
    const std::string text = metrics::exposition({});
    auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
  }
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
  }

  std::string joinOne(app::App& a, const std::string& path, WsClient& c) {
    EXPECT_TRUE(c.connect(a.port(), path));
    EXPECT_TRUE(c.sendText(R"({"type":"init"})"));
    EXPECT_TRUE(c.sendText(R"({"type":"join","name":"p"})"));
    std::optional<std::string> t;
    while ((t = c.readText()) && t->find("\"joined\"") == std::string::npos) {
    }
    return t ? std::string(json::parse(*t).at("yourEntryId").as_string()) : std::string();
  }

  // Closes the connections and waits until the queue has let them go: a loop that still has
  // connections when the service's threads stop holds its hub past the end of the test.
  void closeAll(app::App& a, const std::string& path, std::initializer_list<WsClient*> clients) {
    for (WsClient* c : clients) c->close();
    auto q = a.registry().get(path.substr(3, 8));
    ASSERT_TRUE(q);
    ASSERT_TRUE(eventually([&] { return !q->hub() || q->hub()->connectionCount() == 0; }));
  }

  std::atomic<bool> failing_{false};
  std::atomic<int64_t> nowMs_{1'700'000'000'000};
  testutil::TempDir tmp_{"qs-keeper"};
};

TEST_F(KeeperTest, AGracePeriodResumesWithTheTimeItHadLeft) {
  auto a = startApp();
  testing::HttpReply made = testing::request(
      a->port(), "POST", "/new", "Content-Type: application/x-www-form-urlencoded\r\n", "name=g");
  ASSERT_EQ(made.status, 303);
  const std::string path = made.header("location") + "/ws";
  std::vector<std::unique_ptr<WsClient>> people;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    people.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(people.back()->connect(a->port(), path));
    ASSERT_TRUE(people.back()->sendText(R"({"type":"init"})"));
    ASSERT_TRUE(people.back()->sendText(R"({"type":"join","name":"p"})"));
    std::optional<std::string> t;
    while ((t = people.back()->readText()) && t->find("\"joined\"") == std::string::npos) {
    }
    ASSERT_TRUE(t);
    ids.push_back(std::string(json::parse(*t).at("yourEntryId").as_string()));
  }
  const int64_t t0 = nowMs_;
  // Number 3 marks the head: its grace period starts at t0.
  ASSERT_TRUE(people[2]->sendText(R"({"type":"mark_done","entryId":")" + ids[0] + "\"}"));
  ASSERT_TRUE(stateWhere(
      *people[2], [&](const auto& s) { return entry(s, 1)->at("status") == "pending_removal"; }));
  // 58 s later numbers 2 and 4 vote number 3 out: its grace period starts then.
  nowMs_ += 58'000;
  ASSERT_TRUE(people[1]->sendText(R"({"type":"vote_remove","entryId":")" + ids[2] + "\"}"));
  ASSERT_TRUE(people[3]->sendText(R"({"type":"vote_remove","entryId":")" + ids[2] + "\"}"));
  ASSERT_TRUE(stateWhere(
      *people[3], [&](const auto& s) { return entry(s, 3)->at("status") == "pending_removal"; }));

  auto stopped = a->stopForRestart();
  EXPECT_TRUE(stopped.written);
  EXPECT_EQ(stopped.connections, 4u);
  EXPECT_EQ(stopped.queuesWithPeople, 1u);
  a->stop();
  a.reset();

  // Away for twenty minutes; the head has 2 s of its grace period left, number 3 all of it.
  nowMs_ += 1'200'000;
  const auto started = std::chrono::steady_clock::now();
  a = startApp();
  EXPECT_NE(a->restored().lines.back().find("kept places restored: 4 entries in 1 queues"),
            std::string::npos);
  WsClient viewer;
  ASSERT_TRUE(viewer.connect(a->port(), path));
  ASSERT_TRUE(viewer.sendText(R"({"type":"init"})"));
  auto gone = stateWhere(
      viewer, [&](const auto& s) { return entry(s, 1) == nullptr; }, 30s);
  ASSERT_TRUE(gone);
  // A timer never fires early: the head went no sooner than its 2 s after the start.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  const json::object* third = entry(*gone, 3);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->at("status"), "pending_removal");
  EXPECT_EQ(third->at("pendingAt").as_int64(), t0 + 58'000 + 1'200'000);
  EXPECT_EQ(gone->at("entries").as_array().size(), 3u);
  closeAll(*a, path, {&viewer});
}

TEST_F(KeeperTest, AFailedCommitIsCountedAndItsPlacesGoWithALaterOne) {
  auto a = startApp(200ms);
  testing::HttpReply made = testing::request(
      a->port(), "POST", "/new", "Content-Type: application/x-www-form-urlencoded\r\n", "name=f");
  ASSERT_EQ(made.status, 303);
  const std::string path = made.header("location") + "/ws";
  const double commits = figure("queue_server_kept_place_commits_total");
  WsClient first, second;
  ASSERT_FALSE(joinOne(*a, path, first).empty());
  ASSERT_TRUE(
      eventually([&] { return figure("queue_server_kept_place_commits_total") > commits; }));

  // The disk fails while the second person joins: the commit that holds them fails and is counted.
  const double failures = figure("queue_server_kept_place_commit_failures_total");
  failing_ = true;
  const std::string id = joinOne(*a, path, second);
  ASSERT_TRUE(eventually(
      [&] { return figure("queue_server_kept_place_commit_failures_total") > failures; }));
  failing_ = false;
  // Nothing changes any more; the header's renewal takes the failed records along.
  const double after = figure("queue_server_kept_place_commits_total");
  ASSERT_TRUE(eventually([&] {
    return figure("queue_server_kept_place_commits_total") >
           after + figure("queue_server_kept_place_commit_failures_total") - failures;
  }));
  EXPECT_GE(figure("queue_server_kept_places_last_write_seconds"), 0);

  // Gone without an orderly stop, as after a crash: both places come back.
  closeAll(*a, path, {&first, &second});
  a->stop();
  a.reset();
  a = startApp();
  EXPECT_NE(a->restored().lines.back().find("kept places restored: 2 entries in 1 queues"),
            std::string::npos)
      << a->restored().lines.back();
  EXPECT_EQ(figure("queue_server_kept_places_restored"), 2);
  WsClient viewer;
  ASSERT_TRUE(viewer.connect(a->port(), path));
  ASSERT_TRUE(viewer.sendText(R"({"type":"init"})"));
  ASSERT_TRUE(viewer.readText());
  auto state = viewer.readText();
  ASSERT_TRUE(state);
  EXPECT_NE(state->find(id), std::string::npos) << *state;
  closeAll(*a, path, {&viewer});
}

}  // namespace
}  // namespace qs::places
