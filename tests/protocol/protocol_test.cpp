/*
 * Checks both directions of the queue's JSON protocol: which handler an incoming payload reaches,
 * and the exact text of what goes out. The dispatch cases feed payloads to handlers that record
 * their calls. The state cases drive a queue through a fixture with a settable clock and with ids
 * and tokens kept by entry number, then compare stateJSON with fixed text. Adding a person through
 * the fixture also moves the clock on by one second, and the expected times count on that.
 */
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "queue/state_fixture.hpp"

namespace qs::protocol {
namespace {

using queue::QueueState;

using queue::test::FakeClock;
using queue::test::Fixture;

// Records which handler ran with what.
struct Recorder final : Handlers {
  void init(const Message& m) override { got("init", m); }
  void join(const Message& m) override { got("join", m); }
  void done(const Message& m) override { got("done", m); }
  void restore(const Message& m) override { got("restore", m); }
  void markDone(const Message& m) override { got("markDone", m); }
  void voteRemove(const Message& m) override { got("voteRemove", m); }
  // Flattens a call into one line where an absent field shows as empty, so a case states the
  // handler and all three values at once.
  void got(const char* handler, const Message& m) {
    calls.push_back(std::string(handler) + " token=" + m.token + " name=" + m.name +
                    " entryId=" + m.entryId);
  }
  std::vector<std::string> calls;
};

TEST(Dispatch, TypeSelectsTheHandler) {
  struct Case {
    const char* payload;
    const char* call;  // "" when the message is ignored
  };
  // Keys match in any letter case, but the type's value must be exact, so DONE is ignored. null
  // counts as absent. Of two equal keys the last wins: join and then done runs done, with the name
  // kept. A value of the wrong type, such as 5 for name, drops the whole message.
  const Case cases[] = {
      {R"({"type":"init","token":"t1"})", "init token=t1 name= entryId="},
      {R"({"type":"join","name":"Ann"})", "join token= name=Ann entryId="},
      {R"({"type":"done"})", "done token= name= entryId="},
      {R"({"type":"restore"})", "restore token= name= entryId="},
      {R"({"type":"mark_done","entryId":"e1"})", "markDone token= name= entryId=e1"},
      {R"({"type":"vote_remove","entryId":"e2"})", "voteRemove token= name= entryId=e2"},
      {R"({"TYPE":"join","NAME":"Bob"})", "join token= name=Bob entryId="},
      {R"( {"type":"join","name":null} )", "join token= name= entryId="},
      {R"({"type":"join","name":"a","type":"done"})", "done token= name=a entryId="},
      {R"({"type":"DONE"})", ""},
      {R"({"type":"Done"})", ""},
      {R"({"type":"leave"})", ""},
      {R"({"type":null})", ""},
      {R"({})", ""},
      {R"({"type":"join","name":5})", ""},
      {R"({"type":"join","token":{}})", ""},
      {R"(["type","join"])", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.payload);
    Recorder r;
    const bool handled = dispatch(tc.payload, r);
    // An ignored message must both return false and leave the handlers uncalled.
    EXPECT_EQ(handled, *tc.call != 0);
    EXPECT_EQ(r.calls, *tc.call ? std::vector<std::string>{tc.call} : std::vector<std::string>{});
  }
}

TEST(StateJSON, AverageDurationOnceThreeSlotsAreKnown) {
  Fixture f(0);
  for (int64_t ms : {30'000, 60'000}) {
    const int64_t n = f.add();
    // add has already used 1 s of the slot, so 1000 ms come off. The slots last 30, 60 and then 90
    // s, and (30 + 60 + 90) / 3 gives the 60 expected below.
    f.clock.ms += ms - 1000;
    ASSERT_TRUE(f.state.selfRemove(f.tokens[n]));
  }
  EXPECT_NE(stateJSON(f.state).find(R"("avgDuration":null)"), std::string::npos);
  const int64_t n = f.add();
  f.clock.ms += 90'000 - 1000;
  ASSERT_TRUE(f.state.selfRemove(f.tokens[n]));
  // rfind from position 0 tests the beginning only. avgInterval is still null after three
  // departures, each of which left the queue empty.
  EXPECT_EQ(stateJSON(f.state).rfind(R"({"avgDuration":60,"avgInterval":null,"counter":3,)", 0), 0u)
      << stateJSON(f.state);
}

TEST(StateJSON, AverageIntervalOnceTwoGapsAreKnown) {
  Fixture f(5);
  for (int64_t n = 1; n <= 2; ++n) {
    f.clock.ms += 2500;
    ASSERT_TRUE(f.state.selfRemove(f.tokens[n]));
  }
  EXPECT_NE(stateJSON(f.state).find(R"("avgInterval":null,)"), std::string::npos);
  // Two departures made one gap; this third one makes the second, and (2.5 + 2.5) / 2 = 2.5.
  f.clock.ms += 2500;
  ASSERT_TRUE(f.state.selfRemove(f.tokens[3]));
  EXPECT_NE(stateJSON(f.state).find(R"("avgInterval":2.5,"counter":5,)"), std::string::npos)
      << stateJSON(f.state);
}

TEST(StateJSON, NewQueue) {
  FakeClock clock;
  QueueState s("Очередь <1>", clock.fn());
  EXPECT_EQ(
      stateJSON(s),
      R"({"avgDuration":null,"avgInterval":null,"counter":0,"entries":[],"name":"Очередь \u003c1\u003e",)"
      R"("type":"state"})");
}

TEST(StateJSON, EmptyAgainKeepsCounter) {
  Fixture f(2);
  ASSERT_TRUE(f.state.selfRemove(f.tokens[1]));
  ASSERT_TRUE(f.state.selfRemove(f.tokens[2]));
  EXPECT_EQ(
      stateJSON(f.state),
      R"({"avgDuration":null,"avgInterval":null,"counter":2,"entries":[],"name":"Q","type":"state"})");
}

TEST(StateJSON, EntriesWithNamesVotesAndGrace) {
  Fixture f(0, "Q");
  f.add("Ann \"A\"");
  f.add("");
  f.add("Cy");
  f.add("Di");
  // Four joins a second apart put the clock at t0 + 4000, the pendingAt expected for the mark.
  const int64_t t = f.clock.ms;
  ASSERT_EQ(f.state.voteRemove(1, f.ids[3]),
            queue::VoteOutcome::counted);  // 4 entries: 2 votes needed
  ASSERT_TRUE(f.state.markDone(2, f.ids[1]));
  const int64_t t0 = 1'700'000'000'000;
  // An empty name leaves its key out, as for number 2. Number 3 has pendingBy without pendingAt,
  // since one vote of the two needed starts no grace period. pendingBy lists entry numbers, not
  // ids.
  const std::string want =
      R"({"avgDuration":null,"avgInterval":null,"counter":4,"entries":[)"
      R"({"id":")" +
      f.ids[1] + R"(","number":1,"name":"Ann \"A\"","joinedAt":)" + std::to_string(t0) +
      R"(,"status":"pending_removal","pendingBy":[2],"pendingAt":)" + std::to_string(t) + "}," +
      R"({"id":")" + f.ids[2] + R"(","number":2,"joinedAt":)" + std::to_string(t0 + 1000) +
      R"(,"status":"active"},)" + R"({"id":")" + f.ids[3] +
      R"(","number":3,"name":"Cy","joinedAt":)" + std::to_string(t0 + 2000) +
      R"(,"status":"active","pendingBy":[1]},)" + R"({"id":")" + f.ids[4] +
      R"(","number":4,"name":"Di","joinedAt":)" + std::to_string(t0 + 3000) +
      R"(,"status":"active"}],"name":"Q","type":"state"})";
  const std::string got = stateJSON(f.state);
  EXPECT_EQ(got, want);
  for (const auto& [n, token] : f.tokens) {
    EXPECT_EQ(got.find(token), std::string::npos) << "token of " << n << " leaked";
  }
}

