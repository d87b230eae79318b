#include "hub/hub.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "common/address.hpp"
#include "common/cores.hpp"
#include "hub/client.hpp"
#include "hub/fanout.hpp"
#include "hub/inbox.hpp"
#include "metrics/metrics.hpp"
#include "protocol/protocol.hpp"

namespace qs::hub {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using Text = ws::Connection::Frame;

namespace {

constexpr std::size_t kRegisterCapacity = 16;
constexpr std::size_t kUnregisterCapacity = 16;
constexpr std::size_t kBroadcastCapacity = 256;
constexpr std::size_t kDispatchCapacity = 256;
constexpr std::size_t kTimerCapacity = 64;

// Events taken per turn of the loop before it yields its thread to other work.
constexpr int kTurnBudget = 64;

struct Dispatch {
  std::shared_ptr<Client> c;
  std::string payload;
};

struct Registration {
  std::shared_ptr<Client> c;
  std::string address;
};

// Budgets by key (an address, an entry's number), dropped once their minute is over; swept when
// the table has grown by half since the last sweep.
template <class Key, class Hash = std::hash<Key>, class Eq = std::equal_to<Key>>
class Budgets {
 public:
  template <class K>
  MinuteWindow& at(const K& key, int64_t now) {
    if (windows_.size() >= sweepAt_) {
      sweep(now);
      sweepAt_ = std::max<std::size_t>(64, windows_.size() + windows_.size() / 2);
    }
    auto it = windows_.find(key);
    if (it == windows_.end()) it = windows_.emplace(Key(key), MinuteWindow{}).first;
    return it->second;
  }
  // Drops the budgets whose minute is over; true when none is left.
  bool sweep(int64_t now) {
    for (auto it = windows_.begin(); it != windows_.end();) {
      it = it->second.over(now) ? windows_.erase(it) : std::next(it);
    }
    return windows_.empty();
  }

 private:
  std::unordered_map<Key, MinuteWindow, Hash, Eq> windows_;
  std::size_t sweepAt_ = 64;
};

// Every text goes out as one frame, encoded once: a snapshot's bytes are shared by all viewers.
Text makeText(std::string_view s) {
  return ws::Connection::makeFrame(s);
}

// One running grace period. The loop cancels it through the entry's cancelFn; an expiry that
// was cancelled is dropped even when it is already waiting in timerC.
struct GraceTicket {
  explicit GraceTicket(const Strand& s, std::string entryId) : id(std::move(entryId)), timer(s) {}
  std::string id;
  asio::steady_timer timer;
  bool cancelled = false;  // loop only; also set once the expiry is delivered
};

}  // namespace

// The budgets of the entries and addresses of one queue. They outlive the loop, or closing every
// connection for a moment would hand out a fresh minute; a queue whose budgets have all run
// their minute keeps none.
struct Hub::Budgets {
  qs::hub::Budgets<std::string, queue::TextHash, std::equal_to<>> addresses;
  qs::hub::Budgets<int64_t> entries;  // by the entry's number
};

// The loop of an awake hub: the connections, the inboxes, the grace timers and the fan-out.
// Everything not under mu runs on the strand.
struct HubLoop final : queue::GraceTimers, std::enable_shared_from_this<HubLoop> {
  explicit HubLoop(Hub& h)
      : hub(h),
        strand(asio::make_strand(h.ex_)),
        fanoutHelpers((h.opts_.fanoutThreads ? h.opts_.fanoutThreads : usableCores()) - 1),
        fanoutChunk(std::max<std::size_t>(1, h.opts_.fanoutChunk)) {}

  std::function<void()> start(const std::string& entryId) override;
  // A grace timer that runs out after `after` rather than the whole grace period.
  std::function<void()> startAfter(const std::string& entryId, std::chrono::milliseconds after);
  // After a restart: the timers of the kept entries' grace periods, with the time they had left.
  void resumeGrace();

