#include "registry/registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "common/after_strand.hpp"
#include "metrics/scrape.hpp"
#include "store/file.hpp"
#include "store/fillable_file.hpp"
#include "store/invariants.hpp"
#include "store/seed.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

namespace qs::registry {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// 86,400,000 ms. The tests take 14 of these, 1,209,600,000 ms, as the idle time a queue may reach
// and still be kept.
constexpr int64_t kDay = 24LL * 60 * 60 * 1000;
constexpr int64_t kNow = 1'800'000'000'000;  // the tests' "now", in Unix milliseconds

TimePoint at(int64_t ms, int64_t extraNs = 0) {
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(milliseconds(ms)) +
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(extraNs)));
}

// Captures what is written to standard error while it lives.
class StderrCapture {
 public:
  // Works on descriptor 2 itself, so it catches output whichever way the code writes to standard
  // error. Text still buffered is flushed first, or it would end up in the capture.
  StderrCapture() {
    std::fflush(stderr);
    // The process id keeps test programs running side by side apart. Within one process the name
    // is fixed, so two captures must not be alive at once.
    path_ = fs::temp_directory_path() / ("stderr-" + std::to_string(::getpid()) + ".txt");
    saved_ = ::dup(2);
    FILE* f = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(f), 2);
    // Descriptor 2 now refers to the same open file, so closing the stream does not end the
    // capture.
    std::fclose(f);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, so output written after this call goes to the real standard
  // error again. A second call reads the same file and gives the same text.
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void restore() {
    // A negative saved_ means already restored; this lets the destructor follow text() without
    // closing the descriptor twice.
    if (saved_ < 0) return;
    // Must come while descriptor 2 still points at the file, or buffered text would be missing
    // from the capture.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path path_;
  int saved_ = -1;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path("queues.db");
    io_thread_ = std::thread([this] {
      // Without the guard, run() would return at once, as there is no work yet when the thread
      // starts.
      auto guard = boost::asio::make_work_guard(io_);
      io_.run();
    });
  }
  void TearDown() override {
    // The registry goes first, while its executor still runs. The guard keeps run() from returning
    // by itself, so stop() has to precede the join.
    reg_.reset();
    io_.stop();
    io_thread_.join();
  }

  // Stores raw records under their keys, as an earlier installation would have.
  void seed(const std::vector<std::pair<std::string, std::string>>& records) {
    auto r = testutil::seedQueues(path_, records);
    ASSERT_TRUE(r.ok()) << r.message();
  }

  // Opens the file a second time, so a test must reset reg_ before calling it. While the registry
  // holds the file, the open gives up after 100 ms and the answer is nullopt, the same as for a
  // missing key.
  std::optional<std::string> stored(const std::string& key) {
    std::optional<std::string> out;
    store::Options opts;
    opts.lockWait = milliseconds(100);
    auto db = store::open(path_, opts);
    if (!db) return std::nullopt;
    (void)db.value()->view([&](store::Tx& tx) -> Result<void> {
      auto b = tx.bucket("queues");
      if (!b) return {};
      if (auto v = b->get(key)) out = std::string(*v);
      return {};
    });
    (void)db.value()->close();
    return out;
  }

  void openRegistry(decltype(Options::wrapFile) wrapFile = nullptr) {
    Options o;
    o.clock = [this] { return now_; };
    o.lockWait = milliseconds(200);
    o.wrapFile = std::move(wrapFile);
    o.touchDelay = touchDelay_;
    auto r = Registry::open(path_, io_.get_executor(), o);
    ASSERT_TRUE(r.ok()) << r.message();
    reg_ = std::move(r).value();
  }

  std::shared_ptr<QueueInstance> create(const std::string& name) {
    std::promise<Result<std::shared_ptr<QueueInstance>>> done;
    reg_->create(name,
                 [&](Result<std::shared_ptr<QueueInstance>> r) { done.set_value(std::move(r)); });
    auto r = done.get_future().get();
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : nullptr;
  }

  testutil::TempDir dir_{"registry-test"};
  std::string path_;
  boost::asio::io_context io_;
  std::thread io_thread_;
  TimePoint now_ = at(kNow);
  milliseconds touchDelay_ = Options{}.touchDelay;
  std::shared_ptr<Registry> reg_;
};

