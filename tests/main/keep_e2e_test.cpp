// Places kept across a restart, through the real executable: an orderly stop by SIGTERM and a
// kill -9 under load keep what was acknowledged, bad kept records cost only their own queue,
// and with the switch off the server is what it always was.
#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "hub/ws_client.hpp"
#include "main/http_client.hpp"
#include "main/server_fixture.hpp"
#include "places/keeper.hpp"
#include "places/kept_record.hpp"
#include "store/invariants.hpp"
#include "store/store.hpp"
#include "tool/tool.hpp"

namespace qs::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::map<std::string, std::string> kKeep = {{"QUEUE_SERVER_KEEP_PLACES", "1"},
                                                  {"QUEUE_SERVER_MAX_JOINS_PER_MINUTE", "0"},
                                                  {"QUEUE_SERVER_TEST_GRACE_MS", "600000"}};

std::map<std::string, std::string> keep(std::map<std::string, std::string> more = {}) {
  more.insert(kKeep.begin(), kKeep.end());
  return more;
}

// One participant: a connection of their own, and what it was told on joining.
struct Person {
  std::unique_ptr<WsClient> ws = std::make_unique<WsClient>();
  std::string id, token;
  int64_t number = 0;
};

class KeepTest : public ServerFixture {
 protected:
  // Reads texts until one of the given type; empty on time-out.
  static std::optional<json::object> until(
      WsClient& c, std::string_view type,
      const std::function<bool(const json::object&)>& also = {}) {
    for (int i = 0; i < 200; ++i) {
      auto t = c.readText();
      if (!t) return std::nullopt;
      auto v = json::parse(*t);
      if (v.as_object().at("type").as_string() == type && (!also || also(v.as_object()))) {
        return v.as_object();
      }
    }
    return std::nullopt;
  }

  static Person join(uint16_t port, const std::string& queue, const std::string& name) {
    Person p;
    EXPECT_TRUE(p.ws->connect(port, "/q/" + queue + "/ws"));
    EXPECT_TRUE(p.ws->sendText(R"({"type":"init"})"));
    EXPECT_TRUE(until(*p.ws, "state"));
    EXPECT_TRUE(p.ws->sendText(R"({"type":"join","name":")" + name + "\"}"));
    auto joined = until(*p.ws, "joined");
    EXPECT_TRUE(joined);
    if (!joined) return p;
    p.id = std::string(joined->at("yourEntryId").as_string());
    p.token = std::string(joined->at("yourToken").as_string());
    auto state = until(*p.ws, "state", [&](const json::object& s) {
      for (const auto& e : s.at("entries").as_array()) {
        if (e.at("id").as_string() == p.id) return true;
      }
      return false;
    });
    EXPECT_TRUE(state);
    for (const auto& e : state->at("entries").as_array()) {
      if (e.at("id").as_string() == p.id) p.number = e.at("number").as_int64();
    }
    return p;
  }

  // The entry of a snapshot, or null.
  static const json::object* entryOf(const json::object& state, const std::string& id) {
    for (const auto& e : state.at("entries").as_array()) {
      if (e.at("id").as_string() == id) return &e.as_object();
    }
    return nullptr;
  }

  // Sends a message and waits for the snapshot that shows it done: for "done" the first one
  // without the sender, for a mark or vote the first one with the target's vote.
  static void act(Person& p, const std::string& msg, const std::string& target = "") {
    ASSERT_TRUE(p.ws->sendText(msg));
    ASSERT_TRUE(until(*p.ws, "state", [&](const json::object& s) {
      if (target.empty()) return entryOf(s, p.id) == nullptr;
      const json::object* e = entryOf(s, target);
      return e != nullptr && e->contains("pendingBy");
    }));
  }

  // What a page with this token is told when it connects: its hello and the state.
  static std::pair<std::string, std::string> look(uint16_t port, const std::string& queue,
                                                  const std::string& token = "") {
    WsClient c;
    EXPECT_TRUE(c.connect(port, "/q/" + queue + "/ws"));
    EXPECT_TRUE(c.sendText(R"({"type":"init","token":")" + token + "\"}"));
    auto hello = c.readText();
    auto state = c.readText();
    return {hello.value_or(""), state.value_or("")};
  }

  // A state without its grace periods' start times, which a restart moves on.
  static json::object withoutPendingAt(const std::string& state) {
    json::object s = json::parse(state).as_object();
    for (auto& e : s.at("entries").as_array()) e.as_object().erase("pendingAt");
    return s;
  }

  // Stops the server by SIGTERM and expects the orderly stop's exit.
  static void terminate(ServerProcess& s) {
    s.signal(SIGTERM);
    auto code = s.wait(60s);
    ASSERT_TRUE(code) << s.log();
    EXPECT_EQ(*code, 0) << s.log();
  }

  // Changes the kept records of the store, with no server running.
  void editPlaces(const std::function<void(store::Bucket&)>& edit) {
    auto opened = store::open(db());
    ASSERT_TRUE(opened) << opened.message();
    auto r = (*opened)->update([&](store::Tx& tx) -> Result<void> {
      auto b = tx.bucket(places::kBucket);
      if (!b) return fail("no places bucket");
      edit(*b);
      return {};
    });
    ASSERT_TRUE(r) << r.message();
    ASSERT_TRUE((*opened)->close());
  }

  std::string checkStore() {
    std::ostringstream out, err;
    const int code = tool::run({"check", db()}, out, err);
    return std::to_string(code) + " " + out.str() + err.str();
  }
};