  // The senders' side, any thread, with the hub's mutex held (it orders them with a release).
  void begin();
  // forRestart: the connections are told so (1012), and onStopped runs once the state is final.
  void stop(bool forRestart);
  bool offerRegister(Registration r);  // false: it waits for room and starts once taken
  // enter is set when the caller must start the loop's turn (enter()) once it has let go of
  // the hub's mutex.
  Hub::Offer offerDispatch(const std::shared_ptr<Client>& c, std::string& payload, bool& enter);
  void offerUnregister(const std::shared_ptr<Client>& c);

  // Loop side.
  void wake();  // with mu held
  // A turn of the loop; continuation: the caller is a task that is about to return (a reader
  // that handed the loop a message), so the turn may run on its thread next instead of waking
  // another one.
  void post(bool continuation = false);
  // A turn that offerDispatch asked for, run on this thread at once when the loop is free: a
  // reader's message is answered and fanned out before its task returns, with no other task
  // in between.
  void enter();
  void drain();
  bool takeTurn();
  void stopNow(bool forRestart);
  void finishStop();  // onStopped, once
  void maybeRelease();

  void addClient(const std::shared_ptr<Client>& c, std::string address);
  void removeClient(const std::shared_ptr<Client>& c);
  void handleMessage(Client& c, std::string_view payload);
  void sendTo(Client& c, Text text);
  void pushState();
  Text currentState();
  void flushBroadcasts();
  // The writes of the fan-outs of this turn.
  void writeOut();
  void timerFired(const std::shared_ptr<GraceTicket>& t);
  void timerEnded();
  // Takes one action from the budgets of the connection, of the entry it acts for (none for a
  // join) and of its address; false, taking nothing, when one of them is spent.
  bool spendAction(Client& c, const queue::Entry* actor);
  // The moderation rules as the queue state takes them.
  queue::Moderation moderation() const;
  Hub::Budgets& budgets() {
    if (!hub.budgets_) hub.budgets_ = std::make_unique<Hub::Budgets>();
    return *hub.budgets_;
  }
  // The reason a join from c is refused, or "" when it may join.
  std::string_view refuseJoin(Client& c);

  // The messages of one connection, by type.
  struct Session;

  Hub& hub;
  metrics::LiveHub counted;
  Strand strand;
  unsigned fanoutHelpers;  // threads besides the loop's own that may share a fan-out
  std::size_t fanoutChunk;

  // Loop only.
  std::vector<std::shared_ptr<Client>> clients;                // each one's slot is its index here
  Inbox<Text> broadcastC{kBroadcastCapacity, WhenFull::drop};  // dropped: a later one sends anew
  std::vector<std::shared_ptr<Client>> unflushed;              // written at the end of the turn
  Inbox<std::shared_ptr<GraceTicket>> timerC{kTimerCapacity, WhenFull::drop};
  std::size_t liveTimers = 0;  // grace timers started and not yet expired or cancelled
  // The current snapshot, encoded once per change: an init costs a copy of a pointer however
  // large the queue, so a flood of them costs little more than reading them.
  Text current;
  // Set under the hub's mutex before stop(true) by an orderly stop for a restart.
  std::function<void()> onStopped;