TEST(Record, EncodeAndDecode) {
  EXPECT_EQ(
      encodeMeta({"0a1b2c3d", "Каб <1> & \"2\"", 5, 7}),
      "{\"id\":\"0a1b2c3d\",\"name\":\"Каб \\u003c1\\u003e \\u0026 \\\"2\\\"\",\"createdAt\":5,"
      "\"lastActiveAt\":7}");
  struct Case {
    const char* text;
    bool ok;
    QueueMeta want;
  };
  const Case cases[] = {
      {R"({"id":"a","name":"n","createdAt":1,"lastActiveAt":2})", true, {"a", "n", 1, 2}},
      {R"({"ID":"a","Name":"n","CREATEDAT":1})", true, {"a", "n", 1, 0}},
      {R"({"id":"a","extra":{"x":[1,2]},"name":null})", true, {"a", "", 0, 0}},
      {R"({"id":"a","createdAt":"1"})", false, {}},
      {R"({"id":"a","createdAt":1.5})", false, {}},
      {"not json", false, {}},
      {"[]", false, {}},
      {"", false, {}},
      // The stored form itself, and texts that differ from it by one detail: each must read as
      // the general rules say, whichever way it is read.
      {R"({"id":"0a1b2c3d","name":"Очередь 1","createdAt":-5,"lastActiveAt":0})",
       true,
       {"0a1b2c3d", "Очередь 1", -5, 0}},
      {R"({"id":"a","name":"n","createdAt":1,"lastActiveAt":2,"id":"b"})", true, {"b", "n", 1, 2}},
      {R"({"id":"a","NAME":"n","createdAt":1,"lastActiveAt":2})", true, {"a", "n", 1, 2}},
      {R"({"id":"a","name":"n\"m\u0026","createdAt":1,"lastActiveAt":2})",
       true,
       {"a", "n\"m&", 1, 2}},
      {" {\"id\":\"a\",\"name\":\"n\",\"createdAt\":1,\"lastActiveAt\":2}\n",
       true,
       {"a", "n", 1, 2}},
      {R"({"id":"a","name":"n","createdAt":1000000000000000000,"lastActiveAt":-9223372036854775808})",
       true,
       {"a", "n", 1000000000000000000, INT64_MIN}},
      {R"({"id":"a","name":"n","createdAt":9223372036854775808,"lastActiveAt":2})", false, {}},
      {R"({"id":"a","name":"n","createdAt":01,"lastActiveAt":2})", false, {}},
      {R"({"id":"a","name":"n","createdAt":-,"lastActiveAt":2})", false, {}},
      {R"({"id":"a","name":"n","createdAt":1e3,"lastActiveAt":2})", false, {}},
      {"{\"id\":\"a\",\"name\":\"n\xff\xc0\xaf\",\"createdAt\":1,\"lastActiveAt\":2}",
       true,
       {"a", "n\uFFFD\uFFFD\uFFFD", 1, 2}},
      {"{\"id\":\"a\",\"name\":\"n\tm\",\"createdAt\":1,\"lastActiveAt\":2}", false, {}},
      {R"({"id":"a","name":"n","createdAt":1,"lastActiveAt":2)", false, {}},
      // An unlisted queue's record, as written and otherwise.
      {R"({"id":"a","name":"n","createdAt":1,"lastActiveAt":2,"unlisted":true})",
       true,
       {"a", "n", 1, 2, true}},
      {R"({"id":"a","name":"n","createdAt":1,"lastActiveAt":2,"unlisted":false})",
       true,
       {"a", "n", 1, 2}},
      {R"({"unlisted":true,"id":"a","name":"n","createdAt":1,"lastActiveAt":2})",
       true,
       {"a", "n", 1, 2, true}},
      {R"({"id":"a","name":"n","createdAt":1,"lastActiveAt":2,"Unlisted":true})",
       true,
       {"a", "n", 1, 2, true}},
      {R"({"id":"a","name":"n","createdAt":1,"lastActiveAt":2,"unlisted":true,"x":0})",
       true,
       {"a", "n", 1, 2, true}},
      {R"({"id":"a","name":"n","createdAt":1,"lastActiveAt":2,"unlisted":1})", false, {}},
      {R"({"id":"a","name":"n","createdAt":1,"lastActiveAt":2,"unlisted":tru})", false, {}},
  };
  for (const Case& c : cases) {
    auto r = decodeMeta(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r->ID, c.want.ID) << c.text;
    EXPECT_EQ(r->Name, c.want.Name) << c.text;
    EXPECT_EQ(r->CreatedAt, c.want.CreatedAt) << c.text;
    EXPECT_EQ(r->LastActiveAt, c.want.LastActiveAt) << c.text;
    EXPECT_EQ(r->Unlisted, c.want.Unlisted) << c.text;
  }
  EXPECT_EQ(encodeMeta({"0a1b2c3d", "n", 5, 7, true}),
            R"({"id":"0a1b2c3d","name":"n","createdAt":5,"lastActiveAt":7,"unlisted":true})");
}

TEST(Inactivity, BoundaryAtFullPrecision) {
  const int64_t limit = 14 * kDay;
  // Idle for exactly 14 days still counts as active; the comparison is strict.
  EXPECT_FALSE(inactive(kNow - limit, at(kNow)));
  EXPECT_TRUE(inactive(kNow - limit, at(kNow, 1)));  // one nanosecond past the limit
  EXPECT_TRUE(inactive(kNow - limit - 1, at(kNow)));
  // A last activity in the future, as after the clock was set back, counts as active.
  EXPECT_FALSE(inactive(kNow + 5 * kDay, at(kNow)));
  // Zero is what a record without lastActiveAt decodes to, so such a queue counts as idle since
  // 1970.
  EXPECT_TRUE(inactive(0, at(kNow)));
  // Hostile times do not overflow.
  EXPECT_TRUE(inactive(INT64_MIN, at(kNow)));
  // The extremes rule out plain arithmetic: kNow - INT64_MIN does not fit in int64_t, and neither
  // does INT64_MAX milliseconds expressed in nanoseconds.
  EXPECT_FALSE(inactive(INT64_MAX, at(kNow)));
}