TEST(StateJSON, MarkerLeavingLeavesNoPendingBy) {
  Fixture f(2);
  ASSERT_TRUE(f.state.markDone(2, f.ids[1]));
  const int64_t markedAt = f.clock.ms;
  ASSERT_TRUE(f.state.selfRemove(f.tokens[2]));
  const std::string got = stateJSON(f.state);
  EXPECT_EQ(got.find("pendingBy"), std::string::npos) << got;
  // The grace period outlives its marker. The closing brace in the text pins pendingAt as the
  // entry's last key.
  EXPECT_NE(got.find(R"("status":"pending_removal","pendingAt":)" + std::to_string(markedAt) + "}"),
            std::string::npos)
      << got;
}

TEST(Replies, ExactBytes) {
  // hello carries yourEntryId even without an entry, as null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {errorJSON(3), R"({"onNumber":3,"reason":"already_voting","type":"error"})"},
      {refusedJSON(kTooManyJoins), R"({"reason":"too_many_joins","type":"error"})"},
      {refusedJSON(kTooManyEntries), R"({"reason":"too_many_entries","type":"error"})"},
      {refusedJSON(kQueueFull), R"({"reason":"queue_full","type":"error"})"},
      {refusedJSON(queue::Refusal::tooManyPending),
       R"({"reason":"too_many_pending","type":"error"})"},
      {refusedJSON(queue::Refusal::recentlyRestored),
       R"({"reason":"recently_restored","type":"error"})"},
      {helloJSON(std::nullopt), R"({"type":"hello","yourEntryId":null})"},
      {helloJSON("0123456789abcdef"), R"({"type":"hello","yourEntryId":"0123456789abcdef"})"},
      {joinedJSON("0123456789abcdef", "00112233445566778899aabbccddeeff"),
       R"({"type":"joined","yourEntryId":"0123456789abcdef",)"
       R"("yourToken":"00112233445566778899aabbccddeeff"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
  }
}

}  // namespace
}  // namespace qs::protocol