  // The loop's life, and the inboxes that other tasks post to, guarded by mu.
  std::mutex mu;
  // waiting for its hub's start(); running; asked to stop, for good or for a restart; ended,
  // by the loop alone: stopped, or released once the queue fell idle. Every step goes forward
  // (a loop may stop, or be released, before it ever ran).
  enum class Life { waiting, running, stopping, restarting, ended };
  Life life = Life::waiting;
  // Whether it still takes what is offered: neither asked to stop nor ended.
  bool open() const { return life == Life::waiting || life == Life::running; }
  bool scheduled = false;  // a turn is posted or running
  Inbox<Registration> registerC{kRegisterCapacity, WhenFull::wait};
  Inbox<std::shared_ptr<Client>> unregisterC{kUnregisterCapacity, WhenFull::wait};
  Inbox<Dispatch> dispatchC{kDispatchCapacity, WhenFull::wait};
};

// ---- Grace timers ----

std::function<void()> HubLoop::start(const std::string& entryId) {
  return startAfter(entryId, hub.opts_.grace);
}

std::function<void()> HubLoop::startAfter(const std::string& entryId,
                                          std::chrono::milliseconds after) {
  auto ticket = std::make_shared<GraceTicket>(strand, entryId);
  ticket->timer.expires_after(after);
  ++liveTimers;
  // The timer holds its loop weakly: a removed queue's timers end at their deadline without
  // keeping its hub alive, and never touch it once it is gone. A loop with running timers is
  // never released, so the expiry finds the loop that started it.
  std::weak_ptr<HubLoop> weak = weak_from_this();
  std::weak_ptr<Hub> weakHub = hub.weak_from_this();
  ticket->timer.async_wait([weak, weakHub, ticket](const boost::system::error_code& ec) {
    if (ec || ticket->cancelled) return;  // a cancel has counted it already
    auto h = weakHub.lock();
    auto l = weak.lock();
    if (h && l) l->timerFired(ticket);
  });
  std::weak_ptr<GraceTicket> weakTicket = ticket;
  Strand s = strand;
  return [weakTicket, weak, weakHub, s] {
    // Cancelling may come from any task; the ticket is only touched on the loop.
    asio::dispatch(s, [weakTicket, weak, weakHub] {
      auto t = weakTicket.lock();
      if (!t || t->cancelled) return;
      t->cancelled = true;
      t->timer.cancel();
      auto h = weakHub.lock();
      auto l = weak.lock();
      if (h && l) l->timerEnded();
    });
  };
}

void HubLoop::resumeGrace() {
  const int64_t now = hub.state_.now();
  for (const auto& e : hub.state_.entries()) {
    if (e->Status != queue::EntryStatus::pendingRemoval || !e->PendingAt || e->cancelFn) continue;
    const auto left = hub.opts_.grace - std::chrono::milliseconds(now - *e->PendingAt);
    e->cancelFn = startAfter(e->ID, std::max(left, std::chrono::milliseconds(0)));
  }
  maybeRelease();
}

void HubLoop::timerEnded() {
  --liveTimers;
  maybeRelease();
}

void HubLoop::timerFired(const std::shared_ptr<GraceTicket>& t) {
  {
    std::lock_guard lock(mu);
    if (life == Life::ended) return;
  }
  if (timerC.offer(t) == Offer::dropped) {
    t->cancelled = true;  // the expiry is dropped, as a full inbox says
    return timerEnded();
  }
  while (auto next = timerC.take()) {
    if ((*next)->cancelled) continue;
    (*next)->cancelled = true;  // delivered once
    --liveTimers;
    if (hub.state_.timerRemove((*next)->id)) pushState();
    flushBroadcasts();
  }
  writeOut();
  maybeRelease();
}

// ---- Inboxes ----

void HubLoop::begin() {
  std::lock_guard lock(mu);
  if (life != Life::waiting) return;
  life = Life::running;
  wake();
}

void HubLoop::stop(bool forRestart) {
  std::lock_guard lock(mu);
  if (!open()) return;
  life = forRestart ? Life::restarting : Life::stopping;
  // The stop is taken even when the loop was never started.
  scheduled = true;
  post();
}

bool HubLoop::offerRegister(Registration r) {
  std::lock_guard lock(mu);
  const bool taken = registerC.offer(std::move(r)) == Offer::taken;
  wake();
  return taken;
}

Hub::Offer HubLoop::offerDispatch(const std::shared_ptr<Client>& c, std::string& payload,
                                  bool& enter) {
  std::lock_guard lock(mu);
  if (!open()) return Offer::closed;
  auto got = dispatchC.offer(Dispatch{c, std::move(payload)});
  if (life == Life::running && !scheduled) {
    scheduled = true;
    enter = true;
  }
  return got;
}

void HubLoop::offerUnregister(const std::shared_ptr<Client>& c) {
  std::lock_guard lock(mu);
  if (!open()) return;
  unregisterC.offer(c);
  wake();
}

void HubLoop::wake() {
  if (life != Life::running || scheduled) return;
  scheduled = true;
  // Whoever offers is a task about to return (a reader, an accept), or a thread of no pool,
  // for which the two are the same.
  post(true);
}

void HubLoop::post(bool continuation) {
  auto turn = [h = hub.shared_from_this(), l = shared_from_this()] { l->drain(); };
  if (continuation) {
    asio::defer(strand, std::move(turn));
  } else {
    asio::post(strand, std::move(turn));
  }
}

void HubLoop::enter() {
  asio::dispatch(strand, [h = hub.shared_from_this(), l = shared_from_this()] { l->drain(); });
}

void HubLoop::drain() {
  for (int i = 0; i < kTurnBudget; ++i) {
    if (!takeTurn()) {
      writeOut();
      return maybeRelease();
    }
  }
  writeOut();
  // More is waiting; let other work on this thread run first.
  post();
}

// Takes the waiting registrations and at most one removal and one message. Returns false
// when there was nothing to take (the loop is then idle until woken again).
bool HubLoop::takeTurn() {
  std::vector<Registration> regs;
  std::optional<std::shared_ptr<Client>> unreg;
  std::optional<Dispatch> msg;
  std::vector<std::shared_ptr<Client>> resume, startNow;
  {
    std::unique_lock lock(mu);
    if (life == Life::stopping || life == Life::restarting) {
      const bool forRestart = life == Life::restarting;
      life = Life::ended;
      scheduled = false;
      lock.unlock();
      stopNow(forRestart);
      return false;
    }
    if (life == Life::ended) {
      scheduled = false;  // a turn posted beside the stop's own
      return false;
    }
    // Registrations that waited go straight to the loop now that there is room; their
    // connections start once taken in.
    auto admitRegistration = [&](Registration& r) { startNow.push_back(r.c); };
    while (regs.size() < 2 * kRegisterCapacity) {
      auto r = registerC.take(admitRegistration);
      if (!r) break;
      regs.push_back(std::move(*r));
    }
    unreg = unregisterC.take();
    msg = dispatchC.take([&](Dispatch& d) { resume.push_back(d.c); });
    if (regs.empty() && !unreg && !msg) {
      scheduled = false;
      return false;
    }
  }
  for (auto& c : resume) asio::post(c->strand(), [c] { c->resumeReading(); });
  // Registrations first, so that a connection's own messages find it registered.
  for (auto& r : regs) addClient(r.c, std::move(r.address));
  for (auto& c : startNow) asio::post(c->strand(), [c] { c->start(); });
  if (unreg) removeClient(*unreg);
  if (msg) handleMessage(*msg->c, msg->payload);
  flushBroadcasts();
  return true;
}

// Runs once, in the turn that found the stop.
void HubLoop::stopNow(bool forRestart) {
  std::vector<Registration> regs;
  std::vector<Dispatch> waiting;
  {
    std::lock_guard lock(mu);
    regs = registerC.takeAll();
    waiting = dispatchC.takeWaiting();
    dispatchC.takeAll();
    unregisterC.takeAll();
  }
  // A removed queue keeps no connection: every one is closed now rather than left to wait
  // on a loop that no longer runs.
  for (auto& c : clients) {
    if (forRestart) {
      c->closeForRestart();
    } else {
      c->closeAfterQueued();
      c->closeSoon();
    }
  }
  clients.clear();
  for (auto& r : regs) r.c->closeSoon();
  for (auto& d : waiting) {
    auto c = d.c;
    asio::post(c->strand(), [c] {
      c->closeSocket();
      c->resumeReading();
    });
  }
  broadcastC.takeAll();
  unflushed.clear();  // drained by closeAfterQueued
  timerC.takeAll();
  // Nothing of a removed queue waits for its grace periods; ending them now frees their timers.
  for (const auto& e : hub.state_.entries()) {
    if (e->cancelFn) e->cancelFn();
  }
  hub.connectionCount_.store(0, std::memory_order_relaxed);
  finishStop();
}

void HubLoop::finishStop() {
  if (auto done = std::move(onStopped)) {
    onStopped = nullptr;
    done();
  }
}

// A loop with no connection and no running timer gives itself up: the queue keeps only its
// state until the next connection makes a new loop.
void HubLoop::maybeRelease() {
  if (!clients.empty() || liveTimers != 0) return;
  std::lock_guard hubLock(hub.mu_);
  std::lock_guard lock(mu);
  if (!open()) return;  // stopping, or over already
  if (scheduled || !registerC.empty() || !unregisterC.empty() || !dispatchC.empty()) {
    return;  // something arrived meanwhile; the turn it scheduled looks again
  }
  if (hub.loop_.get() != this) return;
  life = Life::ended;
  if (hub.budgets_) {
    const int64_t now = hub.state_.now();
    if (hub.budgets_->addresses.sweep(now) && hub.budgets_->entries.sweep(now))
      hub.budgets_.reset();
  }
  hub.state_.setTimers(nullptr);
  // The task running this holds the loop until it returns.
  hub.loop_.reset();
}

// ---- Connections ----

void HubLoop::addClient(const std::shared_ptr<Client>& c, std::string address) {
  if (c->removed || c->slot != Client::kNoSlot) return;
  c->slot = clients.size();
  clients.push_back(c);
  c->address = std::move(address);
  hub.connectionCount_.store(static_cast<int32_t>(clients.size()), std::memory_order_relaxed);
}

void HubLoop::removeClient(const std::shared_ptr<Client>& c) {
  c->removed = true;
  if (c->slot != Client::kNoSlot) {
    // The last one takes the removed one's place.
    std::size_t at = c->slot;
    c->slot = Client::kNoSlot;
    if (at + 1 != clients.size()) {
      clients[at] = std::move(clients.back());
      clients[at]->slot = at;
    }
    clients.pop_back();
  }
  c->closeAfterQueued();
  hub.connectionCount_.store(static_cast<int32_t>(clients.size()), std::memory_order_relaxed);
}

void HubLoop::pushState() {
  const auto entries = static_cast<int32_t>(hub.state_.entries().size());
  const int32_t before = hub.activeCount_.exchange(entries, std::memory_order_relaxed);
  metrics::queueEntriesChanged(before, entries);
  if (before != entries) entryCountChanges.fetch_add(1, std::memory_order_release);
  current = makeText(protocol::stateJSON(hub.state_, current ? current->size() : 0));
  broadcastC.offer(current);
  if (hub.onChange_) {
    // The image costs about what the snapshot's text did; the writer of kept places takes it
    // without ever entering the loop.
    hub.keptImage_.store(std::make_shared<const queue::KeptState>(hub.state_.exportKept()));
    hub.onChange_();
  }
}

Text HubLoop::currentState() {
  if (!current) current = makeText(protocol::stateJSON(hub.state_));
  return current;
}

void HubLoop::flushBroadcasts() {
  std::vector<Client*> behind;
  while (auto text = broadcastC.take()) {
    metrics::FanoutTimer timed(clients.size());
    fanOut(*text, clients, unflushed, behind);
    // A viewer 64 texts behind is dropped rather than let the queue wait for it.
    metrics::slowViewersDropped(behind.size());
    for (Client* p : behind) {
      std::shared_ptr<Client> c = clients[p->slot];
      removeClient(c);
    }
    behind.clear();
  }
}

void HubLoop::writeOut() {
  if (unflushed.empty()) return;
  hub::writeOut(unflushed, {fanoutChunk, fanoutHelpers, strand.get_inner_executor()});
}

void HubLoop::sendTo(Client& c, Text text) {
  // A snapshot taken before this reply must not arrive after it.
  flushBroadcasts();
  metrics::wsMessageOut(*text);
  // Written with the turn's fan-outs, so that a reply and the snapshot its message made leave
  // in one send call (a join's "joined" and its state, an init's hello and state). Full: the
  // reply is dropped and the connection stays; closed: it is discarded.
  (void)offerForTurn(c.self(), text, unflushed);
}

// ---- Messages ----

bool HubLoop::spendAction(Client& c, const queue::Entry* actor) {
  const unsigned perConnection = hub.opts_.maxJoinsPerMinute;
  const unsigned perAddress = hub.opts_.maxActionsPerAddress;
  if (perConnection == 0 && perAddress == 0) return true;
  const int64_t now = hub.state_.now();
  MinuteWindow* windows[3] = {};
  unsigned caps[3] = {};
  metrics::Limit counted[3] = {};
  std::size_t n = 0;
  if (perConnection != 0) {
    windows[n] = &c.minute();
    counted[n] = metrics::Limit::kJoinsPerMinute;
    caps[n++] = perConnection;
    // Connections that share a token share its entry's budget.
    if (actor) {
      windows[n] = &budgets().entries.at(actor->Number, now);
      counted[n] = metrics::Limit::kJoinsPerMinute;
      caps[n++] = perConnection;
    }
  }
  if (perAddress != 0) {
    windows[n] = &budgets().addresses.at(c.address, now);
    counted[n] = metrics::Limit::kActionsPerAddress;
    caps[n++] = perAddress;
  }
  // A refused action takes nothing from any budget, so the refusals of a flood never push the
  // end of its wait further out.
  for (std::size_t i = 0; i < n; ++i) {
    if (windows[i]->full(now, caps[i])) {
      metrics::limitRefused(counted[i]);
      return false;
    }
  }
  for (std::size_t i = 0; i < n; ++i) ++windows[i]->used;
  return true;
}

queue::Moderation HubLoop::moderation() const {
  return {hub.opts_.maxPendingPerAddress, hub.opts_.restoreImmunity.count()};
}

std::string_view HubLoop::refuseJoin(Client& c) {
  const Hub::Settings& o = hub.opts_;
  if (o.maxEntriesPerQueue != 0 && hub.state_.entries().size() >= o.maxEntriesPerQueue) {
    metrics::limitRefused(metrics::Limit::kEntriesPerQueue);
    return protocol::kQueueFull;
  }
  if (o.maxEntriesPerAddress != 0 && hub.state_.entriesOf(c.address) >= o.maxEntriesPerAddress) {
    metrics::limitRefused(metrics::Limit::kEntriesPerAddress);
    return protocol::kTooManyEntries;
  }
  if (!spendAction(c, nullptr)) return protocol::kTooManyJoins;
  return {};
}

struct HubLoop::Session final : protocol::Handlers {
  Session(HubLoop& l, Client& cl) : loop(l), c(cl), state(l.hub.state_) {}