TEST_F(KeepTest, SigtermKeepsEveryQueueInEveryStateAndTokensStillAct) {
  auto s = start(keep());
  const uint16_t port = s->port();
  const std::string q1 = create(port, "name=marked"), q2 = create(port, "name=paced"),
                    q3 = create(port, "name=emptied");

  // q1: the head marked gone by number 3, number 4 with one vote (below the threshold).
  std::vector<Person> p1;
  for (int i = 0; i < 5; ++i) p1.push_back(join(port, q1, "p" + std::to_string(i)));
  act(p1[2], R"({"type":"mark_done","entryId":")" + p1[0].id + "\"}", p1[0].id);
  act(p1[1], R"({"type":"vote_remove","entryId":")" + p1[3].id + "\"}", p1[3].id);
  // q2: four departures from the head make both averages; two join after them.
  std::vector<Person> p2;
  for (int i = 0; i < 5; ++i) p2.push_back(join(port, q2, "p" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) act(p2[i], R"({"type":"done"})");
  p2.push_back(join(port, q2, "late1"));
  p2.push_back(join(port, q2, "late2"));
  // q3: emptied, with its counter at 2.
  for (int i = 0; i < 2; ++i) {
    Person p = join(port, q3, "gone");
    act(p, R"({"type":"done"})");
  }

  std::map<std::string, std::pair<std::string, std::string>> seen;  // token -> hello, state
  for (auto* people : {&p1, &p2}) {
    for (auto& p : *people) seen[p.token] = look(port, people == &p1 ? q1 : q2, p.token);
  }
  const auto q3Before = look(port, q3);
  ASSERT_NE(json::parse(seen[p2[4].token].second).at("avgInterval"), nullptr);

  terminate(*s);
  EXPECT_NE(s->log().find("stopping: "), std::string::npos) << s->log();
  EXPECT_NE(s->log().find(" connections, 2 queues with people kept"), std::string::npos)
      << s->log();
  // Every open page was told that the server restarts.
  auto close = p1[0].ws->readFrame();
  while (close && !close->isClose()) close = p1[0].ws->readFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->closeCode(), 1012);
  EXPECT_EQ(close->closeReason(), "restart");
  EXPECT_EQ(checkStore().substr(0, 2), "0 ") << checkStore();
  // The file holds digests of the tokens, never a token.
  std::ifstream file(db(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  ASSERT_NE(bytes.find(p1[0].id), std::string::npos);
  for (const auto& [token, views] : seen) EXPECT_EQ(bytes.find(token), std::string::npos) << token;

  auto again = start(keep());
  const uint16_t port2 = again->port();
  EXPECT_NE(again->log().find("kept places restored: 8 entries in 2 queues (age "),
            std::string::npos)
      << again->log();
  for (auto* people : {&p1, &p2}) {
    const std::string& q = people == &p1 ? q1 : q2;
    for (auto& p : *people) {
      if (p.id.empty() || (people == &p2 && &p < &p2[4])) continue;  // the four who left
      SCOPED_TRACE(q + " " + p.id);
      const auto now = look(port2, q, p.token);
      EXPECT_EQ(now.first, seen[p.token].first);
      EXPECT_EQ(withoutPendingAt(now.second), withoutPendingAt(seen[p.token].second));
    }
  }
  // The grace period's start moved on by the time the server was down, never back.
  auto before =
      json::parse(seen[p1[0].token].second).at("entries").at(0).at("pendingAt").as_int64();
  auto after = json::parse(look(port2, q1).second).at("entries").at(0).at("pendingAt").as_int64();
  EXPECT_GE(after, before);
  EXPECT_EQ(look(port2, q3), q3Before);

  // Tokens act: the marked head restores its place, one of q2 leaves, q3 numbers on from 3.
  Person back;
  ASSERT_TRUE(back.ws->connect(port2, "/q/" + q1 + "/ws"));
  ASSERT_TRUE(back.ws->sendText(R"({"type":"init","token":")" + p1[0].token + "\"}"));
  ASSERT_TRUE(until(*back.ws, "state"));
  ASSERT_TRUE(back.ws->sendText(R"({"type":"restore"})"));
  auto restored = until(*back.ws, "state");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->at("entries").at(0).at("status").as_string(), "active");
  Person leaver;
  leaver.id = p2[5].id;
  ASSERT_TRUE(leaver.ws->connect(port2, "/q/" + q2 + "/ws"));
  ASSERT_TRUE(leaver.ws->sendText(R"({"type":"init","token":")" + p2[5].token + "\"}"));
  ASSERT_TRUE(until(*leaver.ws, "state"));
  act(leaver, R"({"type":"done"})");
  EXPECT_EQ(json::parse(look(port2, q2).second).at("entries").as_array().size(), 2u);
  EXPECT_EQ(join(port2, q3, "next").number, 3);
}

