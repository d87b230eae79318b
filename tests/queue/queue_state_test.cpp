/*
 * Plays scripted joins, marks, votes, restores and expiries against a QueueState whose clock and
 * timers are fakes, then checks the entries, the timer counts and the averages left behind. The
 * lifecycle table holds its cases as data: run() turns each step into one call and its answer into
 * text, and the Transitions loop compares that text and the final entry. A second script is played
 * twice, without and with moderation limits, to show where the answers part. The remaining tests
 * call the state directly for numbering, identifiers, names and the two averages. Time moves only
 * when a test moves it, and a grace period ends only when a test calls timerRemove.
 */
#include "queue/queue_state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "queue/state_fixture.hpp"

namespace qs::queue {
namespace {

using test::FakeClock;
using test::FakeTimers;
using test::Fixture;
using test::name;

// Expire calls timerRemove itself, and Advance changes nothing but the clock. A case that wants a
// grace period to run out therefore needs an Expire step, however far it has advanced.
enum class Op { Mark, Vote, Restore, Done, Expire, Join, Advance, OnNumber };

// One action: a = actor's number (or milliseconds for Advance), b = target's number.
struct Step {
  Op op;
  // Expire has no actor, so the number of the expiring entry goes here. Restore, Done and OnNumber
  // use this field alone, and Join uses neither.
  int64_t a;
  int64_t b;
  std::string
      want;  // "true"/"false", a vote's outcome by name, a number for OnNumber; "" = not checked
};

// Performs one step and gives its answer as text, so that booleans, vote outcomes and numbers can
// share one expected column. Participants are named by number in the tables and translated here:
// targets go in by ID, restoring and leaving go by the participant's own token, and marking and
// voting pass the actor's number as it is.
std::string run(Fixture& f, const Step& s) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  switch (s.op) {
    case Op::Mark:
      return b(f.state.markDone(s.a, f.ids[s.b]));
    case Op::Vote:
      return name(f.state.voteRemove(s.a, f.ids[s.b]));
    case Op::Restore:
      return b(f.state.restore(f.tokens[s.a]));
    case Op::Done:
      return b(f.state.selfRemove(f.tokens[s.a]));
    case Op::Expire:
      return b(f.state.timerRemove(f.ids[s.a]));
    case Op::Join:
      return std::to_string(f.add());
    case Op::Advance:
      f.clock.ms += s.a;
      return "";
    // Gives the number of the entry this participant has voted on or marked, and 0 when there is
    // none. Cases use it to see that a restore, a put-back or a mark has freed the voters.
    case Op::OnNumber:
      return std::to_string(f.state.findVoteTarget(s.a));
  }
  // Each enumerator returns inside the switch. This line keeps a value outside them from running
  // off the end of a non-void function.
  return "";
}

// The rows use designated initializers, which must follow the order of declaration, so moving a
// field here breaks them. Fields with defaults are left out of a row when the default is what it
// expects.
struct Case {
  const char* name;
  int n;
  std::vector<Step> steps;
  int64_t check;  // the participant whose entry is checked afterwards
  // Expected state of that entry; none = it has left the queue.
  std::optional<EntryStatus> status;
  // Compared as a whole vector, so order matters: voters stand in the order they voted, as in {2,
  // 3, 1} for the five-entry case. It is not looked at when status is none.
  std::vector<int64_t> pendingBy = {};
  int64_t pendingAtDelta = -1;     // PendingAt minus the start time of the case; -1 = absent
  // An expiry is not a cancellation: a marked head that runs out gives started 1 and cancelled 0,
  // while leaving or being restored in grace gives 1 and 1.
  int started = 0, cancelled = 0;  // over all timers of the case
  int entries = -1;                // -1 = n, unchanged
};

constexpr EntryStatus A = EntryStatus::active;
constexpr EntryStatus P = EntryStatus::pendingRemoval;

// Many rows turn on the threshold following the current length. With four entries two votes start
// grace; when one voter leaves, three entries still need two, one vote is left, and the entry is
// put back. With five entries two votes are too few; an unrelated leaver lowers the need to two,
// yet grace starts only at the next vote. The head differs: its grace runs on even with no votes
// left, whether it was marked or became head while pending. Votes on the head are noop, and only
// the head can be marked.
const std::vector<Case>& transitionCases() {
  static const std::vector<Case> cases = {
      // The lifecycle table, row by row.
      {.name = "mark head",
       .n = 3,
       .steps = {{Op::Mark, 2, 1, "true"}},
       .check = 1,
       .status = P,
       .pendingBy = {2},
       .pendingAtDelta = 0,
       .started = 1},
      {.name = "vote reaches threshold",
       .n = 2,
       .steps = {{Op::Vote, 1, 2, "counted"}},
       .check = 2,
       .status = P,
       .pendingBy = {1},
       .pendingAtDelta = 0,
       .started = 1},
      {.name = "vote below threshold",
       .n = 4,
       .steps = {{Op::Vote, 1, 3, "counted"}},
       .check = 3,
       .status = A,
       .pendingBy = {1}},
      {.name = "vote in grace period keeps its start",
       .n = 4,
       .steps = {{Op::Vote, 1, 3, "counted"},
                 {Op::Vote, 2, 3, "counted"},
                 {Op::Advance, 10'000, 0, ""},
                 {Op::Vote, 4, 3, "counted"}},
       .check = 3,
       .status = P,
       .pendingBy = {1, 2, 4},
       .pendingAtDelta = 0,
       .started = 1},
      {.name = "restore by owner",
       .n = 2,
       .steps = {{Op::Vote, 1, 2, "counted"}, {Op::Restore, 2, 0, "true"}},
       .check = 2,
       .status = A,
       .started = 1,
       .cancelled = 1},
      {.name = "voter leaves, fewer than threshold remain: put back",
       .n = 4,
       .steps = {{Op::Vote, 1, 3, "counted"},
                 {Op::Vote, 2, 3, "counted"},
                 {Op::Done, 1, 0, "true"}},
       .check = 3,
       .status = A,
       .started = 1,
       .cancelled = 1,
       .entries = 3},
      {.name = "marker leaves, no votes remain: grace runs on",
       .n = 3,
       .steps = {{Op::Mark, 2, 1, "true"}, {Op::Done, 2, 0, "true"}},
       .check = 1,
       .status = P,
       .pendingAtDelta = 0,
       .started = 1,
       .entries = 2},
      {.name = "voter leaves, threshold still reached",
       .n = 6,
       .steps = {{Op::Vote, 1, 4, "counted"},
                 {Op::Vote, 2, 4, "counted"},
                 {Op::Vote, 3, 4, "counted"},
                 {Op::Vote, 5, 4, "counted"},
                 {Op::Done, 5, 0, "true"}},
       .check = 4,
       .status = P,
       .pendingBy = {1, 2, 3},
       .pendingAtDelta = 0,
       .started = 1,
       .entries = 5},
      {.name = "voter leaves an active entry",
       .n = 5,
       .steps = {{Op::Vote, 2, 4, "counted"},
                 {Op::Vote, 3, 4, "counted"},
                 {Op::Done, 2, 0, "true"}},
       .check = 4,
       .status = A,
       .pendingBy = {3},
       .entries = 4},
      {.name = "expiry removes and withdraws the expired one's vote",
       .n = 5,
       .steps = {{Op::Vote, 1, 4, "counted"}, {Op::Mark, 2, 1, "true"}, {Op::Expire, 1, 0, "true"}},
       .check = 4,
       .status = A,
       .started = 1,
       .entries = 4},
      {.name = "done in grace period cancels the timer",
       .n = 2,
       .steps = {{Op::Vote, 1, 2, "counted"}, {Op::Done, 2, 0, "true"}},
       .check = 2,
       .status = std::nullopt,
       .started = 1,
       .cancelled = 1,
       .entries = 1},

      // Edge cases.
      {.name = "single entry: vote on itself is noop, own mark starts grace",
       .n = 1,
       .steps = {{Op::Vote, 1, 1, "noop"}, {Op::Mark, 1, 1, "true"}},
       .check = 1,
       .status = P,
       .pendingBy = {1},
       .pendingAtDelta = 0,
       .started = 1},
      {.name = "vote on unknown target is noop",
       .n = 3,
       .steps = {{Op::Vote, 1, 99, "noop"}},
       .check = 1,
       .status = A},
      {.name = "vote on the head is noop even while voting; another vote is refused",
       .n = 4,
       .steps = {{Op::Vote, 2, 3, "counted"},
                 {Op::Vote, 2, 1, "noop"},
                 {Op::Vote, 2, 4, "alreadyVoting"},
                 {Op::OnNumber, 2, 0, "3"}},
       .check = 4,
       .status = A},
      {.name = "second vote on the same entry is refused",
       .n = 4,
       .steps = {{Op::Vote, 1, 3, "counted"},
                 {Op::Vote, 1, 3, "alreadyVoting"},
                 {Op::OnNumber, 1, 0, "3"}},
       .check = 3,
       .status = A,
       .pendingBy = {1}},
      {.name = "marker counts as voting on the head",
       .n = 4,
       .steps = {{Op::Mark, 2, 1, "true"},
                 {Op::Vote, 2, 3, "alreadyVoting"},
                 {Op::OnNumber, 2, 0, "1"}},
       .check = 3,
       .status = A,
       .started = 1},
      {.name = "mark lifts votes the head had collected",
       .n = 3,
       .steps = {{Op::Vote, 3, 2, "counted"},
                 {Op::Done, 1, 0, "true"},
                 {Op::Mark, 3, 3, "false"},
                 {Op::Mark, 2, 2, "true"},
                 {Op::OnNumber, 3, 0, "0"}},
       .check = 2,
       .status = P,
       .pendingBy = {2},
       .pendingAtDelta = 0,
       .started = 1,
       .entries = 2},
      {.name = "mark on a non-head is refused",
       .n = 3,
       .steps = {{Op::Mark, 1, 2, "false"}},
       .check = 2,
       .status = A},
      {.name = "mark on a head already in grace is refused",
       .n = 3,
       .steps = {{Op::Mark, 2, 1, "true"}, {Op::Mark, 3, 1, "false"}},
       .check = 1,
       .status = P,
       .pendingBy = {2},
       .pendingAtDelta = 0,
       .started = 1},
      {.name = "marked head outlives its marker and is removed at expiry",
       .n = 3,
       .steps = {{Op::Mark, 2, 1, "true"},
                 {Op::Done, 2, 0, "true"},
                 {Op::Advance, 60'000, 0, ""},
                 {Op::Expire, 1, 0, "true"}},
       .check = 1,
       .status = std::nullopt,
       .started = 1,
       .entries = 1},
      {.name = "four entries: leaving voter puts entry back, other voter may vote again",
       .n = 4,
       .steps = {{Op::Vote, 1, 3, "counted"},
                 {Op::Vote, 2, 3, "counted"},
                 {Op::Done, 1, 0, "true"},
                 {Op::OnNumber, 2, 0, "0"},
                 {Op::Vote, 2, 3, "counted"}},
       .check = 3,
       .status = A,
       .pendingBy = {2},
       .started = 1,
       .cancelled = 1,
       .entries = 3},
      {.name = "six entries: leaving voter puts entry back",
       .n = 6,
       .steps = {{Op::Vote, 1, 4, "counted"},
                 {Op::Vote, 2, 4, "counted"},
                 {Op::Vote, 3, 4, "counted"},
                 {Op::Done, 1, 0, "true"}},
       .check = 4,
       .status = A,
       .started = 1,
       .cancelled = 1,
       .entries = 5},
      {.name = "five entries: unrelated leaver lowers threshold, next vote starts grace",
       .n = 5,
       .steps = {{Op::Vote, 2, 4, "counted"},
                 {Op::Vote, 3, 4, "counted"},
                 {Op::Done, 5, 0, "true"},
                 {Op::Vote, 1, 4, "counted"}},
       .check = 4,
       .status = P,
       .pendingBy = {2, 3, 1},
       .pendingAtDelta = 0,
       .started = 1,
       .entries = 4},
      {.name = "restore while active is refused",
       .n = 2,
       .steps = {{Op::Restore, 2, 0, "false"}},
       .check = 2,
       .status = A},
      {.name = "restore frees the voters",
       .n = 4,
       .steps = {{Op::Vote, 1, 3, "counted"},
                 {Op::Vote, 2, 3, "counted"},
                 {Op::Restore, 3, 0, "true"},
                 {Op::OnNumber, 1, 0, "0"},
                 {Op::Vote, 1, 4, "counted"}},
       .check = 3,
       .status = A,
       .started = 1,
       .cancelled = 1},
      {.name = "expiry after restore does nothing",
       .n = 2,
       .steps = {{Op::Vote, 1, 2, "counted"},
                 {Op::Restore, 2, 0, "true"},
                 {Op::Expire, 2, 0, "false"}},
       .check = 2,
       .status = A,
       .started = 1,
       .cancelled = 1},
      {.name = "expiry after put back does nothing",
       .n = 4,
       .steps = {{Op::Vote, 1, 3, "counted"},
                 {Op::Vote, 2, 3, "counted"},
                 {Op::Done, 1, 0, "true"},
                 {Op::Expire, 3, 0, "false"}},
       .check = 3,
       .status = A,
       .started = 1,
       .cancelled = 1,
       .entries = 3},
      {.name = "expiry after leaving does nothing",
       .n = 2,
       .steps = {{Op::Vote, 1, 2, "counted"},
                 {Op::Done, 2, 0, "true"},
                 {Op::Expire, 2, 0, "false"}},
       .check = 2,
       .status = std::nullopt,
       .started = 1,
       .cancelled = 1,
       .entries = 1},
      {.name = "expiry of an active entry does nothing",
       .n = 2,
       .steps = {{Op::Expire, 2, 0, "false"}},
       .check = 2,
       .status = A},
      {.name = "grace entry that becomes head keeps grace and timer",
       .n = 3,
       .steps = {{Op::Vote, 1, 3, "counted"},
                 {Op::Vote, 2, 3, "counted"},
                 {Op::Done, 1, 0, "true"},
                 {Op::Done, 2, 0, "true"},
                 {Op::Mark, 3, 3, "false"},
                 {Op::Join, 0, 0, "4"},
                 {Op::Vote, 4, 3, "noop"}},
       .check = 3,
       .status = P,
       .pendingAtDelta = 0,
       .started = 1,
       .entries = 2},
      {.name = "participant removed by timer can no longer act",
       .n = 3,
       .steps = {{Op::Vote, 1, 3, "counted"},
                 {Op::Vote, 2, 3, "counted"},
                 {Op::Expire, 3, 0, "true"},
                 {Op::Restore, 3, 0, "false"},
                 {Op::Done, 3, 0, "false"}},
       .check = 3,
       .status = std::nullopt,
       .started = 1,
       .entries = 2},
      {.name = "pending participant may still vote and restore",
       .n = 4,
       .steps = {{Op::Vote, 1, 3, "counted"},
                 {Op::Vote, 2, 3, "counted"},
                 {Op::Vote, 3, 4, "counted"},
                 {Op::Restore, 3, 0, "true"}},
       .check = 4,
       .status = A,
       .pendingBy = {3},
       .started = 1,
       .cancelled = 1},
  };
  return cases;
}

TEST(QueueState, Transitions) {
  for (const Case& c : transitionCases()) {
    SCOPED_TRACE(c.name);
    Fixture f(c.n);
    // Read after the fixture has its entries, so a pendingAtDelta of 0 means that grace began
    // before any step moved the clock. The row with a vote 10 s into grace still expects 0, which
    // shows that a late vote does not restart the period.
    const int64_t t0 = f.clock.ms;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const std::string got = run(f, c.steps[i]);
      // An empty want means that the answer is not compared, as for Advance, which has none.
      if (!c.steps[i].want.empty()) {
        EXPECT_EQ(got, c.steps[i].want) << "step " << i;
      }
    }
    const Entry* e = f.entry(c.check);
    if (!c.status) {
      EXPECT_EQ(e, nullptr) << "entry should have left";
    } else {
      // Must stop here on null, since the pointer is followed below. A fatal failure returns from
      // the test function, so the cases after this one are not run either.
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Status, *c.status);
      EXPECT_EQ(e->PendingBy, c.pendingBy);
      if (c.pendingAtDelta < 0) {
        EXPECT_FALSE(e->PendingAt.has_value());
      } else {
        ASSERT_TRUE(e->PendingAt.has_value());
        EXPECT_EQ(*e->PendingAt - t0, c.pendingAtDelta);
      }
      // An entry put back or restored must let go of its cancel operation along with its grace
      // period, or a later removal could cancel a timer that is already done with.
      EXPECT_EQ(static_cast<bool>(e->cancelFn), c.status == P) << "cancelFn kept iff in grace";
    }
    // The totals catch what the entry alone cannot show: a second timer started by an extra vote
    // in grace, or one left running after a restore.
    EXPECT_EQ(f.timers.started(), c.started);
    EXPECT_EQ(f.timers.cancelled(), c.cancelled);
    EXPECT_EQ(static_cast<int>(f.state.entries().size()), c.entries < 0 ? c.n : c.entries);
  }
}

// Two honest people (1, 2) and entries of another address G (3, 4, 5, later 6), one script run
// with the moderation rules off and on: with them, G may start one grace period at a time, and
// neither the entries that put someone there nor the rest of their address can do so again for
// five minutes after a restore.
TEST(QueueState, ModerationBoundsWhatOneAddressCanStart) {
  enum class M { Mark, Vote, Restore, Join, Advance };
  struct Move {
    M op;
    int64_t a, b;     // actor and target (Advance: milliseconds)
    const char* off;  // the answer with the rules off
    const char* on;   // and with them on
  };
  // Each move builds on the ones before, so inserting or reordering one shifts later answers. Five
  // entries need three votes, and so do six after the join, which is why the vote of 5 is the
  // deciding one at first. The times meet the limit exactly: the join's 1 s and 298.999 s make
  // 299.999 s, still refused, and one millisecond more makes 300 s, when 4 may vote again. With
  // the votes of 1 and 4 standing, 5 decides once more.
  const Move script[] = {
      {M::Vote, 3, 2, "counted", "counted"},
      {M::Vote, 4, 2, "counted", "counted"},
      {M::Vote, 5, 2, "counted", "counted"},  // the deciding vote: 2's grace period, started by G
      {M::Mark, 3, 1, "true", "tooManyPending"},
      {M::Mark, 2, 1, "false", "true"},  // off: 1 is marked already; on: H has started none
      {M::Restore, 2, 0, "true", "true"},
      {M::Vote, 3, 2, "alreadyVoting", "recentlyRestored"},  // off: 3's mark of 1 stands
      {M::Join, 0, 0, "", ""},                               // 6, of G, did not vote
      {M::Vote, 6, 2, "counted", "recentlyRestored"},
      {M::Vote, 1, 2, "counted", "counted"},  // H had no part in it
      {M::Advance, 298'999, 0, "", ""},       // with the join's second: 299.999 s since the restore
      {M::Vote, 4, 2, "counted", "recentlyRestored"},
      {M::Advance, 1, 0, "", ""},
      {M::Vote, 4, 2, "alreadyVoting", "counted"},
      {M::Vote, 5, 2, "counted", "counted"},  // on: deciding again, G's one grace period
      // A vote that starts nothing is no removal of G's, even at its limit.
      {M::Vote, 6, 3, "alreadyVoting", "counted"},
  };
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "rules on" : "rules off");
    // One grace period at a time for an address, and 300,000 ms of protection after a restore. The
    // default Moderation refuses nothing in this script.
    const Moderation m = on ? Moderation{1, 300'000} : Moderation{};
    Fixture f(0);
    // The order of joining fixes the numbers the script relies on: 1 and 2 belong to H, and 3, 4
    // and 5 to G.
    for (const char* owner : {"H", "H", "G", "G", "G"}) f.add("", owner);
    // Empty text means that the move may go ahead, and the Mark and Vote branches below act only
    // on that.
    auto refusal = [](Refusal r) -> std::string {
      if (r == Refusal::tooManyPending) return "tooManyPending";
      if (r == Refusal::recentlyRestored) return "recentlyRestored";
      return "";
    };
    for (std::size_t i = 0; i < std::size(script); ++i) {
      const Move& mv = script[i];
      const bool acts = mv.op == M::Mark || mv.op == M::Vote;
      // Looked up only for marks and votes, because in an Advance move the same field holds
      // milliseconds and would name no entry.
      const Entry* actor = acts ? f.entry(mv.a) : nullptr;
      ASSERT_TRUE(actor || !acts);
      std::string got;
      switch (mv.op) {
        case M::Mark:
          got = refusal(f.state.refuseMark(*actor, f.ids[mv.b], m));
          // markDone is not given the rules, so a refused mark must skip the call or it would take
          // effect. The next move depends on that: with the rules on, 2 can mark 1 only because
          // the attempt by 3 left it active.
          if (got.empty())
            got = f.state.markDone(mv.a, f.ids[mv.b], actor->owner) ? "true" : "false";
          break;
        case M::Vote:
          got = refusal(f.state.refuseVote(*actor, f.ids[mv.b], m));
          if (got.empty()) got = name(f.state.voteRemove(mv.a, f.ids[mv.b], actor->owner));
          break;
        case M::Restore:
          // The protected time counts from this call, so the restore is told its length. The later
          // votes are then judged by refuseVote.
          got = f.state.restore(f.tokens[mv.a], m.immunityMs) ? "true" : "false";
          break;
        case M::Join:
          f.add("", "G");
          break;
        case M::Advance:
          f.clock.ms += mv.a;
          break;
      }
      EXPECT_EQ(got, on ? mv.on : mv.off) << "move " << i;
    }
  }
}

TEST(QueueState, TimersAreStartedForTheEntryID) {
  Fixture f(2);
  ASSERT_TRUE(f.state.markDone(2, f.ids[1]));
  ASSERT_EQ(f.timers.started(), 1);
  // The timer must carry the same ID that timerRemove takes; the participant's number would find
  // nothing when the time is up.
  EXPECT_EQ(f.timers.timers[0].entryId, f.ids[1]);
}

TEST(QueueState, WithoutTimersGraceStillStarts) {
  FakeClock clock;
  // Built with a name and a clock but no timers, so there is nothing to start and no cancel
  // operation to keep. Grace must begin and end all the same.
  QueueState s("Q", clock.fn());
  auto j = s.join("a");
  ASSERT_TRUE(s.markDone(1, j.entry->ID));
  EXPECT_EQ(j.entry->Status, EntryStatus::pendingRemoval);
  EXPECT_TRUE(s.restore(j.token));  // no cancel operation to call
  EXPECT_EQ(j.entry->Status, EntryStatus::active);
}

TEST(VoteThreshold, Table) {
  // The values agree with half of n rounded up, held between 1 and 3: 5 gives 3, 7 would give 4
  // but stays at 3, and an empty queue still asks for one vote.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{0, 1}, {1, 1}, {2, 1}, {3, 2},  {4, 2},
                                                          {5, 3}, {6, 3}, {7, 3}, {100, 3}};
  for (auto [n, want] : cases) EXPECT_EQ(voteThreshold(n), want) << "n=" << n;
}