  void received(const protocol::Message& m) override { metrics::wsMessageIn(m.type); }

  void init(const protocol::Message& m) override {
    c.setToken(m.token);
    std::optional<std::string_view> id;
    if (!c.token().empty()) {
      if (auto* e = state.findByToken(c.token())) {
        id = e->ID;
      } else {
        c.setToken({});
      }
    }
    static const Text kHelloNobody = makeText(protocol::helloJSON(std::nullopt));
    loop.sendTo(c, id ? makeText(protocol::helloJSON(id)) : kHelloNobody);
    loop.sendTo(c, loop.currentState());
  }

  void join(const protocol::Message& m) override {
    if (!c.token().empty()) {
      if (auto* e = state.findByToken(c.token())) {
        loop.sendTo(c, makeText(protocol::helloJSON(std::string_view(e->ID))));
        return;
      }
    }
    if (auto reason = loop.refuseJoin(c); !reason.empty()) {
      loop.sendTo(c, makeText(protocol::refusedJSON(reason)));
      return;
    }
    auto joined = state.join(m.name, c.address);
    c.setToken(joined.token);
    loop.sendTo(c, makeText(protocol::joinedJSON(joined.entry->ID, joined.token)));
    loop.pushState();
    if (loop.hub.onJoin_) loop.hub.onJoin_();
  }

