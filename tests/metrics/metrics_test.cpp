// The counters, their classification of routes and reply types, and the text exposition.
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>

#include "common/version.hpp"
#include "metrics/scrape.hpp"
#include "protocol/protocol.hpp"
#include "queue/queue_state.hpp"
#include "ws/connection.hpp"

namespace qs::metrics {
namespace {

using qs::testing::sample;
using namespace std::chrono_literals;

// A series that is absent reads as -1, a value no counter here can hold, so a misspelt or missing
// series fails the comparison instead of passing as zero. Each call renders a fresh exposition.
double figure(const std::string& series) {
  return sample(exposition({}), series).value_or(-1);
}

// A route label has to come from a fixed set, or clients could create series at will by asking for
// new paths. The identifier is folded into {id}, and the match is exact: an empty identifier, a
// further segment or a trailing slash gives "other".
TEST(Metrics, RoutesAreTheServicesOwn) {
  struct Case {
    std::string_view path, route;
  } cases[] = {
      {"/", "/"},
      {"/help.html", "/help.html"},
      {"/queues", "/queues"},
      {"/new", "/new"},
      {"/q/0a1b2c3d", "/q/{id}"},
      {"/q/0a1b2c3d/ws", "/q/{id}/ws"},
      {"/q/0a1b2c3d/qr.png", "/q/{id}/qr.png"},
      // Paths no route takes: each would make a series of its own if it were its own label.
      {"/q/", "other"},
      {"/q//ws", "other"},
      {"/q/abc/", "other"},
      {"/q/abc/x", "other"},
      {"/q/abc/ws/x", "other"},
      {"/index.html", "other"},
      {"", "other"},
      {"/queues/", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(routeOf(c.path), c.route) << c.path;
}

// The hook is handed only the finished frame, so the label has to be found in the bytes
// themselves. A message with no type and one with an unknown type both count as "other".
TEST(Metrics, RepliesAreCountedByTheirType) {
  queue::QueueState state("q", systemNow, nullptr);
  auto joined = state.join("Аня");
  // A state message long enough that its "type" lies far from both ends of a short window.
  for (int i = 0; i < 40; ++i) state.join(std::string(40, 'x'));
  struct Case {
    std::string text;
    std::string type;
  } cases[] = {
      {protocol::helloJSON(std::nullopt), "hello"},
      {protocol::helloJSON(std::string_view(joined.entry->ID)), "hello"},
      {protocol::joinedJSON(joined.entry->ID, joined.token), "joined"},
      {protocol::errorJSON(3), "error"},
      {protocol::stateJSON(state), "state"},
      {protocol::refusedJSON(protocol::kQueueFull), "error"},
      {R"({"a":1})", "other"},
      {R"({"type":"surprise"})", "other"},
  };
  for (const Case& c : cases) {
    const std::string series = "queue_server_ws_messages_out_total{type=\"" + c.type + "\"}";
    // Counters belong to the whole process and several rows share a label, so each row is judged
    // by its own rise. The second "hello" row, for instance, starts from the count the first one
    // left.
    const double before = figure(series);
    // As the hub sees it: the whole frame, header included.
    wsMessageOut(*ws::Connection::makeFrame(c.text));
    EXPECT_EQ(figure(series), before + 1) << c.text;
  }
}

// Each row calls its hooks once and names the series that should move and by how much. A series
// may appear in several rows, since the baseline is taken anew for each.
TEST(Metrics, CountersMoveByWhatTheHooksSay) {
  // Holds one hub beyond the end of its hook, so that it is still alive when the gauge is read. It
  // is released when the test ends.
  std::unique_ptr<LiveHub> kept;
  struct Case {
    std::string series;
    std::function<void()> hook;
    double delta;
  } cases[] = {
      {"queue_server_ws_messages_in_total{type=\"join\"}", [] { wsMessageIn("join"); }, 1},
      {"queue_server_ws_messages_in_total{type=\"vote_remove\"}",
       [] { wsMessageIn("vote_remove"); }, 1},
      // Types are matched exactly, as the hub matches them.
      {"queue_server_ws_messages_in_total{type=\"other\"}", [] { wsMessageIn("JOIN"); }, 1},
      {"queue_server_ws_messages_out_total{type=\"state\"}", [] { snapshotFannedOut(250, 1ms); },
       250},
      {"queue_server_snapshots_total", [] { snapshotFannedOut(250, 1ms); }, 1},
      {"queue_server_slow_viewers_dropped_total", [] { slowViewersDropped(3); }, 3},
      {"queue_server_slow_viewers_dropped_total", [] { slowViewersDropped(0); }, 0},
      {"queue_server_ws_connections",
       [] {
         // The gauge goes up twice and down once, a net rise of 1. That connection is never closed
         // here, so the process-wide gauge stays one higher after this test.
         wsConnectionOpened();
         wsConnectionOpened();
         wsConnectionClosed();
       },
       1},
      {"queue_server_creates_total",
       [] {
         // Attempts are counted whatever their outcome, so one success and one failure make 2. The
         // next row makes the same two calls and expects only the failure, 1.
         queueCreated(true);
         queueCreated(false);
       },
       2},
      {"queue_server_create_failures_total",
       [] {
         queueCreated(true);
         queueCreated(false);
       },
       1},
      {"queue_server_http_requests_total{route=\"/new\",status=\"303\"}",
       [] { httpRequest("/new", 303); }, 1},
      {"queue_server_http_requests_total{route=\"/q/{id}/ws\",status=\"101\"}",
       [] { httpRequest("/q/ab/ws", 101); }, 1},
      {"queue_server_http_requests_total{route=\"other\",status=\"other\"}",
       [] { httpRequest("/x", 418); }, 1},
      {"queue_server_ws_connections_opened_total",
       [] {
         // Unlike the gauge of open connections, this total must not fall on a close: one opened
         // and closed leaves it 1 higher.
         wsConnectionOpened();
         wsConnectionClosed();
       },
       1},
      {"queue_server_sweep_removed_total",
       [] {
         sweepRemoved(4);
         sweepRemoved(0);
       },
       4},
      {"queue_server_store_commit_failures_total{op=\"touch\"}",
       [] { storeCommitFailed(StoreOp::kTouch); }, 1},
      {"queue_server_store_commit_failures_total{op=\"places\"}",
       [] { storeCommitFailed(StoreOp::kPlaces); }, 1},
      // A loop that lives on counts; one that has ended does not.
      {"queue_server_live_hubs",
       [&] {
         // This hub is destroyed when the hook returns, so it adds one and takes it away again.
         // Only the hub in kept is left in the gauge.
         LiveHub ended;
         kept = std::make_unique<LiveHub>();
       },
       1},
      {"queue_server_entries",
       [] {
         // The arguments are the old size and the new one, and the total moves by their
         // difference: +5, then -2, which makes 3. These 3 entries are never taken back, so later
         // tests in the same process see them.
         queueEntriesChanged(0, 5);
         queueEntriesChanged(5, 3);
       },
       3},
  };
  for (const Case& c : cases) {
    // A labelled series may not be in the text before its first count, so absence is read as 0
    // here. After the hook, figure() reads absence as -1, so the series must exist by then even
    // where the expected rise is 0.
    const double before = sample(exposition({}), c.series).value_or(0);
    c.hook();
    EXPECT_EQ(figure(c.series), before + c.delta) << c.series;
  }
}

// Each limit has its label, and each series is there before its first refusal.
TEST(Metrics, EveryLimitCountsUnderItsOwnLabel) {
  const std::pair<Limit, std::string> cases[] = {
      {Limit::kJoinsPerMinute, "joins_per_minute"},
      {Limit::kEntriesPerAddress, "entries_per_address"},
      {Limit::kEntriesPerQueue, "entries_per_queue"},
      {Limit::kCreatesPerHour, "creates_per_hour"},
      {Limit::kRequestBuffer, "request_buffer"},
      {Limit::kHeaderTimeout, "header_timeout"},
      {Limit::kBodyTimeout, "body_timeout"},
      {Limit::kOrigin, "origin"},
      {Limit::kConnectionsPerAddress, "connections_per_address"},
      {Limit::kPendingRemovalsPerAddress, "pending_removals_per_address"},
      {Limit::kRestoreImmunity, "restore_immunity"},
      {Limit::kActionsPerAddress, "actions_per_address"},
  };
  // A limit added before kCount without a row in this table stops the build, so no limit can go
  // without a check of its label.
  static_assert(std::size(cases) == std::size_t(Limit::kCount));
  auto series = [](const std::string& label) {
    return "queue_server_limit_refusals_total{limit=\"" + label + "\"}";
  };
  const std::string before = exposition({});
  for (const auto& [limit, label] : cases) {
    // The test stops here if a series is absent, because the value() calls below would throw on an
    // empty sample.
    ASSERT_TRUE(sample(before, series(label)).has_value()) << label;
  }
  // Each limit is refused a different number of times, the first row once and the twelfth 12
  // times. Were each refused just once, two labels swapped with each other would go unnoticed.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (std::size_t n = 0; n <= i; ++n) limitRefused(cases[i].first);
  }
  const std::string after = exposition({});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string s = series(cases[i].second);
    EXPECT_EQ(sample(after, s).value() - sample(before, s).value(), double(i + 1)) << s;
  }
}

// The largest queue follows every change, downwards too, without visiting the queues; sizes
// past the exact table (a queue with its limit off) are found as well.
TEST(Metrics, LargestQueueFollowsItsChanges) {
  auto largest = [] { return figure("queue_server_largest_queue_entries"); };
  const double base = largest();  // other tests in this process may have left queues
  // A missing series would read as -1 and is caught here, before it could pass as a base.
  ASSERT_GE(base, 0);
  struct Queue {
    int32_t entries = 0;
    void set(int32_t n) {
      // The hook needs the size before the change, so it is called before entries is overwritten.
      queueEntriesChanged(entries, n);
      entries = n;
    }
  } a, b, c;
  // The steps build on one another, and want is the largest of a, b and c after the step. After
  // the fourth, a is 2 and b is 70, so 70 shows again. The last three bring every queue back to 0,
  // so the test leaves no entries behind.
  struct Step {
    std::function<void()> change;
    double want;
  } steps[] = {
      {[&] { a.set(3); }, 3},           {[&] { b.set(70); }, 70},  // another block of sizes
      {[&] { a.set(71); }, 71},         {[&] { a.set(2); }, 70},   // the largest shrinks: the next one shows
      {[&] { c.set(100000); }, 100000}, {[&] { c.set(100001); }, 100001}, {[&] { c.set(64); }, 70},
      {[&] { b.set(0); }, 64},          {[&] { c.set(0); }, 2},           {[&] { a.set(0); }, 0},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].change();
    // A queue left by an earlier test can be larger than those here. With a base of 3, the step
    // that wants 2 must show 3, while the one that wants 70 still shows 70.
    EXPECT_EQ(largest(), std::max(base, steps[i].want)) << "step " << i;
  }
}

TEST(Metrics, RequestDurationsAreObservedPerRoute) {
  const std::string h = "queue_server_http_request_duration_seconds";
  // Builds the series name for one route. For buckets it reads only the 5 ms bound, which lies
  // between the two durations observed for /new.
  auto at = [&](const std::string& text, const std::string& route, const std::string& suffix) {
    return sample(text, h + suffix + "{route=\"" + route + "\"" +
                            (suffix == "_bucket" ? ",le=\"0.005\"}" : "}"))
        .value_or(-1);
  };
  const std::string before = exposition({});
  const auto now = std::chrono::steady_clock::now();
  // The third argument is the start of the request, so these two last about 3 ms and 2 s. Both
  // enter the count and the sum, but only the first falls in the 5 ms bucket.
  httpRequest("/new", 303, now - 3ms);
  httpRequest("/new", 303, now - 2s);
  httpRequest("/queues", 200, now);
  httpRequest("/queues", 200);  // no start known: not timed
  // A default time point also means that no start is known. Of the three /queues requests only the
  // first is timed, hence a rise of 1 below.
  httpRequest("/queues", 200, std::chrono::steady_clock::time_point{});
  const std::string after = exposition({});
  EXPECT_EQ(at(after, "/new", "_count") - at(before, "/new", "_count"), 2);
  EXPECT_EQ(at(after, "/new", "_bucket") - at(before, "/new", "_bucket"), 1);
  // The wide tolerance leaves room for time that passes between taking now and the observation.
  EXPECT_NEAR(at(after, "/new", "_sum") - at(before, "/new", "_sum"), 2.003, 0.5);
  EXPECT_EQ(at(after, "/queues", "_count") - at(before, "/queues", "_count"), 1);
  EXPECT_EQ(at(after, "/", "_count") - at(before, "/", "_count"), 0);
}

// These figures are set, not added to, so they are compared with absolute values and need no
// baseline.
TEST(Metrics, ScrapedFiguresAreTheLastOnesSet) {
  storeFile(123 * 4096, 7);
  backupTaken(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)), 40ms);
  const std::string text = exposition({});
  // Comparing the optional itself makes an absent series a plain failure, where value() would
  // throw.
  EXPECT_EQ(sample(text, "queue_server_store_file_bytes"), 123 * 4096);
  EXPECT_EQ(sample(text, "queue_server_store_free_pages"), 7);
  EXPECT_EQ(sample(text, "queue_server_last_backup_timestamp_seconds"), 1.8e9);
  EXPECT_DOUBLE_EQ(sample(text, "queue_server_last_backup_duration_seconds").value(), 0.04);
}

