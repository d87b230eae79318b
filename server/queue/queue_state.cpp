#include "queue/queue_state.hpp"

#include <algorithm>

#include "common/rand.hpp"
#include "common/text.hpp"

namespace qs::queue {

namespace {

bool holds(const std::vector<int64_t>& v, int64_t n) {
  return std::find(v.begin(), v.end(), n) != v.end();
}

// Back to active without votes; cancels the grace timer if one runs.
void putBack(Entry& e) {
  if (e.cancelFn) {
    auto cancel = std::move(e.cancelFn);
    e.cancelFn = nullptr;
    cancel();
  }
  e.Status = EntryStatus::active;
  e.PendingAt.reset();
  e.PendingBy.clear();
  e.startedBy.clear();
}

}  // namespace

int64_t voteThreshold(int64_t n) {
  return std::clamp<int64_t>((n + 1) / 2, 1, 3);
}

QueueState::QueueState(std::string name, ClockFn clock, GraceTimers* timers)
    : name_(std::move(name)), clock_(std::move(clock)), timers_(timers) {}

QueueState::Joined QueueState::join(std::string_view name, std::string_view owner) {
  auto e = std::make_shared<Entry>();
  e->Name = sanitize(name, kMaxNameRunes);
  e->token = randHex(16);
  ++counter_;
  e->ID = randHex(8);
  e->Number = counter_;
  e->JoinedAt = nowMs();
  e->Status = EntryStatus::active;
  e->owner = owner;
  if (!owners_) owners_ = std::make_unique<Owners>();
  if (auto it = owners_->find(owner); it != owners_->end()) {
    ++it->second;
  } else {
    owners_->emplace(std::string(owner), 1);
  }
  entries_.push_back(e);
  return Joined{e, e->token};
}

bool QueueState::selfRemove(std::string_view token) {
  Entry* e = findByToken(token);
  if (e == nullptr) return false;
  completedSlots_.push_back(static_cast<double>(nowMs() - e->JoinedAt) / 1000.0);
  if (e->cancelFn) {
    auto cancel = std::move(e->cancelFn);
    e->cancelFn = nullptr;
    cancel();
  }
  const int64_t number = e->Number;
  const std::string id = e->ID;  // e dies in removeEntry
  if (e == entries_.front().get()) headDeparted();
  removeEntry(id);
  cleanupVotes(number);
  return true;
}

void QueueState::removeEntry(std::string_view id) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const std::shared_ptr<Entry>& e) { return e->ID == id; });
  if (it != entries_.end()) erase(it);
}

void QueueState::erase(std::vector<std::shared_ptr<Entry>>::iterator it) {
  if (auto o = owners_->find((*it)->owner); o != owners_->end() && --o->second == 0) {
    owners_->erase(o);
  }
  entries_.erase(it);
  if (entries_.empty() && departures_) departures_->emptied();
}

// The head leaving by its own "done", or by its grace period running out after a mark.
void QueueState::headDeparted() {
  if (!departures_) departures_ = std::make_unique<Departures>();
  departures_->departed(nowMs());
}

std::optional<double> QueueState::avgInterval() const {
  if (!departures_) return std::nullopt;
  return departures_->avgInterval();
}

std::size_t QueueState::entriesOf(std::string_view owner) const {
  if (!owners_) return 0;
  auto it = owners_->find(owner);
  return it == owners_->end() ? 0 : it->second;
}

Entry* QueueState::findByToken(std::string_view token) {
  if (token.empty()) return nullptr;
  for (auto& e : entries_) {
    if (e->token == token) return e.get();
  }
  return digest_ ? findRestored(token) : nullptr;
}

Entry* QueueState::findByID(std::string_view id) {
  for (auto& e : entries_) {
    if (e->ID == id) return e.get();
  }
  return nullptr;
}

const Entry* QueueState::findByID(std::string_view id) const {
  return const_cast<QueueState*>(this)->findByID(id);
}

std::optional<double> QueueState::avgDuration() const {
  if (completedSlots_.size() < 3) return std::nullopt;
  double sum = 0;
  for (double d : completedSlots_) sum += d;
  return sum / static_cast<double>(completedSlots_.size());
}

