// The in-memory state of one queue and every rule that changes it: joining, leaving, marking the
// head as gone, voting, the grace period and restoring. Kept by the queue's hub and changed only by
// its loop, which runs every operation one at a time, so nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/digest.hpp"
#include "queue/departures.hpp"

namespace qs::queue {

// Where an entry stands: in the line, or in its grace period after a mark or enough votes. The
// protocol writes it into the snapshot and the kept record stores it, each in its own words.
enum class EntryStatus : uint8_t { active, pendingRemoval };

// What voteRemove did with a vote: counted it, refused it because the voter's vote on another
// entry still stands, or nothing at all (no such target, a vote on oneself or on the head).
enum class VoteOutcome : uint8_t { counted, alreadyVoting, noop };

// A name is cut to this many code points.
inline constexpr std::size_t kMaxNameRunes = 50;

// Grace timers are started through this interface; the hub's implementation posts the entry's ID
// to its timer queue (capacity 64, offered without waiting) once the grace period has run out.
// start() returns the cancel operation. The loop may call it at any moment, more than once, and
// after cancelling no expiry of that timer may reach timerRemove, not even one that was already
// queued: a restored entry can be marked again at once, and a stale expiry would then remove it
// before its new grace period is over.
class GraceTimers {
 public:
  virtual ~GraceTimers() = default;
  virtual std::function<void()> start(const std::string& entryId) = 0;
};

// Looks up owners by string_view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One participant's place in the queue.
struct Entry {
  std::string ID;
  int64_t Number = 0;
  std::string Name;
  int64_t JoinedAt = 0;  // Unix milliseconds
  EntryStatus Status = EntryStatus::active;
  std::vector<int64_t> PendingBy;    // who marked or voted, in the order they did
  std::optional<int64_t> PendingAt;  // start of the running grace period
  std::string token;                 // private: never part of a snapshot
  std::string owner;                 // the client address that made it; never part of a snapshot
  std::function<void()> cancelFn;    // cancels the running grace timer, if any
  // The owner whose mark or deciding vote started the running grace period; empty otherwise.
  std::string startedBy;
  // After a restore: who had marked or voted, by number and by owner, and may not do so again
  // before immuneUntil (Unix milliseconds). By owner too, or the other entries of one address
  // would put a restored person back into a grace period one after another.
  std::vector<int64_t> immuneFrom;
  std::vector<std::string> immuneOwners;
  int64_t immuneUntil = 0;
  // Kept across a restart: the digest of the token, which is not known again until its holder
  // presents it. Empty while token is known.
  std::string tokenDigest;
};

// What a restart keeps of a queue, as of takenAt (the state's clock, Unix milliseconds): every
// entry with its token or its digest, the counter, and what the averages are made of.
struct KeptState {
  int64_t takenAt = 0;
  int64_t counter = 0;
  std::vector<double> completedSlots;
  Departures::Kept departures;
  std::vector<Entry> entries;  // in queue order; no cancelFn
};

// What keeps one address's entries from turning the removal rules against everybody else; each
// 0 turns its rule off. The hub holds it and passes it in.
struct Moderation {
  // Grace periods that the entries of one owner may have started and that still run.
  unsigned maxPendingPerOwner = 0;
  // How long a restored entry is safe from those who had marked or voted against it.
  int64_t immunityMs = 0;
};

// Why a mark or vote is refused before it is made; the protocol puts it into words.
enum class Refusal { none, tooManyPending, recentlyRestored };

// Votes needed to put an entry into its grace period in a queue of n entries: (n+1)/2 within 1..3.
int64_t voteThreshold(int64_t n);

class QueueState {
 public:
  explicit QueueState(std::string name, ClockFn clock = systemNow, GraceTimers* timers = nullptr);

  // Without timers an entry still enters its grace period but nothing ever expires it.
  void setTimers(GraceTimers* timers) { timers_ = timers; }

  struct Joined {
    std::shared_ptr<Entry> entry;
    std::string token;
  };
  // owner is the client address the entry counts against while it stays.
  Joined join(std::string_view name, std::string_view owner = {});
  bool selfRemove(std::string_view token);
  void removeEntry(std::string_view id);
  Entry* findByToken(std::string_view token);
  Entry* findByID(std::string_view id);
  const Entry* findByID(std::string_view id) const;