TEST(Metrics, HistogramsAreCumulativeAndCountEveryObservation) {
  const std::string h = "queue_server_commit_seconds";
  // Other tests may have timed commits in this process, so every figure below is compared with
  // this text.
  const std::string before = exposition({});
  const double count0 = sample(before, h + "_count").value();
  const double sum0 = sample(before, h + "_sum").value();
  const double le1ms0 = sample(before, h + "_bucket{le=\"0.001\"}").value();
  const double le10ms0 = sample(before, h + "_bucket{le=\"0.01\"}").value();
  const double inf0 = sample(before, h + "_bucket{le=\"+Inf\"}").value();

  commitTook(1ms);    // on a bound: counted in it
  commitTook(3ms);    // inside 0.005
  commitTook(20s);    // beyond every bound
  { CommitTimer t; }  // the timer observes once

  const std::string after = exposition({});
  EXPECT_EQ(sample(after, h + "_count").value(), count0 + 4);
  EXPECT_EQ(sample(after, h + "_bucket{le=\"+Inf\"}").value(), inf0 + 4);
  // The timer's own duration is not known exactly. It will usually also fall within 1 ms, so the
  // rise is at least 1, not exactly 1.
  EXPECT_GE(sample(after, h + "_bucket{le=\"0.001\"}").value(), le1ms0 + 1);
  // Only the 3 ms commit lies between the two bounds, so the 10 ms bucket must rise by one more
  // than the 1 ms bucket. If the timer ends within 1 ms, the rises are 3 and 2; the difference
  // holds wherever it falls up to 1 ms.
  EXPECT_EQ(sample(after, h + "_bucket{le=\"0.01\"}").value() - le10ms0,
            sample(after, h + "_bucket{le=\"0.001\"}").value() - le1ms0 + 1);
  // 1 ms, 3 ms and 20 s add up to 20.004 s; the tolerance covers the timer's share.
  EXPECT_NEAR(sample(after, h + "_sum").value() - sum0, 20.004, 0.01);

  // A fan-out of a few microseconds has buckets of its own.
  const std::string f = "queue_server_fanout_seconds_bucket{le=\"2.5e-06\"}";
  // The bound is 2.5 microseconds, so of the two fan-outs below only the one of 2 counts in it.
  const double small0 = sample(after, f).value();
  snapshotFannedOut(3, 2us);
  snapshotFannedOut(3, 4us);
  EXPECT_EQ(sample(exposition({}), f).value(), small0 + 1);

  // Buckets never decrease along the bounds.
  std::istringstream in(after);
  std::string line;
  double last = -1;
  while (std::getline(in, line)) {
    if (line.rfind(h + "_bucket", 0) != 0) continue;
    // The value is what follows the last space, which works for the +Inf bucket too. The check
    // relies on the buckets being written in rising order of their bounds.
    double v = std::stod(line.substr(line.rfind(' ') + 1));
    EXPECT_GE(v, last) << line;
    last = v;
  }
}