TEST_F(RegistryTest, NewFileStartsEmpty) {
  openRegistry();
  EXPECT_EQ(reg_->listJSON(), "[]");
  EXPECT_EQ(reg_->size(), 0u);
}

TEST_F(RegistryTest, LoadKeepsActiveRecordsAndSkipsTheRest) {
  const int64_t limit = 14 * kDay;
  seed({
      {"00000001", R"({"id":"00000001","name":"edge","createdAt":1,"lastActiveAt":)" +
                       std::to_string(kNow - limit) + "}"},
      {"00000002", R"({"id":"00000002","name":"old","createdAt":2,"lastActiveAt":)" +
                       std::to_string(kNow - limit - 1) + "}"},
      {"00000003", R"({"id":"00000003","name":"future","createdAt":3,"lastActiveAt":)" +
                       std::to_string(kNow + kDay) + "}"},
      {"00000004", R"({"id":"00000004","name":"never","createdAt":4})"},
      {"00000005", "not json"},
      {"00000006", R"({"id":"0000000f","name":"moved","createdAt":6,"lastActiveAt":)" +
                       std::to_string(kNow) + "}"},
  });
  StderrCapture err;
  openRegistry();
  const std::string log = err.text();
  EXPECT_NE(log.find(" skipping corrupt queue 00000005: "), std::string::npos) << log;
  EXPECT_EQ(log.find("00000002"), std::string::npos) << log;
  EXPECT_NE(reg_->get("00000001"), nullptr);
  EXPECT_EQ(reg_->get("00000002"), nullptr);
  EXPECT_NE(reg_->get("00000003"), nullptr);
  EXPECT_EQ(reg_->get("00000004"), nullptr);
  EXPECT_EQ(reg_->get("00000006"), nullptr);
  ASSERT_NE(reg_->get("0000000f"), nullptr);
  EXPECT_EQ(reg_->get("0000000f")->meta.Name, "moved");
  EXPECT_EQ(reg_->listJSON(), R"([{"id":"00000001","name":"edge","createdAt":1,"count":0},)"
                              R"({"id":"00000003","name":"future","createdAt":3,"count":0},)"
                              R"({"id":"0000000f","name":"moved","createdAt":6,"count":0}])");
  // Skipped records stay in the file.
  reg_.reset();
  EXPECT_TRUE(stored("00000002").has_value());
  EXPECT_TRUE(stored("00000005").has_value());
}

// A store of many queues is loaded in runs side by side; the outcome is the one of reading the
// records one after another: every queue live once, the later of two records naming one
// identifier wins, corrupt records are logged in key order.
TEST_F(RegistryTest, LoadOfManyRecordsMatchesLoadingThemInOrder) {
  constexpr int kRecords = 20000;
  std::vector<std::pair<std::string, std::string>> records;
  auto key = [](int i) {
    char k[9];
    std::snprintf(k, sizeof k, "%08x", i);
    return std::string(k);
  };
  for (int i = 0; i < kRecords; ++i) {
    std::string id = key(i), name = "q" + std::to_string(i);
    if (i == kRecords - 1) {
      id = key(1);  // names the first records' identifier again, from the far end of the store
      name = "later";
    }
    records.emplace_back(key(i), R"({"id":")" + id + R"(","name":")" + name + R"(","createdAt":)" +
                                     std::to_string(i) + R"(,"lastActiveAt":)" +
                                     std::to_string(kNow) + "}");
  }
  records[kRecords / 2].second = "not json";
  records[10].second = "[]";
  seed(records);
  StderrCapture err;
  openRegistry();
  const std::string log = err.text();
  const auto first = log.find(" skipping corrupt queue " + key(10) + ": ");
  const auto second = log.find(" skipping corrupt queue " + key(kRecords / 2) + ": ");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_EQ(reg_->size(), static_cast<std::size_t>(kRecords - 3));
  ASSERT_NE(reg_->get(key(1)), nullptr);
  EXPECT_EQ(reg_->get(key(1))->meta.Name, "later");
  EXPECT_EQ(reg_->get(key(kRecords - 1)), nullptr);
  for (int i : {0, 2, kRecords / 2 - 1, kRecords / 2 + 1, kRecords - 2}) {
    auto q = reg_->get(key(i));
    ASSERT_NE(q, nullptr) << i;
    EXPECT_EQ(q->meta.Name, "q" + std::to_string(i));
    EXPECT_EQ(q->meta.CreatedAt, i);
  }
}

TEST_F(RegistryTest, CreateWritesTheRecordFirst) {
  openRegistry();
  auto q = create("Кабинет 428");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->meta.ID.size(), 8u);
  EXPECT_EQ(q->meta.CreatedAt, kNow);
  EXPECT_EQ(reg_->get(q->meta.ID), q);
  auto list = reg_->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Count, 0);
  reg_.reset();
  EXPECT_EQ(stored(q->meta.ID),
            "{\"id\":\"" + q->meta.ID + "\",\"name\":\"Кабинет 428\",\"createdAt\":" +
                std::to_string(kNow) + ",\"lastActiveAt\":" + std::to_string(kNow) + "}");
}