Entry* QueueState::markable(std::string_view entryId) {
  if (entries_.empty()) return nullptr;
  Entry& head = *entries_.front();
  if (head.ID != entryId || head.Status == EntryStatus::pendingRemoval) return nullptr;
  return &head;
}

VoteOutcome QueueState::votable(int64_t voterNumber, std::string_view targetId, Entry*& target) {
  target = findByID(targetId);
  if (target == nullptr) return VoteOutcome::noop;
  if (target->Number == voterNumber) return VoteOutcome::noop;
  if (entries_.front()->ID == targetId) return VoteOutcome::noop;
  if (findVoteTarget(voterNumber) != 0) return VoteOutcome::alreadyVoting;
  return VoteOutcome::counted;
}

bool QueueState::reachesThreshold(const Entry& target, std::size_t votes) const {
  return target.Status != EntryStatus::pendingRemoval &&
         static_cast<int64_t>(votes) >= voteThreshold(static_cast<int64_t>(entries_.size()));
}

bool QueueState::markDone(int64_t byNumber, std::string_view entryId, std::string_view byOwner) {
  Entry* head = markable(entryId);
  if (head == nullptr) return false;
  // Votes the head collected before it became the head are dropped; the mark replaces them.
  head->PendingBy.assign(1, byNumber);
  startPending(*head);
  head->startedBy = byOwner;
  return true;
}

VoteOutcome QueueState::voteRemove(int64_t voterNumber, std::string_view targetId,
                                   std::string_view byOwner) {
  Entry* target = nullptr;
  if (VoteOutcome o = votable(voterNumber, targetId, target); o != VoteOutcome::counted) return o;
  target->PendingBy.push_back(voterNumber);
  if (reachesThreshold(*target, target->PendingBy.size())) {
    startPending(*target);
    target->startedBy = byOwner;
  }
  return VoteOutcome::counted;
}

std::size_t QueueState::pendingStartedBy(std::string_view owner) const {
  std::size_t n = 0;
  for (const auto& e : entries_) {
    if (e->Status == EntryStatus::pendingRemoval && e->startedBy == owner) ++n;
  }
  return n;
}

Refusal QueueState::refuseStart(const Entry& actor, const Entry& target, bool starts,
                                const Moderation& m) const {
  if (m.immunityMs > 0 && target.immuneUntil > nowMs() &&
      (holds(target.immuneFrom, actor.Number) ||
       (!actor.owner.empty() && std::find(target.immuneOwners.begin(), target.immuneOwners.end(),
                                          actor.owner) != target.immuneOwners.end()))) {
    return Refusal::recentlyRestored;
  }
  if (starts && m.maxPendingPerOwner != 0 &&
      pendingStartedBy(actor.owner) >= m.maxPendingPerOwner) {
    return Refusal::tooManyPending;
  }
  return Refusal::none;
}

Refusal QueueState::refuseMark(const Entry& actor, std::string_view entryId,
                               const Moderation& m) const {
  // A mark that markDone turns down anyway is left to it.
  const Entry* head = const_cast<QueueState*>(this)->markable(entryId);
  return head ? refuseStart(actor, *head, true, m) : Refusal::none;
}

Refusal QueueState::refuseVote(const Entry& actor, std::string_view targetId,
                               const Moderation& m) const {
  Entry* target = nullptr;
  // What voteRemove answers noop or alreadyVoting it keeps answering so.
  if (const_cast<QueueState*>(this)->votable(actor.Number, targetId, target) !=
      VoteOutcome::counted) {
    return Refusal::none;
  }
  return refuseStart(actor, *target, reachesThreshold(*target, target->PendingBy.size() + 1), m);
}

void QueueState::startPending(Entry& e) {
  e.Status = EntryStatus::pendingRemoval;
  e.PendingAt = nowMs();
  if (timers_ != nullptr) e.cancelFn = timers_->start(e.ID);
}