  // Mean of the completed slots in seconds; none below three slots.
  std::optional<double> avgDuration() const;
  // Mean seconds between departures from the head over the recent ones; none until two such
  // gaps (three departures) are known.
  std::optional<double> avgInterval() const;

  // byOwner is the marker's or voter's owner, recorded when the call starts a grace period.
  bool markDone(int64_t byNumber, std::string_view entryId, std::string_view byOwner = {});
  VoteOutcome voteRemove(int64_t voterNumber, std::string_view targetId,
                         std::string_view byOwner = {});
  // Whether the moderation rules refuse actor's mark of entryId, or its vote on targetId. A
  // call that markDone or voteRemove would turn down anyway is not refused here: those answer
  // it as they always do.
  Refusal refuseMark(const Entry& actor, std::string_view entryId, const Moderation& m) const;
  Refusal refuseVote(const Entry& actor, std::string_view targetId, const Moderation& m) const;
  // Running grace periods that owner's entries started.
  std::size_t pendingStartedBy(std::string_view owner) const;
  void startPending(Entry& e);
  // With immunityMs, those who had marked or voted may not do so again for that long.
  bool restore(std::string_view token, int64_t immunityMs = 0);
  bool timerRemove(std::string_view entryId);
  void cleanupVotes(int64_t removedNumber);
  int64_t findVoteTarget(int64_t voterNumber) const;

  // Live entries made by owner.
  std::size_t entriesOf(std::string_view owner) const;

  // The state's clock, in Unix milliseconds.
  int64_t now() const { return nowMs(); }

  const std::vector<std::shared_ptr<Entry>>& entries() const { return entries_; }
  const std::string& name() const { return name_; }
  int64_t counter() const { return counter_; }
  const std::vector<double>& completedSlots() const { return completedSlots_; }

  // ---- Kept across a restart ----
  KeptState exportKept() const;
  // Puts a kept state in place of this one, which has no grace timer running. The time between
  // takenAt and now did not happen for the queue: running grace periods and the gap since the
  // last departure resume where they were. Tokens that are known only by their digest are
  // compared through digest until their holders present them.
  void importKept(KeptState kept, std::shared_ptr<const TokenDigest> digest);

 private:
  // An entry kept across a restart whose token digests to that of token; it knows its token
  // from then on.
  Entry* findRestored(std::string_view token);

  int64_t nowMs() const { return toMs(clock_()); }
  // Removes the entry at it; a head that leaves is a departure for the pace of the queue.
  void erase(std::vector<std::shared_ptr<Entry>>::iterator it);
  void headDeparted();

  std::string name_;
  std::vector<std::shared_ptr<Entry>> entries_;
  int64_t counter_ = 0;
  std::vector<double> completedSlots_;
  // Made at the first departure: most queues never see one, and a queue nobody watches should
  // cost little more than its entries.
  std::unique_ptr<Departures> departures_;
  // Live entries per owner; an owner leaves the table with its last entry. Made at the first
  // join, for the same reason as departures_.
  using Owners = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;
  std::unique_ptr<Owners> owners_;
  // A mark or a vote that would start a grace period: refused when owner's entries have
  // started as many as they may, or when target was restored lately against this voter.
  // The tests markDone and voteRemove make before they act, which refuseMark and refuseVote
  // share: the head a mark may act on (none when entryId names another entry or the head is in
  // its grace period already); what a vote is answered before it is counted (counted with its
  // target set, when it may be); whether a target with this many votes enters its grace period.
  Entry* markable(std::string_view entryId);
  VoteOutcome votable(int64_t voterNumber, std::string_view targetId, Entry*& target);
  bool reachesThreshold(const Entry& target, std::size_t votes) const;
  Refusal refuseStart(const Entry& actor, const Entry& target, bool starts,
                      const Moderation& m) const;

  ClockFn clock_;
  GraceTimers* timers_;
  std::shared_ptr<const TokenDigest> digest_;  // while restored entries have no token
};

}  // namespace qs::queue