TEST_F(KeepTest, KillAtRandomMomentsKeepsWhatWasAcknowledgedAnIntervalBefore) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr auto kInterval = 400ms;
  const auto env = keep({{"QUEUE_SERVER_KEEP_PLACES_INTERVAL", "400"},
                         {"QUEUE_SERVER_MAX_ENTRIES_PER_ADDRESS", "0"}});
  using Clock = std::chrono::steady_clock;
  struct Change {
    std::string queue, id;
    Clock::time_point joinedAck, leftAck = Clock::time_point::max();
    bool leaveSent = false;
  };
  std::vector<Change> changes;  // over all rounds: what the server acknowledged, and when
  std::vector<std::string> queues;

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto s = start(env);
    ASSERT_TRUE(s->running()) << s->log();
    const uint16_t port = s->port();
    if (queues.empty()) {
      for (int i = 0; i < 3; ++i) queues.push_back(create(port, "name=load"));
    }
    std::mutex mu;
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
      workers.emplace_back([&, t] {
        std::mt19937 local(seed + t + round * 7);
        std::vector<std::pair<Person, std::size_t>> mine;  // people of this worker, by change
        while (!stop) {
          if (mine.size() < 4 || local() % 3 != 0) {
            const std::string& q = queues[local() % queues.size()];
            Person p;
            if (!p.ws->connect(port, "/q/" + q + "/ws") || !p.ws->sendText(R"({"type":"init"})") ||
                !p.ws->sendText(R"({"type":"join","name":"n"})")) {
              continue;
            }
            std::optional<std::string> t;
            while ((t = p.ws->readText(3000ms)) && t->find("\"joined\"") == std::string::npos) {
            }
            if (!t) continue;
            auto v = json::parse(*t).as_object();
            std::lock_guard lock(mu);
            changes.push_back({q, std::string(v.at("yourEntryId").as_string()), Clock::now()});
            mine.emplace_back(std::move(p), changes.size() - 1);
          } else {
            auto [p, at] = std::move(mine.front());
            mine.erase(mine.begin());
            {
              std::lock_guard lock(mu);
              changes[at].leaveSent = true;
            }
            if (!p.ws->sendText(R"({"type":"done"})")) continue;
            // Acknowledged by the first snapshot without the entry.
            std::string id;
            {
              std::lock_guard lock(mu);
              id = changes[at].id;
            }
            for (std::optional<std::string> t; (t = p.ws->readText(3000ms));) {
              if (t->find("\"state\"") != std::string::npos && t->find(id) == std::string::npos) {
                std::lock_guard lock(mu);
                changes[at].leftAck = Clock::now();
                break;
              }
            }
          }
        }
      });
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(rng)));
    const auto killedAt = Clock::now();
    s->kill();
    stop = true;
    for (auto& w : workers) w.join();

    auto report = store::testing::checkFile(db());
    ASSERT_TRUE(report.ok()) << report.message();

    auto next = start(env);
    ASSERT_TRUE(next->running()) << next->log();
    std::set<std::string> present;
    for (const std::string& q : queues) {
      const json::value state = json::parse(look(next->port(), q).second);
      for (const auto& e : state.at("entries").as_array()) {
        present.insert(std::string(e.at("id").as_string()));
      }
    }
    std::set<std::string> known;
    for (const Change& c : changes) {
      known.insert(c.id);
      const bool joinedLongBefore = c.joinedAck + kInterval < killedAt;
      const bool leftLongBefore =
          c.leftAck != Clock::time_point::max() && c.leftAck + kInterval < killedAt;
      if (leftLongBefore) {
        EXPECT_FALSE(present.count(c.id))
            << "left " << c.id << " "
            << std::chrono::duration_cast<std::chrono::milliseconds>(killedAt - c.leftAck).count()
            << " ms before, joined "
            << std::chrono::duration_cast<std::chrono::milliseconds>(killedAt - c.joinedAck)
                   .count();
      } else if (joinedLongBefore && !c.leaveSent) {
        EXPECT_TRUE(present.count(c.id)) << "joined " << c.id;
      }
    }
    for (const std::string& id : present) EXPECT_TRUE(known.count(id)) << "invented " << id;
    // What this round's restart found is what the next round starts from.
    for (Change& c : changes) {
      if (!present.count(c.id) && c.leftAck == Clock::time_point::max()) c.leftAck = killedAt - 1h;
      if (present.count(c.id)) {
        // A leave that the kill lost; nobody holds the entry's connection any more.
        c.leftAck = Clock::time_point::max();
        c.leaveSent = true;
      }
    }
    next->kill();
  }
  EXPECT_EQ(checkStore().substr(0, 2), "0 ") << checkStore();
}