bool QueueState::restore(std::string_view token, int64_t immunityMs) {
  Entry* e = findByToken(token);
  if (e == nullptr || e->Status != EntryStatus::pendingRemoval) return false;
  if (immunityMs > 0) {
    // Those who put it there may not do so again for a while; a restore that follows a
    // second mark adds the new markers to those of the first.
    if (e->immuneUntil <= nowMs()) {
      e->immuneFrom.clear();
      e->immuneOwners.clear();
    }
    auto addOwner = [&](std::string_view owner) {
      if (!owner.empty() && std::find(e->immuneOwners.begin(), e->immuneOwners.end(), owner) ==
                                e->immuneOwners.end()) {
        e->immuneOwners.emplace_back(owner);
      }
    };
    addOwner(e->startedBy);
    for (int64_t n : e->PendingBy) {
      if (!holds(e->immuneFrom, n)) e->immuneFrom.push_back(n);
      for (const auto& voter : entries_) {
        if (voter->Number == n) addOwner(voter->owner);
      }
    }
    e->immuneUntil = nowMs() + immunityMs;
  }
  putBack(*e);
  return true;
}

bool QueueState::timerRemove(std::string_view entryId) {
  Entry* e = findByID(entryId);
  if (e == nullptr || e->Status != EntryStatus::pendingRemoval) return false;
  const int64_t number = e->Number;
  // The timer has finished, so there is nothing to cancel; no completed slot is counted either.
  // A head whose grace period ran out has left the head: it was marked gone, or voted out
  // before those ahead of it left; either way the line moved on.
  if (e == entries_.front().get()) headDeparted();
  removeEntry(entryId);
  cleanupVotes(number);
  return true;
}

void QueueState::cleanupVotes(int64_t removedNumber) {
  const int64_t threshold = voteThreshold(static_cast<int64_t>(entries_.size()));
  for (auto& p : entries_) {
    Entry& e = *p;
    auto it = std::find(e.PendingBy.begin(), e.PendingBy.end(), removedNumber);
    if (it == e.PendingBy.end()) continue;
    e.PendingBy.erase(it);
    const auto left = static_cast<int64_t>(e.PendingBy.size());
    // With no votes left the grace period runs on: a head marked gone stays marked when its
    // marker leaves. An active entry is never started here, even if it now reaches the threshold.
    if (e.Status == EntryStatus::pendingRemoval && left >= 1 && left < threshold) putBack(e);
  }
}

int64_t QueueState::findVoteTarget(int64_t voterNumber) const {
  for (const auto& e : entries_) {
    if (holds(e->PendingBy, voterNumber)) return e->Number;
  }
  return 0;
}

// ---- Kept across a restart ----

KeptState QueueState::exportKept() const {
  KeptState k;
  k.takenAt = nowMs();
  k.counter = counter_;
  k.completedSlots = completedSlots_;
  if (departures_) k.departures = departures_->exportKept();
  k.entries.reserve(entries_.size());
  for (const auto& e : entries_) {
    k.entries.push_back(*e);
    k.entries.back().cancelFn = nullptr;
  }
  return k;
}

void QueueState::importKept(KeptState kept, std::shared_ptr<const TokenDigest> digest) {
  // A clock stepped back since makes no time run backwards for the queue.
  const int64_t away = std::max<int64_t>(0, nowMs() - kept.takenAt);
  entries_.clear();
  owners_ = std::make_unique<Owners>();
  counter_ = kept.counter;
  completedSlots_ = std::move(kept.completedSlots);
  departures_.reset();
  if (kept.departures.lastMs || !kept.departures.intervalsMs.empty()) {
    if (kept.departures.lastMs) *kept.departures.lastMs += away;
    departures_ = std::make_unique<Departures>();
    departures_->importKept(kept.departures);
  }
  entries_.reserve(kept.entries.size());
  for (Entry& e : kept.entries) {
    if (e.PendingAt) *e.PendingAt += away;
    // Protection after a restore lasts its time in line, like a grace period.
    if (e.immuneUntil != 0) e.immuneUntil += away;
    e.cancelFn = nullptr;
    ++(*owners_)[e.owner];
    entries_.push_back(std::make_shared<Entry>(std::move(e)));
  }
  digest_ = std::move(digest);
}

Entry* QueueState::findRestored(std::string_view token) {
  std::string d;
  bool unknownLeft = false;
  for (auto& e : entries_) {
    if (!e->token.empty()) continue;
    unknownLeft = true;
    if (d.empty()) d = (*digest_)(token);
    if (sameDigest(e->tokenDigest, d)) {
      e->token = token;
      e->tokenDigest.clear();
      return e.get();
    }
  }
  // Every restored holder came back or left: no digest is needed any more.
  if (!unknownLeft) digest_.reset();
  return nullptr;
}

}  // namespace qs::queue