TEST(QueueState, NumbersRiseAndAreNeverReused) {
  Fixture f(2);
  EXPECT_EQ(f.state.entries()[0]->Number, 1);
  EXPECT_EQ(f.state.entries()[1]->Number, 2);
  ASSERT_TRUE(f.state.selfRemove(f.tokens[1]));
  ASSERT_TRUE(f.state.selfRemove(f.tokens[2]));
  // The queue is empty at this point, and the numbering still goes on from 2 instead of starting
  // over.
  EXPECT_EQ(f.add(), 3);
  EXPECT_EQ(f.state.counter(), 3);
}

TEST(QueueState, RemovingFromTheMiddleKeepsOrder) {
  Fixture f(4);
  ASSERT_TRUE(f.state.selfRemove(f.tokens[2]));
  std::vector<int64_t> numbers;
  for (const auto& e : f.state.entries()) numbers.push_back(e->Number);
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 3, 4}));
  f.state.removeEntry("no-such-id");
  EXPECT_EQ(f.state.entries().size(), 3u);
  EXPECT_FALSE(f.state.selfRemove("no-such-token"));
  EXPECT_FALSE(f.state.selfRemove(""));
  // Only the one real departure leaves a slot. Neither the unknown ID nor the refused tokens may
  // add to the waiting times.
  EXPECT_EQ(f.state.completedSlots().size(), 1u);
}