TEST_F(RegistryTest, ListIsOldestFirst) {
  openRegistry();
  for (int i = 0; i < 5; ++i) {
    now_ = at(kNow - i * 1000);
    create("q" + std::to_string(i));
  }
  auto list = reg_->list();
  ASSERT_EQ(list.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(list[i].Name, "q" + std::to_string(4 - i));

  // Queues of the same millisecond come by identifier, the same way after a restart.
  now_ = at(kNow + 1000);
  for (int i = 0; i < 20; ++i) create("same");
  for (int run = 0; run < 2; ++run) {
    list = reg_->list();
    ASSERT_EQ(list.size(), 25u);
    for (std::size_t i = 6; i < list.size(); ++i) EXPECT_LT(list[i - 1].ID, list[i].ID) << run;
    reg_.reset();
    openRegistry();
  }
}

// Reads through the registry's own store, so unlike stored() it works while the registry is open.
// A missing bucket and a missing key both give nullopt.
std::optional<std::string> liveRecord(Registry& reg, const std::string& id) {
  std::optional<std::string> out;
  (void)reg.db().view([&](store::Tx& tx) -> Result<void> {
    if (auto b = tx.bucket("queues"))
      if (auto v = b->get(id)) out = std::string(*v);
    return {};
  });
  return out;
}

// An unlisted queue is live and stored like any other, and stays out of the list, after a join
// rewrote its record and after a restart.
TEST_F(RegistryTest, AnUnlistedQueueStaysOutOfTheListOnly) {
  openRegistry();
  auto listed = create("open");
  std::promise<Result<std::shared_ptr<QueueInstance>>> done;
  reg_->create("private", true,
               [&](Result<std::shared_ptr<QueueInstance>> r) { done.set_value(std::move(r)); });
  auto made = done.get_future().get();
  ASSERT_TRUE(made.ok());
  const std::string id = made.value()->meta.ID;
  const std::string onlyListed = R"([{"id":")" + listed->meta.ID +
                                 R"(","name":"open","createdAt":)" + std::to_string(kNow) +
                                 R"(,"count":0}])";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "live" : "after a restart");
    ASSERT_NE(reg_->get(id), nullptr);
    EXPECT_TRUE(reg_->get(id)->meta.Unlisted);
    EXPECT_EQ(reg_->listJSON(), onlyListed);
    EXPECT_EQ(reg_->list().size(), 1u);
    EXPECT_EQ(reg_->size(), 2u);
    now_ = at(kNow + 1000);
    reg_->touch(id);
    reg_->flushStore();
    EXPECT_EQ(liveRecord(*reg_, id).value_or(""),
              R"({"id":")" + id + R"(","name":"private","createdAt":)" + std::to_string(kNow) +
                  R"(,"lastActiveAt":)" + std::to_string(kNow + 1000) + R"(,"unlisted":true})");
    reg_.reset();
    openRegistry();
  }
}

TEST_F(RegistryTest, TouchRecordsActivityAndSkipsMissingRecords) {
  openRegistry();
  auto q = create("a");
  now_ = at(kNow + 5000);
  reg_->touch(q->meta.ID);
  reg_->flushStore();
  auto rec = decodeMeta(liveRecord(*reg_, q->meta.ID).value_or(""));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->LastActiveAt, kNow + 5000);
  EXPECT_EQ(rec->CreatedAt, kNow);
  EXPECT_EQ(rec->Name, "a");

  // A record deleted behind the directory's back is not written again without its name.
  ASSERT_TRUE(reg_->db()
                  .update([&](store::Tx& tx) -> Result<void> {
                    return tx.bucket("queues")->del(q->meta.ID);
                  })
                  .ok());
  reg_->touch(q->meta.ID);
  reg_->flushStore();
  EXPECT_FALSE(liveRecord(*reg_, q->meta.ID).has_value());

  // Unknown identifiers change nothing.
  reg_->touch("ffffffff");
  reg_->flushStore();
  EXPECT_FALSE(liveRecord(*reg_, "ffffffff").has_value());
}

// The places of one person, as kept places would put them back: the queue then counts one.
queue::KeptState onePerson() {
  queue::KeptState k;
  k.counter = 1;
  queue::Entry e;
  e.ID = "e1";
  e.Number = 1;
  e.Name = "Аня";
  e.token = "t1";
  k.entries.push_back(std::move(e));
  return k;
}

// A queue, loaded or made, holds no hub until something wakes it; from then on it keeps that
// one hub, which its row in the list counts through.
TEST_F(RegistryTest, AQueueGetsItsHubWhenWokenAndKeepsIt) {
  seed({{"00000001", R"({"id":"00000001","name":"loaded","createdAt":1,"lastActiveAt":)" +
                         std::to_string(kNow) + "}"}});
  openRegistry();
  const auto made = create("made");
  for (const auto& q : {reg_->get("00000001"), made}) {
    SCOPED_TRACE(q->meta.Name);
    EXPECT_EQ(q->hub(), nullptr);
    auto hub = reg_->wake(q);
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(q->hub(), hub.get());
    EXPECT_EQ(reg_->wake(q), hub);
    EXPECT_EQ(reg_->wake(reg_->get(q->meta.ID)), hub);
    ASSERT_TRUE(hub->restoreKept(onePerson(), nullptr));
  }
  EXPECT_EQ(reg_->listJSON(), R"([{"id":"00000001","name":"loaded","createdAt":1,"count":1},)"
                              R"({"id":")" +
                                  made->meta.ID + R"(","name":"made","createdAt":)" +
                                  std::to_string(kNow) + R"(,"count":1}])");
}