TEST_F(KeepTest, BadKeptRecordsCostOnlyTheirOwnQueue) {
  auto s = start(keep());
  std::vector<std::string> queues;
  std::vector<Person> people;
  for (int i = 0; i < 5; ++i) {
    queues.push_back(create(s->port(), "name=q" + std::to_string(i)));
    for (int j = 0; j < 2; ++j) people.push_back(join(s->port(), queues.back(), "p"));
  }
  terminate(*s);

  struct Damage {
    const char* name;
    std::function<std::string(std::string)> make;
    const char* logged;  // after "kept places of queue "ID" not restored: "
  };
  const Damage damages[] = {
      {"undecodable", [](std::string r) { return r.substr(0, r.size() / 2); }, "does not decode"},
      {"future version", [](std::string r) { return "\x09" + r.substr(1); }, "version 9 is newer"},
      {"counter below a number",
       [](std::string r) {
         auto k = places::decodeKept(r);
         k->counter = 1;
         return places::encodeKept(*k, TokenDigest("any key will do for digests kept"));
       },
       "contradicts itself: number 2 above the counter 1"},
  };
  editPlaces([&](store::Bucket& b) {
    for (std::size_t i = 0; i < std::size(damages); ++i) {
      auto r = b.get(queues[i]);
      ASSERT_TRUE(r) << queues[i];
      ASSERT_TRUE(b.put(queues[i], damages[i].make(std::string(*r))));
    }
    // The record of a queue that no longer exists is dropped without a word.
    ASSERT_TRUE(b.put("0badf00d", *b.get(queues[4])));
  });

  // The store tool finds each of them.
  const std::string checked = checkStore();
  EXPECT_EQ(checked.substr(0, 2), "1 ") << checked;
  for (std::size_t i = 0; i < std::size(damages); ++i) {
    EXPECT_NE(checked.find("kept record \"" + queues[i] + "\": " + damages[i].logged),
              std::string::npos)
        << checked;
  }

  auto again = start(keep());
  ASSERT_TRUE(again->running()) << again->log();
  const std::string log = again->log();
  for (std::size_t i = 0; i < std::size(damages); ++i) {
    SCOPED_TRACE(damages[i].name);
    EXPECT_NE(
        log.find("kept places of queue \"" + queues[i] + "\" not restored: " + damages[i].logged),
        std::string::npos)
        << log;
    EXPECT_EQ(json::parse(look(again->port(), queues[i]).second).at("entries").as_array().size(),
              0u);
  }
  EXPECT_EQ(log.find("0badf00d"), std::string::npos) << log;
  EXPECT_NE(log.find("kept places restored: 4 entries in 2 queues"), std::string::npos) << log;
  for (std::size_t i = std::size(damages); i < queues.size(); ++i) {
    EXPECT_EQ(look(again->port(), queues[i], people[2 * i].token).first,
              R"({"type":"hello","yourEntryId":")" + people[2 * i].id + "\"}");
  }
  terminate(*again);
  // The bad records and the stray one were removed at that start and are not met again.
  auto report = store::testing::checkFile(db());
  ASSERT_TRUE(report.ok()) << report.message();
  const auto kept = store::testing::bucketPairs(report.value(), std::string(places::kBucket));
  EXPECT_FALSE(kept.count("0badf00d"));
  auto third = start(keep());
  EXPECT_EQ(third->log().find("not restored"), std::string::npos) << third->log();
}

