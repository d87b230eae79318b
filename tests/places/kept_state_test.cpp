// A queue's state taken out and put back, as across a restart: everything a viewer sees and
// every rule that depends on the past come back, the time the server was away does not count,
// and a token that was kept only as its digest still acts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "places/kept_record.hpp"
#include "queue/queue_state.hpp"

namespace qs::queue {
namespace {

struct FakeClock {
  int64_t ms = 1'700'000'000'000;
  ClockFn fn() {
    return [this] { return TimePoint(std::chrono::milliseconds(ms)); };
  }
};

TEST(KeptStateTest, ARestoredQueueGoesOnAsIfTheServerHadNotBeenAway) {
  FakeClock clock;
  QueueState before("Q", clock.fn());
  std::vector<std::string> first;
  for (int i = 0; i < 5; ++i) first.push_back(before.join("ушедший", "198.51.100.9").token);
  auto a = before.join("Аня", "198.51.100.1");
  auto b = before.join("Борис", "198.51.100.2");
  auto c = before.join("Вера", "198.51.100.1");
  // Five departures from the head at 10 s intervals make both averages.
  for (const std::string& t : first) {
    clock.ms += 10'000;
    ASSERT_TRUE(before.selfRemove(t));
  }
  ASSERT_TRUE(before.avgInterval());
  ASSERT_TRUE(before.avgDuration());
  clock.ms += 1'000;
  ASSERT_TRUE(
      before.markDone(c.entry->Number, a.entry->ID, c.entry->owner));  // a's grace period runs
  clock.ms += 20'000;
  ASSERT_EQ(before.voteRemove(a.entry->Number, c.entry->ID),
            VoteOutcome::counted);  // below the threshold

  // b restored lately against a: safe from a for five more minutes.
  before.entries()[1]->immuneFrom = {a.entry->Number};
  before.entries()[1]->immuneUntil = clock.ms + 300'000;

  TokenDigest digest("the store's own key, 32 bytes...");
  const std::string record = places::encodeKept(before.exportKept(), digest);
  auto kept = places::decodeKept(record);
  ASSERT_TRUE(kept) << kept.message();

  // The server is away for an hour.
  const int64_t away = 3'600'000;
  clock.ms += away;
  QueueState after("Q", clock.fn());
  after.importKept(std::move(kept).value(),
                   std::make_shared<TokenDigest>("the store's own key, 32 bytes..."));

  EXPECT_EQ(after.counter(), before.counter());
  EXPECT_EQ(after.avgDuration(), before.avgDuration());
  EXPECT_EQ(after.avgInterval(), before.avgInterval());
  ASSERT_EQ(after.entries().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Entry &x = *before.entries()[i], &y = *after.entries()[i];
    EXPECT_EQ(y.ID, x.ID);
    EXPECT_EQ(y.Number, x.Number);
    EXPECT_EQ(y.Name, x.Name);
    EXPECT_EQ(y.JoinedAt, x.JoinedAt);  // the time the person joined
    EXPECT_EQ(y.Status, x.Status);
    EXPECT_EQ(y.PendingBy, x.PendingBy);
  }
  // The grace period resumes with what it had left, and so does a restored entry's protection.
  ASSERT_TRUE(after.entries()[0]->PendingAt);
  EXPECT_EQ(*after.entries()[0]->PendingAt, *before.entries()[0]->PendingAt + away);
  EXPECT_EQ(after.entries()[1]->immuneUntil, before.entries()[1]->immuneUntil + away);
  EXPECT_EQ(after.entries()[1]->immuneFrom, before.entries()[1]->immuneFrom);
  EXPECT_EQ(after.entries()[0]->startedBy, "198.51.100.1");  // c's mark of a
  // The next number goes on from the counter; the addresses' entries are counted as before.
  EXPECT_EQ(after.join("Гоша").entry->Number, before.counter() + 1);
  EXPECT_EQ(after.entriesOf("198.51.100.1"), 2u);

  // Kept tokens act, once presented; an unknown one does not.
  EXPECT_EQ(after.findByToken(std::string(32, '0')), nullptr);
  EXPECT_EQ(after.findByToken(""), nullptr);
  ASSERT_TRUE(after.restore(a.token));
  EXPECT_EQ(after.entries()[0]->Status, EntryStatus::active);
  ASSERT_NE(after.findByToken(b.token), nullptr);
  EXPECT_EQ(after.findByToken(b.token)->ID, b.entry->ID);
  // A departure from the head after the restart: the gap does not hold the hour away.
  clock.ms += 10'000;
  ASSERT_TRUE(after.selfRemove(a.token));
  ASSERT_TRUE(after.avgInterval());
  EXPECT_LT(*after.avgInterval(), 60.0);
}

}  // namespace
}  // namespace qs::queue