// Once a queue is taken out of the directory, or the registry is sealed for the orderly stop,
// no hub is made for it: one it had stays its hub, stopped by the removal (it takes no places
// then) and still running after the seal, which only stops the making; one it lacked it never
// gets, as nothing would ever stop it.
TEST_F(RegistryTest, NoHubIsMadeAfterARemovalOrTheSeal) {
  struct Case {
    const char* name;
    bool wokenBefore;
    std::function<void(Registry&, const std::string& id)> end;
    bool stops;
  };
  const Case cases[] = {
      {"dropped with a hub", true, [](Registry& r, const std::string& id) { r.drop(id); }, true},
      {"dropped without one", false, [](Registry& r, const std::string& id) { r.drop(id); }, true},
      {"swept with a hub", true,
       [this](Registry& r, const std::string&) {
         now_ = at(kNow + 15 * kDay);
         r.runCleanup();
       },
       true},
      {"swept without one", false,
       [this](Registry& r, const std::string&) {
         now_ = at(kNow + 15 * kDay);
         r.runCleanup();
       },
       true},
      {"sealed with a hub", true, [](Registry& r, const std::string&) { (void)r.sealHubs(); },
       false},
      {"sealed without one", false, [](Registry& r, const std::string&) { (void)r.sealHubs(); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg_.reset();
    fs::remove(path_);
    now_ = at(kNow);
    openRegistry();
    auto q = create("q");
    std::shared_ptr<hub::Hub> before = c.wokenBefore ? reg_->wake(q) : nullptr;
    c.end(*reg_, q->meta.ID);
    auto after = reg_->wake(q);
    EXPECT_EQ(after, before);
    EXPECT_EQ(q->hub(), before.get());
    if (after) {
      EXPECT_EQ(after->restoreKept(onePerson(), nullptr), !c.stops);
    }
  }
}

// The seal hands over every hub made so far, once each, and none of the queues never woken.
TEST_F(RegistryTest, TheSealHandsOverEveryHubMade) {
  openRegistry();
  std::vector<std::shared_ptr<QueueInstance>> qs;
  for (int i = 0; i < 5; ++i) qs.push_back(create("q" + std::to_string(i)));
  std::set<hub::Hub*> woken;
  for (int i : {0, 3, 4}) woken.insert(reg_->wake(qs[i]).get());
  const auto sealed = reg_->sealHubs();
  std::set<hub::Hub*> got;
  for (const auto& h : sealed) EXPECT_TRUE(got.insert(h.get()).second);
  EXPECT_EQ(got, woken);
  EXPECT_EQ(reg_->wake(qs[1]), nullptr);
}

TEST_F(RegistryTest, SweepRemovesQueuesIdlePastTheLimit) {
  const int64_t limit = 14 * kDay;
  seed({
      {"0000000a",
       R"({"id":"0000000a","name":"a","createdAt":1,"lastActiveAt":)" + std::to_string(kNow) + "}"},
      {"0000000b", R"({"id":"0000000b","name":"b","createdAt":2,"lastActiveAt":)" +
                       std::to_string(kNow + 1) + "}"},
  });
  openRegistry();
  now_ = at(kNow + limit + 1);  // a: one millisecond past the limit; b: exactly at it
  auto removed = [] {
    return qs::testing::sample(metrics::exposition({}), "queue_server_sweep_removed_total")
        .value_or(-1);
  };
  const double removed0 = removed();
  StderrCapture err;
  reg_->runCleanup();
  EXPECT_EQ(removed(), removed0 + 1);
  const std::string log = err.text();
  EXPECT_NE(log.find(" removing inactive queue 0000000a\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("0000000b"), std::string::npos) << log;
  EXPECT_EQ(reg_->get("0000000a"), nullptr);
  EXPECT_NE(reg_->get("0000000b"), nullptr);
  EXPECT_FALSE(liveRecord(*reg_, "0000000a").has_value());
  EXPECT_TRUE(liveRecord(*reg_, "0000000b").has_value());
}

// The store's file with a hand on its data syncs: the next one can be held until released, and
// later ones can be made to fail.
struct SyncControl {
  // Guards all the fields below, which the test and the committing thread share.
  std::mutex mu;
  std::condition_variable cv;
  // Set by the test and cleared by the sync that it catches, so one hold() stops one sync.
  bool holdNext = false;
  bool holding = false;
  int passing = 0;  // syncs that pass before the failing ones
  int failing = 0;

  // Call this before starting the write whose sync is to be caught.
  void hold() {
    std::lock_guard lock(mu);
    holdNext = true;
  }
  void awaitHeld() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  // The counts are set under the same lock that frees the held sync, so they are in place before
  // any later sync can look at them. The held sync itself is not counted.
  void release(int thenPass = 0, int thenFail = 0) {
    std::lock_guard lock(mu);
    passing = thenPass;
    failing = thenFail;
    holding = false;
    cv.notify_all();
  }
};

// Intercepts dataSync() alone. A hold takes precedence over the counts, then syncs pass until
// passing is used up, then failing of them fail, and after that they go through again.
class ControlledFile : public store::FileWrapper {
 public:
  ControlledFile(std::unique_ptr<File> f, std::shared_ptr<SyncControl> c)
      : FileWrapper(std::move(f)), c_(std::move(c)) {}
  Result<void> dataSync() override {
    {
      // Held for the decision only. The real sync runs after the scope ends, so a slow disk does
      // not block the test's calls on SyncControl.
      std::unique_lock lock(c_->mu);
      if (c_->holdNext) {
        c_->holdNext = false;
        c_->holding = true;
        c_->cv.notify_all();
        // Waiting gives up the mutex, which release() needs in order to end the wait.
        c_->cv.wait(lock, [&] { return !c_->holding; });
      } else if (c_->passing > 0) {
        --c_->passing;
      } else if (c_->failing > 0) {
        --c_->failing;
        // Returns without syncing the real file, so the store sees the error a failing disk would
        // give.
        return fail("Input/output error");
      }
    }
    return inner().dataSync();
  }

 private:
  std::shared_ptr<SyncControl> c_;
};

// The returned function holds its own share of the control, so the control lives as long as a file
// that uses it.
auto controlled(std::shared_ptr<SyncControl> c) {
  return [c](std::unique_ptr<store::File> f) -> std::unique_ptr<store::File> {
    return std::make_unique<ControlledFile>(std::move(f), c);
  };
}

using Made = Result<std::shared_ptr<QueueInstance>>;

// Writes that wait while a commit runs, and the moment they are all queued.
class GroupCommitTest : public RegistryTest {
 protected:
  // Starts a create whose commit is held in its data sync; the test then queues more work.
  void holdACommit() {
    sync_->hold();
    first_ = std::async(std::launch::async, [this] { return create("first"); });
    sync_->awaitHeld();
  }
  std::future<Made> startCreate(const std::string& name) {
    auto p = std::make_shared<std::promise<Made>>();
    auto f = p->get_future();
    reg_->create(name, [p](Made r) { p->set_value(std::move(r)); });
    return f;
  }
  void awaitWaiting(std::size_t n) {
    for (int i = 0; i < 10000 && reg_->waitingWrites() != n; ++i)
      std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(reg_->waitingWrites(), n);
  }
  int64_t storedActivity(const std::string& id) {
    auto rec = decodeMeta(liveRecord(*reg_, id).value_or(""));
    return rec.ok() ? rec->LastActiveAt : -1;
  }

  std::shared_ptr<SyncControl> sync_ = std::make_shared<SyncControl>();
  // Destroying a future from std::async waits for its task, so a held commit must be released
  // before this goes away.
  std::future<std::shared_ptr<QueueInstance>> first_;
};

TEST_F(GroupCommitTest, WaitingCreatesTouchesAndDeletesShareOneCommit) {
  openRegistry(controlled(sync_));
  auto touched = create("touched");
  auto gone = create("gone");
  // Taken after both setup creates, so the difference at the end counts just the commits under
  // test.
  const uint64_t before = reg_->db().stats().txId;

  holdACommit();
  now_ = at(kNow + 5000);
  std::vector<std::future<Made>> later;
  for (int i = 0; i < 3; ++i) later.push_back(startCreate("later" + std::to_string(i)));
  reg_->touch(touched->meta.ID);
  reg_->touch(touched->meta.ID);  // a second join before the commit adds no second write
  // Runs on its own thread so that a wait for the commit cannot keep the test from reaching
  // release().
  std::thread dropper([&] { reg_->drop(gone->meta.ID); });
  // Three creates, one touch, since the second merges into the first, and one delete.
  awaitWaiting(5);
  // The dropped queue left the directory at once; the waiting creates are not live before
  // their commit.
  EXPECT_EQ(reg_->size(), 1u);
  sync_->release();

  ASSERT_NE(first_.get(), nullptr);
  std::set<std::string> ids;
  for (auto& f : later) {
    Made r = f.get();
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(reg_->get(r.value()->meta.ID), r.value());
    EXPECT_EQ(r.value()->meta.CreatedAt, kNow + 5000);
    ids.insert(r.value()->meta.ID);
  }
  dropper.join();
  EXPECT_EQ(ids.size(), 3u);
  // Five waiting writes in separate commits would have given before + 6.
  EXPECT_EQ(reg_->db().stats().txId, before + 2);  // the held commit, then one for the rest
  for (const std::string& id : ids) EXPECT_TRUE(liveRecord(*reg_, id).has_value()) << id;
  EXPECT_EQ(storedActivity(touched->meta.ID), kNow + 5000);
  EXPECT_FALSE(liveRecord(*reg_, gone->meta.ID).has_value());
  EXPECT_EQ(reg_->get(gone->meta.ID), nullptr);
}

// A create handed in on a request's strand is committed by that same thread once it has left
// the strand, not while it holds it; what arrives meanwhile waits for the store thread's commit.
TEST_F(GroupCommitTest, ARequestThreadCommitsItsCreateOnceItLeavesTheStrand) {
  openRegistry(controlled(sync_));
  sync_->hold();
  struct Seen {
    std::size_t waitingInside = 0;
    std::thread::id thread, answeredOn;
    std::optional<Made> made;
  };
  auto request = std::async(std::launch::async, [this] {
    Seen seen;
    seen.thread = std::this_thread::get_id();
    {
      // Stands for the request's strand. The commit happens when this object goes out of scope,
      // and seen, declared outside the block, is still alive for the callback to fill.
      AfterStrand leaving;
      reg_->create("here", [&seen](Made r) {
        seen.made = std::move(r);
        seen.answeredOn = std::this_thread::get_id();
      });
      // Read inside the scope: a 1 here shows that create() left its write waiting.
      seen.waitingInside = reg_->waitingWrites();
    }
    return seen;
  });
  sync_->awaitHeld();  // the request's thread, its strand left, waits in the commit's data sync
  std::thread::id laterOn;
  auto p = std::make_shared<std::promise<Made>>();
  auto laterMade = p->get_future();
  reg_->create("later", [p, &laterOn](Made r) {
    // Set before the promise, so the test may read it once the future is ready.
    laterOn = std::this_thread::get_id();
    p->set_value(std::move(r));
  });
  awaitWaiting(1);
  sync_->release();

  Seen seen = request.get();
  EXPECT_EQ(seen.waitingInside, 1u);  // nothing committed while the strand was held
  ASSERT_TRUE(seen.made.has_value());
  ASSERT_TRUE(seen.made->ok()) << seen.made->message();
  EXPECT_EQ(seen.answeredOn, seen.thread);
  Made later = laterMade.get();
  ASSERT_TRUE(later.ok()) << later.message();
  // The later create was answered on another thread, so the request did not have to commit work
  // that arrived behind its own.
  EXPECT_NE(laterOn, seen.thread);
  for (const auto& q : {seen.made->value(), later.value()}) {
    EXPECT_EQ(reg_->get(q->meta.ID), q);
    EXPECT_TRUE(liveRecord(*reg_, q->meta.ID).has_value());
  }
}

TEST_F(GroupCommitTest, TouchesWaitForTheirPeriodOrTheNextWriteAndShareOneCommit) {
  enum class By { period, create, close };
  struct Case {
    const char* name;
    milliseconds delay;
    By by;
  };
  const Case cases[] = {
      {"the period ends", milliseconds(20), By::period},
      {"a create takes them along", std::chrono::hours(1), By::create},
      {"closing the registry writes them", std::chrono::hours(1), By::close},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(path_);
    touchDelay_ = tc.delay;
    now_ = at(kNow);
    openRegistry();
    auto a = create("a"), b = create("b");
    const uint64_t before = reg_->db().stats().txId;
    now_ = at(kNow + 5000);
    reg_->touch(a->meta.ID);
    reg_->touch(b->meta.ID);
    reg_->touch(a->meta.ID);
    switch (tc.by) {
      case By::period:
        // No flush: the period alone starts the commit.
        awaitWaiting(0);
        reg_->flushStore();
        break;
      case By::create:
        awaitWaiting(2);
        ASSERT_NE(create("c"), nullptr);
        break;
      case By::close:
        awaitWaiting(2);
        reg_.reset();
        openRegistry();
        break;
    }
    if (tc.by != By::close) {
      EXPECT_EQ(reg_->db().stats().txId, before + 1);
    }
    EXPECT_EQ(storedActivity(a->meta.ID), kNow + 5000);
    EXPECT_EQ(storedActivity(b->meta.ID), kNow + 5000);
    reg_.reset();
  }
}

TEST_F(GroupCommitTest, FailedCommitFailsAllItsCreatesAndKeepsTheTouchForTheNext) {
  openRegistry(controlled(sync_));
  auto kept = create("kept");

  holdACommit();
  now_ = at(kNow + 5000);
  std::vector<std::future<Made>> failed;
  for (int i = 0; i < 2; ++i) failed.push_back(startCreate("lost" + std::to_string(i)));
  reg_->touch(kept->meta.ID);
  // Two creates and one touch, all queued before the release so that they fall into the same
  // failing commit.
  awaitWaiting(3);
  // The held commit goes through (its meta sync passes); the next commit fails at its first sync.
  sync_->release(/*thenPass=*/1, /*thenFail=*/1);

  auto first = first_.get();
  ASSERT_NE(first, nullptr);
  for (auto& f : failed) {
    Made r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Input/output error");
  }
  EXPECT_EQ(reg_->size(), 2u);  // kept and first; nothing of the failed commit went live
  // The failed commit left the record as it was, at the time of its creation.
  EXPECT_EQ(storedActivity(kept->meta.ID), kNow);

  // The next commit carries the touch that the failed one could not write.
  now_ = at(kNow + 9000);
  auto after = create("after");
  ASSERT_NE(after, nullptr);
  // The touch keeps the time at which it was made, kNow + 5000, not the time of the commit that
  // finally wrote it.
  EXPECT_EQ(storedActivity(kept->meta.ID), kNow + 5000);

  reg_.reset();
  auto report = store::testing::checkFile(path_);
  ASSERT_TRUE(report.ok()) << report.message();
  std::set<std::string> names;
  for (const auto& [key, value] : store::testing::bucketPairs(report.value(), "queues"))
    names.insert(decodeMeta(value).value().Name);
  // Neither "lost" queue may have reached the file, although both were reported in the same run as
  // writes that did.
  EXPECT_EQ(names, (std::set<std::string>{"kept", "first", "after"}));
}

using testutil::FillableFile;

// Failed commits are logged a line a minute, counted by what they carried, and three in a row
// make the store unwritable until one succeeds.
TEST_F(RegistryTest, FailedCommitsShowInTheLogTheFiguresAndTheStoresState) {
  auto full = std::make_shared<std::atomic<bool>>(false);
  openRegistry([full](std::unique_ptr<store::File> f) -> std::unique_ptr<store::File> {
    return std::make_unique<FillableFile>(std::move(f), full);
  });
  auto joined = create("joined");
  auto idle = create("idle");
  ASSERT_NE(joined, nullptr);
  ASSERT_NE(idle, nullptr);
  auto failures = [](const std::string& op) {
    return qs::testing::sample(metrics::exposition({}),
                               "queue_server_store_commit_failures_total{op=\"" + op + "\"}")
        .value_or(-1);
  };
  const double creates0 = failures("create"), touches0 = failures("touch"),
               sweeps0 = failures("sweep");
  const std::string line = "store commit failed: No space left on device (DB=" + path_ + ")";
  auto failingCreate = [&] {
    std::promise<Made> done;
    reg_->create("lost", [&](Made r) { done.set_value(std::move(r)); });
    Made r = done.get_future().get();
    EXPECT_FALSE(r.ok());
  };

  StderrCapture err;
  *full = true;
  failingCreate();
  EXPECT_FALSE(reg_->unwritable().has_value());
  // A join's activity write fails on its own commit; it waits for the next one then.
  now_ = at(kNow + 1000);
  reg_->touch(joined->meta.ID);
  reg_->flushStore();
  EXPECT_FALSE(reg_->unwritable().has_value());
  failingCreate();
  EXPECT_EQ(reg_->unwritable(), "No space left on device");
  // The sweep's deletes fail too; the queue has left the directory all the same. Its failure
  // comes more than a minute after the last line, so it is logged, with the count held back.
  now_ = at(kNow + 15 * kDay);
  reg_->touch(joined->meta.ID);  // keeps this one live past the sweep
  reg_->runCleanup();
  EXPECT_EQ(reg_->get(idle->meta.ID), nullptr);
  EXPECT_EQ(failures("create"), creates0 + 2);
  EXPECT_GE(failures("touch"), touches0 + 2);  // the waiting write goes with each later commit
  EXPECT_EQ(failures("sweep"), sweeps0 + 1);

  *full = false;
  auto after = create("after");
  ASSERT_NE(after, nullptr);
  EXPECT_FALSE(reg_->unwritable().has_value());
  const std::string log = err.text();
  EXPECT_NE(log.find(" " + line + "\n"), std::string::npos) << log;
  // Held back: the touch's commit and the second create's.
  EXPECT_NE(log.find(" " + line + " (2 similar lines suppressed)\n"), std::string::npos) << log;
  std::size_t lines = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << log;

  // The delete and the activity time that failed went with the good commit.
  EXPECT_FALSE(liveRecord(*reg_, idle->meta.ID).has_value());
  auto rec = decodeMeta(liveRecord(*reg_, joined->meta.ID).value_or(""));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->LastActiveAt, kNow + 15 * kDay);
}

TEST_F(RegistryTest, SweepDeletesInOneCommit) {
  std::vector<std::pair<std::string, std::string>> records;
  for (const char* id : {"0000000a", "0000000b", "0000000c", "0000000d"}) {
    const int64_t last = std::string(id) == "0000000d" ? kNow + 14 * kDay : kNow;
    records.push_back({id, std::string(R"({"id":")") + id +
                               R"(","name":"q","createdAt":1,"lastActiveAt":)" +
                               std::to_string(last) + "}"});
  }
  seed(records);
  openRegistry();
  const uint64_t before = reg_->db().stats().txId;
  now_ = at(kNow + 14 * kDay + 1);
  StderrCapture err;
  reg_->runCleanup();
  (void)err.text();
  EXPECT_EQ(reg_->db().stats().txId, before + 1);
  for (const char* id : {"0000000a", "0000000b", "0000000c"}) {
    EXPECT_EQ(reg_->get(id), nullptr) << id;
    EXPECT_FALSE(liveRecord(*reg_, id).has_value()) << id;
  }
  EXPECT_TRUE(liveRecord(*reg_, "0000000d").has_value());
}

// The file admits one registry at a time, even within one process: the second open waits its 200
// ms and then reports an error instead of sharing the file.
TEST_F(RegistryTest, SecondOpenTimesOut) {
  openRegistry();
  Options o;
  o.lockWait = milliseconds(200);
  auto second = Registry::open(path_, io_.get_executor(), o);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), "timeout");
}

}  // namespace
}  // namespace qs::registry