TEST(QueueState, JoinMakesFreshIdentifiers) {
  Fixture f(2);
  const Entry& a = *f.state.entries()[0];
  const Entry& b = *f.state.entries()[1];
  auto isHex = [](const std::string& s, std::size_t len) {
    return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  EXPECT_TRUE(isHex(a.ID, 16)) << a.ID;
  EXPECT_TRUE(isHex(a.token, 32)) << a.token;
  EXPECT_NE(a.ID, b.ID);
  EXPECT_NE(a.token, b.token);
  // Addresses are compared, so the lookup has to return the entry held in the queue and not an
  // equal one.
  EXPECT_EQ(f.state.findByToken(b.token), &b);
  EXPECT_EQ(f.state.findByID(a.ID), &a);
  EXPECT_EQ(f.state.findByToken(""), nullptr);
  // The first entry joins at the fake clock's starting time, before the clock is moved on.
  EXPECT_EQ(a.JoinedAt, 1'700'000'000'000);
  EXPECT_EQ(a.Status, EntryStatus::active);
}

TEST(QueueState, NamesAreSanitized) {
  struct NameCase {
    // The rows have no names, so the source line identifies a failing one.
    int line;
    std::string in, want;
  };
  std::string sixty, fifty;
  for (int i = 0; i < 60; ++i) sixty += "я";
  for (int i = 0; i < 50; ++i) fifty += "я";
  // Length is counted in characters, not bytes: sixty two-byte letters are cut to fifty, which is
  // 100 bytes. In the row with 49 x's, dropping the U+0000 before the cut would let the y in and
  // give 50 characters. Spaces are kept, and a byte that is not valid UTF-8 becomes U+FFFD. The
  // strings with a zero byte are given their length, as the constructor would otherwise stop at
  // it.
  const std::vector<NameCase> cases = {
      {__LINE__, sixty, fifty},
      {__LINE__, std::string("a\0b", 3), "ab"},
      // The cut comes first: the U+0000 counts towards the 50 and is then dropped.
      {__LINE__, std::string(49, 'x') + std::string("\0yz", 3), std::string(49, 'x')},
      {__LINE__, "  Bob  ", "  Bob  "},
      {__LINE__, "a\xff", "a\uFFFD"},
      {__LINE__, "", ""},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    QueueState s("Q", clock.fn());
    EXPECT_EQ(s.join(c.in).entry->Name, c.want) << "case at line " << c.line;
  }
}

// Leaves after the given seconds of waiting, each participant joining just before.
void visit(Fixture& f, int64_t ms) {
  const int64_t n = f.add();
  f.clock.ms += ms - 1000;  // add() already moved the clock one second
  // A failure here ends only this helper; the calling test goes on with a slot missing.
  ASSERT_TRUE(f.state.selfRemove(f.tokens[n]));
}

TEST(QueueState, AverageDuration) {
  Fixture f(0);
  EXPECT_FALSE(f.state.avgDuration().has_value());
  visit(f, 30'000);
  visit(f, 60'000);
  EXPECT_FALSE(f.state.avgDuration().has_value()) << "two slots are not enough";
  visit(f, 90'000);
  ASSERT_TRUE(f.state.avgDuration().has_value());
  // (30 + 60 + 90) / 3 = 60 s, from the first moment there are three slots.
  EXPECT_EQ(*f.state.avgDuration(), 60.0);

  Fixture g(0);
  visit(g, 90'500);
  // Slots are kept in seconds with their fraction, so 90,500 ms must not be rounded to 90 or 91.
  EXPECT_EQ(g.state.completedSlots(), std::vector<double>{90.5});
}

// Follows one queue through each way of leaving. The expected means come from the gaps 20, 10, 30
// and 4 s between departures of the head; the other removals must neither add a gap nor cut one
// short.
TEST(QueueState, AverageIntervalCountsOnlyTheHeadLeavingAndNoGapOfAnEmptyQueue) {
  Fixture f(6);
  auto later = [&](int64_t s) { f.clock.ms += s * 1000; };
  later(10);
  ASSERT_TRUE(f.state.selfRemove(f.tokens[1]));  // the head: the first departure
  later(10);
  ASSERT_TRUE(f.state.selfRemove(f.tokens[4]));  // from the middle: no departure
  later(10);
  // The gap runs from the departure of 1, 20 s ago. Had the leaver from the middle counted, there
  // would be two gaps of 10 s instead.
  ASSERT_TRUE(f.state.selfRemove(f.tokens[2]));  // the head again: a gap of 20 s
  later(5);
  // Entries 3, 5 and 6 are left, so both votes are needed before 6 is in grace and timerRemove
  // will take it.
  ASSERT_EQ(f.state.voteRemove(3, f.ids[6]), VoteOutcome::counted);
  ASSERT_EQ(f.state.voteRemove(5, f.ids[6]), VoteOutcome::counted);
  ASSERT_TRUE(f.state.timerRemove(f.ids[6]));  // voted out behind the head: no departure
  later(5);
  // timerRemove refuses an active entry, so the head has to be marked first.
  ASSERT_TRUE(f.state.markDone(5, f.ids[3]));
  ASSERT_TRUE(f.state.timerRemove(f.ids[3]));  // the marked head runs out: a gap of 10 s
  ASSERT_TRUE(f.state.avgInterval().has_value()) << "two gaps are enough";
  EXPECT_EQ(*f.state.avgInterval(), 15.0);
  later(30);
  ASSERT_TRUE(f.state.selfRemove(f.tokens[5]));  // the last one: 30 s, and the queue is empty
  // (20 + 10 + 30) / 3. The last departure has to be counted before the queue is noted as empty;
  // the other way round its 30 s would be lost and the mean would stay at 15.
  EXPECT_EQ(*f.state.avgInterval(), 20.0);

  // Time with nobody in line, and the wait for the first departure after it, count for nothing.
  const int64_t seven = f.add();
  later(100);
  // This departure is the first since the queue was empty and empties it again, so it closes no
  // gap and leaves none open.
  ASSERT_TRUE(f.state.selfRemove(f.tokens[seven]));
  const int64_t eight = f.add();
  // A second person is needed in line: when 8 leaves, the queue is not empty, and the departure of
  // 9 can close a gap.
  const int64_t nine = f.add();
  later(4);
  ASSERT_TRUE(f.state.selfRemove(f.tokens[eight]));
  EXPECT_EQ(*f.state.avgInterval(), 20.0);
  later(4);
  ASSERT_TRUE(f.state.selfRemove(f.tokens[nine]));  // a gap of 4 s: (20 + 10 + 30 + 4) / 4
  EXPECT_EQ(*f.state.avgInterval(), 16.0);
}

TEST(QueueState, TimerRemovalAddsNoSlotButDoneInGraceDoes) {
  Fixture f(3);
  ASSERT_TRUE(f.state.markDone(2, f.ids[1]));
  ASSERT_TRUE(f.state.timerRemove(f.ids[1]));
  // Running out of time is not a finished visit, so the average duration must not see it.
  EXPECT_TRUE(f.state.completedSlots().empty());
  ASSERT_TRUE(f.state.markDone(3, f.ids[2]));
  ASSERT_TRUE(f.state.selfRemove(f.tokens[2]));
  EXPECT_EQ(f.state.completedSlots().size(), 1u);
  // The one cancellation belongs to 2, who left during grace. The timer of 1 ran out and was not
  // cancelled.
  EXPECT_EQ(f.timers.cancelled(), 1);
}

}  // namespace
}  // namespace qs::queue