TEST_F(KeepTest, MaxAgeAndTheSwitchOff) {
  auto s = start(keep());
  const std::string q = create(s->port(), "name=aged");
  Person p = join(s->port(), q, "Аня");
  terminate(*s);
  // The server was last known to hold these places an hour ago.
  auto age = [&](int64_t seconds) {
    editPlaces([&](store::Bucket& b) {
      auto h = places::decodeHeader(std::string(*b.get(places::kHeaderKey)));
      ASSERT_TRUE(h) << h.message();
      h->aliveAt = toMs(systemNow()) - seconds * 1000;
      ASSERT_TRUE(b.put(places::kHeaderKey, places::encodeHeader(*h)));
    });
  };
  auto entries = [&](uint16_t port) {
    return json::parse(look(port, q).second).at("entries").as_array().size();
  };

  // No limit: restored whatever the age.
  age(3600);
  auto unlimited = start(keep({{"QUEUE_SERVER_KEEP_PLACES_MAX_AGE", "0"}}));
  EXPECT_NE(unlimited->log().find("kept places restored: 1 entries in 1 queues (age 360"),
            std::string::npos)
      << unlimited->log();
  EXPECT_EQ(entries(unlimited->port()), 1u);
  terminate(*unlimited);

  // The switch off: the store written with it on loads as it always did, nothing is said about
  // it, and SIGTERM ends the process as the signal does.
  auto off = start({});
  EXPECT_EQ(entries(off->port()), 0u);
  EXPECT_EQ(off->log().find("corrupt"), std::string::npos) << off->log();
  EXPECT_EQ(off->log().find("kept"), std::string::npos) << off->log();
  EXPECT_EQ(look(off->port(), q, p.token).first, R"({"type":"hello","yourEntryId":null})");
  off->signal(SIGTERM);
  EXPECT_EQ(off->wait(60s), 128 + SIGTERM);
  EXPECT_EQ(off->log().find("stopping"), std::string::npos) << off->log();
  EXPECT_EQ(checkStore().substr(0, 2), "0 ") << checkStore();

  // Older than the default limit: not restored, removed, and the age is said.
  age(3600);
  auto aged = start(keep());
  EXPECT_NE(aged->log().find("kept places not restored: kept 360"), std::string::npos)
      << aged->log();
  EXPECT_NE(aged->log().find("longer than QUEUE_SERVER_KEEP_PLACES_MAX_AGE (1800 s)"),
            std::string::npos);
  EXPECT_EQ(entries(aged->port()), 0u);
  terminate(*aged);
  auto after = start(keep());
  EXPECT_NE(after->log().find("kept places restored: 0 entries in 0 queues"), std::string::npos)
      << after->log();
}

TEST_F(KeepTest, SettingsThatDoNotParseEndStartUp) {
  const std::map<std::string, std::string> bad[] = {
      {{"QUEUE_SERVER_KEEP_PLACES", "yes"}},
      {{"QUEUE_SERVER_KEEP_PLACES", "1"}, {"QUEUE_SERVER_KEEP_PLACES_INTERVAL", "0"}},
      {{"QUEUE_SERVER_KEEP_PLACES", "1"}, {"QUEUE_SERVER_KEEP_PLACES_INTERVAL", "1s"}},
      {{"QUEUE_SERVER_KEEP_PLACES", "1"}, {"QUEUE_SERVER_KEEP_PLACES_MAX_AGE", "-1"}},
  };
  for (const auto& env : bad) {
    auto e = env;
    e.emplace("DB_PATH", db());
    ServerProcess p(e);
    EXPECT_FALSE(p.waitReady());
    EXPECT_EQ(p.wait(30s), 1);
    EXPECT_NE(p.log().find("bad QUEUE_SERVER_KEEP_PLACES"), std::string::npos) << p.log();
  }
}

}  // namespace
}  // namespace qs::testing