  void done(const protocol::Message&) override {
    if (!c.token().empty() && state.selfRemove(c.token())) {
      c.setToken({});
      loop.pushState();
    }
  }

  void restore(const protocol::Message&) override {
    if (!c.token().empty() && state.restore(c.token(), loop.moderation().immunityMs))
      loop.pushState();
  }

  void markDone(const protocol::Message& m) override {
    const queue::Entry* e = actor(m);
    if (!e || refused(state.refuseMark(*e, m.entryId, loop.moderation()))) return;
    if (state.markDone(e->Number, m.entryId, e->owner)) loop.pushState();
  }

  void voteRemove(const protocol::Message& m) override {
    const queue::Entry* e = actor(m);
    if (!e || refused(state.refuseVote(*e, m.entryId, loop.moderation()))) return;
    const int64_t number = e->Number;
    switch (state.voteRemove(number, m.entryId, e->owner)) {
      case queue::VoteOutcome::counted:
        loop.pushState();
        return;
      case queue::VoteOutcome::alreadyVoting:
        loop.sendTo(c, makeText(protocol::errorJSON(state.findVoteTarget(number))));
        return;
      case queue::VoteOutcome::noop:
        return;
    }
  }

  // The entry a vote or mark acts for, once it passed the rate limits.
  const queue::Entry* actor(const protocol::Message& m) {
    if (c.token().empty() || m.entryId.empty()) return nullptr;
    auto* e = state.findByToken(c.token());
    if (!e) return nullptr;
    if (!loop.spendAction(c, e)) {
      loop.sendTo(c, makeText(protocol::refusedJSON(protocol::kTooManyJoins)));
      return nullptr;
    }
    return e;
  }