TEST(Metrics, ExpositionIsWellFormed) {
  const std::string text = exposition({.queues = 7});
  EXPECT_EQ(sample(text, "queue_server_queues"), 7);
  EXPECT_GT(sample(text, "process_resident_memory_bytes").value_or(0), 0);
  EXPECT_GT(sample(text, "process_open_fds").value_or(0), 0);
  // The start time is in Unix seconds; an uptime given by mistake would be far below this bound.
  EXPECT_GT(sample(text, "process_start_time_seconds").value_or(0), 1.7e9);
  EXPECT_GE(sample(text, "process_cpu_seconds_total").value_or(-1), 0);
  // The information is in the labels and the value is a constant 1, so the series is found only if
  // both labels match this build.
  EXPECT_EQ(sample(text, "queue_server_build_info{version=\"" + std::string(version()) +
                             "\",revision=\"" + std::string(revision()) + "\"}"),
            1);

  // Every sample belongs to a family declared by a TYPE line before it, and every line is
  // a comment or "series value".
  std::istringstream in(text);
  std::string line, family;
  while (std::getline(in, line)) {
    ASSERT_FALSE(line.empty());
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      // The family name starts after the 7 characters of "# TYPE " and runs to the next space.
      family = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    // Only the start of the line is compared, because a histogram's samples add _bucket, _sum or
    // _count to the family name.
    ASSERT_EQ(line.rfind(family, 0), 0u) << line;
    std::size_t sp = line.rfind(' ');
    ASSERT_NE(sp, std::string::npos) << line;
    std::size_t used = 0;
    // The number must use up the rest of the line, so trailing characters fail the check below,
    // and text that is no number makes stod throw.
    std::stod(line.substr(sp + 1), &used);
    EXPECT_EQ(used, line.size() - sp - 1) << line;
  }
}

}  // namespace
}  // namespace qs::metrics