  // Answers a refused mark or vote with its reason; false when it may go ahead.
  bool refused(queue::Refusal r) {
    switch (r) {
      case queue::Refusal::none:
        return false;
      case queue::Refusal::tooManyPending:
        metrics::limitRefused(metrics::Limit::kPendingRemovalsPerAddress);
        break;
      case queue::Refusal::recentlyRestored:
        metrics::limitRefused(metrics::Limit::kRestoreImmunity);
        break;
    }
    loop.sendTo(c, makeText(protocol::refusedJSON(r)));
    return true;
  }

  HubLoop& loop;
  Client& c;
  queue::QueueState& state;
};

void HubLoop::handleMessage(Client& c, std::string_view payload) {
  // A connection dropped by the loop may still have messages on their way; nothing it asks for
  // could reach it any more.
  if (c.slot == Client::kNoSlot) return;
  Session session(*this, c);
  protocol::dispatch(payload, session);
}

// ---- Hub ----

Hub::Hub(asio::any_io_executor ex, std::string queueName, std::function<void()> onJoin,
         HubOptions opts)
    : ex_(std::move(ex)),
      onJoin_(std::move(onJoin)),
      opts_{opts.grace,
            opts.closeBound,
            opts.fanoutChunk,
            opts.fanoutThreads,
            opts.maxJoinsPerMinute,
            opts.maxActionsPerAddress,
            opts.maxEntriesPerAddress,
            opts.maxEntriesPerQueue,
            opts.maxPendingPerAddress,
            opts.restoreImmunity},
      state_(std::move(queueName), std::move(opts.clock)) {}

Hub::~Hub() {
  metrics::queueEntriesChanged(activeCount(), 0);
}

std::shared_ptr<Hub> Hub::create(asio::any_io_executor ex, std::string queueName,
                                 std::function<void()> onJoin, HubOptions opts) {
  // One allocation for the hub and its count: a store of a city's queues makes 100,000 at start.
  struct Made : Hub {
    Made(asio::any_io_executor ex, std::string n, std::function<void()> j, HubOptions o)
        : Hub(std::move(ex), std::move(n), std::move(j), std::move(o)) {}
  };
  return std::make_shared<Made>(std::move(ex), std::move(queueName), std::move(onJoin),
                                std::move(opts));
}

void Hub::start() {
  std::lock_guard lock(mu_);
  if (life_ != Life::made) return;
  life_ = Life::started;
  if (loop_) loop_->begin();
}

bool Hub::awake() {
  std::lock_guard lock(mu_);
  return loop_ != nullptr;
}

void Hub::attach(Socket socket, std::string clientAddress, Hold hold) {
  auto c = std::make_shared<Client>(shared_from_this(), std::move(socket), std::move(hold));
  {
    std::lock_guard lock(mu_);
    // Looked up just before its queue was removed: nothing will ever serve it.
    if (life_ == Life::stopped) return c->closeSoon();
    if (!loop_) {
      loop_ = std::make_shared<HubLoop>(*this);
      state_.setTimers(loop_.get());
      if (life_ == Life::started) loop_->begin();
    }
    // One that waits for room is started by the loop once it is taken in.
    if (!loop_->offerRegister(Registration{c, addressKey(clientAddress)})) return;
  }
  asio::post(c->strand(), [c] { c->start(); });
}

void Hub::shutdown() {
  std::lock_guard lock(mu_);
  if (life_ == Life::stopped) return;
  life_ = Life::stopped;
  if (loop_) loop_->stop(false);
}

// ---- Keeping places across a restart ----

bool Hub::restoreKept(queue::KeptState kept, std::shared_ptr<const TokenDigest> digest) {
  std::lock_guard lock(mu_);
  if (loop_ || life_ == Life::stopped) return false;
  state_.importKept(std::move(kept), std::move(digest));
  activeCount_.store(static_cast<int32_t>(state_.entries().size()), std::memory_order_relaxed);
  const bool pending = std::any_of(state_.entries().begin(), state_.entries().end(),
                                   [](const auto& e) { return e->PendingAt.has_value(); });
  if (!pending) return true;
  // Grace periods need timers, and timers a loop: posted before the loop's first turn, the
  // resumption runs before anything could release it.
  loop_ = std::make_shared<HubLoop>(*this);
  state_.setTimers(loop_.get());
  asio::post(loop_->strand, [self = shared_from_this(), l = loop_] { l->resumeGrace(); });
  if (life_ == Life::started) loop_->begin();
  return true;
}

void Hub::closeForRestart(std::function<void()> closed) {
  std::lock_guard lock(mu_);
  const bool wasStopped = life_ == Life::stopped;
  life_ = Life::stopped;
  if (wasStopped || !loop_) {
    if (closed) closed();
    return;
  }
  loop_->onStopped = std::move(closed);
  loop_->stop(true);
}

Hub::Offer Hub::offerDispatch(const std::shared_ptr<Client>& c, std::string& payload) {
  std::shared_ptr<HubLoop> loop;
  Offer got;
  {
    std::lock_guard lock(mu_);
    if (life_ == Life::stopped) return Offer::closed;
    // Without a loop the connection is registered nowhere (the loop dropped it before it went
    // idle): what it asks is dropped as its connection closes.
    if (!loop_) return Offer::taken;
    bool enter = false;
    got = loop_->offerDispatch(c, payload, enter);
    if (enter) loop = loop_;
  }
  // Not under the mutex: the turn may run right here, and it takes the loop's own.
  if (loop) loop->enter();
  return got;
}

void Hub::offerUnregister(const std::shared_ptr<Client>& c) {
  std::lock_guard lock(mu_);
  if (life_ == Life::stopped || !loop_) return;
  loop_->offerUnregister(c);
}

}  // namespace qs::hub
