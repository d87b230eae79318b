#include "hub/hub.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/cores.hpp"
#include "hub/client.hpp"
#include "hub/fanout.hpp"
#include "json/json.hpp"
#include "metrics/metrics.hpp"
#include "queue/queue_state.hpp"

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

// The incoming message envelope.
struct InMsg {
  std::string Type, Token, Name, EntryID;
};

bool decodeInMsg(std::string_view payload, InMsg& m) {
  const json::Field fields[] = {
      {"type", &m.Type}, {"token", &m.Token}, {"name", &m.Name}, {"entryId", &m.EntryID}};
  return decodeObject(payload, fields).ok();
}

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
  bool cancelled = false;  // loop only
};

}  // namespace

struct HubLoop final : queue::GraceTimers {
  HubLoop(Hub& h, asio::any_io_executor ex, std::string name, std::function<void()> join,
          HubOptions o)
      : hub(h),
        strand(asio::make_strand(ex)),
        onJoin(std::move(join)),
        opts(std::move(o)),
        fanoutHelpers((opts.fanoutThreads ? opts.fanoutThreads : usableCores()) - 1),
        state(std::move(name), opts.clock, this) {
    opts.fanoutChunk = std::max<std::size_t>(1, opts.fanoutChunk);
  }

  std::function<void()> start(const std::string& entryId) override;

  // Inbox side, any thread.
  void wake();  // with mu held
  void drain();
  bool takeTurn();
  void stopNow();

  // Loop side.
  void addClient(const std::shared_ptr<Client>& c);
  void removeClient(const std::shared_ptr<Client>& c);
  void handleMessage(Client& c, std::string_view payload);
  void sendTo(Client& c, Text text);
  void pushState();
  void flushBroadcasts();
  void timerFired(const std::shared_ptr<GraceTicket>& t);

  Hub& hub;
  Strand strand;
  std::function<void()> onJoin;
  HubOptions opts;
  unsigned fanoutHelpers;  // threads besides the loop's own that may share a fan-out

  // Loop only.
  queue::QueueState state;
  std::vector<std::shared_ptr<Client>> clients;  // each one's slot is its index here
  std::deque<Text> broadcastC;
  std::deque<std::shared_ptr<GraceTicket>> timerC;
  bool ended = false;

  // The queues that other tasks post to, guarded by mu. A poster that finds its queue full
  // parks its item among the waiters; the loop moves it in when there is room.
  std::mutex mu;
  bool started = false;
  bool stopped = false;
  bool scheduled = false;
  std::deque<std::shared_ptr<Client>> registerC, registerWaiters;
  std::deque<std::shared_ptr<Client>> unregisterC, unregisterWaiters;
  std::deque<Dispatch> dispatchC, dispatchWaiters;
};

// ---- Grace timers ----

std::function<void()> HubLoop::start(const std::string& entryId) {
  auto ticket = std::make_shared<GraceTicket>(strand, entryId);
  ticket->timer.expires_after(opts.grace);
  // The timer holds the hub weakly: a removed queue's timers end at their deadline without
  // keeping its hub alive, and never touch it once it is gone.
  std::weak_ptr<Hub> weak = hub.weak_from_this();
  ticket->timer.async_wait([weak, ticket](const boost::system::error_code& ec) {
    if (ec || ticket->cancelled) return;
    if (auto h = weak.lock()) h->loop_->timerFired(ticket);
  });
  std::weak_ptr<GraceTicket> weakTicket = ticket;
  Strand s = strand;
  return [weakTicket, s] {
    // Cancelling may come from any task; the ticket is only touched on the loop.
    asio::dispatch(s, [weakTicket] {
      if (auto t = weakTicket.lock()) {
        t->cancelled = true;
        t->timer.cancel();
      }
    });
  };
}

void HubLoop::timerFired(const std::shared_ptr<GraceTicket>& t) {
  if (ended) return;
  if (timerC.size() >= kTimerCapacity) return;  // the expiry is dropped, as a full queue says
  timerC.push_back(t);
  while (!timerC.empty()) {
    auto next = std::move(timerC.front());
    timerC.pop_front();
    if (next->cancelled) continue;
    next->cancelled = true;  // delivered once
    if (state.timerRemove(next->id)) pushState();
    flushBroadcasts();
  }
}

// ---- Inbox ----

void HubLoop::wake() {
  if (!started || scheduled) return;
  scheduled = true;
  asio::post(strand, [h = hub.shared_from_this()] { h->loop_->drain(); });
}

void HubLoop::drain() {
  for (int i = 0; i < kTurnBudget; ++i) {
    if (!takeTurn()) return;
  }
  // More is waiting; let other work on this thread run first.
  asio::post(strand, [h = hub.shared_from_this()] { h->loop_->drain(); });
}

// Takes the waiting registrations and at most one removal and one message. Returns false
// when there was nothing to take (the loop is then idle until woken again).
bool HubLoop::takeTurn() {
  std::deque<std::shared_ptr<Client>> regs;
  std::shared_ptr<Client> unreg;
  std::optional<Dispatch> msg;
  std::vector<std::shared_ptr<Client>> resume, startNow;
  {
    std::unique_lock lock(mu);
    if (stopped) {
      scheduled = false;
      lock.unlock();
      stopNow();
      return false;
    }
    regs.swap(registerC);
    while (!registerWaiters.empty() && regs.size() < 2 * kRegisterCapacity) {
      // Parked registrations go straight to the loop now that there is room; their
      // connections start once registered.
      startNow.push_back(registerWaiters.front());
      regs.push_back(std::move(registerWaiters.front()));
      registerWaiters.pop_front();
    }
    if (!unregisterC.empty()) {
      unreg = std::move(unregisterC.front());
      unregisterC.pop_front();
      if (!unregisterWaiters.empty()) {
        unregisterC.push_back(std::move(unregisterWaiters.front()));
        unregisterWaiters.pop_front();
      }
    }
    if (!dispatchC.empty()) {
      msg = std::move(dispatchC.front());
      dispatchC.pop_front();
      if (!dispatchWaiters.empty()) {
        resume.push_back(dispatchWaiters.front().c);
        dispatchC.push_back(std::move(dispatchWaiters.front()));
        dispatchWaiters.pop_front();
      }
    }
    if (regs.empty() && !unreg && !msg) {
      scheduled = false;
      return false;
    }
  }
  for (auto& c : resume) asio::post(c->strand(), [c] { c->resumeReading(); });
  // Registrations first, so that a connection's own messages find it registered.
  for (auto& c : regs) addClient(c);
  for (auto& c : startNow) asio::post(c->strand(), [c] { c->start(); });
  if (unreg) removeClient(unreg);
  if (msg) handleMessage(*msg->c, msg->payload);
  flushBroadcasts();
  return true;
}

void HubLoop::stopNow() {
  if (ended) return;
  ended = true;
  std::deque<std::shared_ptr<Client>> regs, regWaiting;
  std::deque<Dispatch> waiting;
  {
    std::lock_guard lock(mu);
    regs.swap(registerC);
    regWaiting.swap(registerWaiters);
    waiting.swap(dispatchWaiters);
    dispatchC.clear();
    unregisterC.clear();
    unregisterWaiters.clear();
  }
  // A removed queue keeps no connection: every one is closed now rather than left to wait
  // on a loop that no longer runs.
  for (auto& c : clients) {
    c->closeQueue();
    c->closeNow();
  }
  clients.clear();
  for (auto& c : regs) c->closeNow();
  for (auto& c : regWaiting) c->closeNow();
  for (auto& d : waiting) {
    auto c = d.c;
    asio::post(c->strand(), [c] {
      c->closeSocket();
      c->resumeReading();
    });
  }
  broadcastC.clear();
  timerC.clear();
  // Nothing of a removed queue waits for its grace periods; ending them now frees their timers.
  for (const auto& e : state.entries()) {
    if (e->cancelFn) e->cancelFn();
  }
  hub.connectionCount_.store(0, std::memory_order_relaxed);
}

// ---- Loop ----

void HubLoop::addClient(const std::shared_ptr<Client>& c) {
  if (c->removed || c->slot != Client::kNoSlot) return;
  c->slot = clients.size();
  clients.push_back(c);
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
  c->closeQueue();
  hub.connectionCount_.store(static_cast<int32_t>(clients.size()), std::memory_order_relaxed);
}

void HubLoop::pushState() {
  hub.activeCount_.store(static_cast<int32_t>(state.entries().size()), std::memory_order_relaxed);
  if (broadcastC.size() >= kBroadcastCapacity) return;  // dropped; a later change sends anew
  broadcastC.push_back(makeText(state.stateJSON()));
}

void HubLoop::flushBroadcasts() {
  std::vector<Client*> behind;
  while (!broadcastC.empty()) {
    Text text = std::move(broadcastC.front());
    broadcastC.pop_front();
    metrics::FanoutTimer timed(clients.size());
    fanOut(text, clients, {opts.fanoutChunk, fanoutHelpers, strand.get_inner_executor()}, behind);
    // A viewer 64 texts behind is dropped rather than let the queue wait for it.
    metrics::slowViewersDropped(behind.size());
    for (Client* p : behind) {
      std::shared_ptr<Client> c = clients[p->slot];
      removeClient(c);
    }
    behind.clear();
  }
}

void HubLoop::sendTo(Client& c, Text text) {
  // A snapshot taken before this reply must not arrive after it.
  flushBroadcasts();
  metrics::wsMessageOut(*text);
  // Full: the reply is dropped and the connection stays; closed: it is discarded.
  (void)c.offer(std::move(text));
}

void HubLoop::handleMessage(Client& c, std::string_view payload) {
  InMsg m;
  if (!decodeInMsg(payload, m)) return;
  metrics::wsMessageIn(m.Type);

  if (m.Type == "init") {
    c.token = m.Token;
    std::optional<std::string_view> id;
    if (!c.token.empty()) {
      if (auto* e = state.findByToken(c.token)) {
        id = e->ID;
      } else {
        c.token.clear();
      }
    }
    sendTo(c, makeText(queue::helloJSON(id)));
    sendTo(c, makeText(state.stateJSON()));
    return;
  }

  if (m.Type == "join") {
    if (!c.token.empty()) {
      if (auto* e = state.findByToken(c.token)) {
        sendTo(c, makeText(queue::helloJSON(std::string_view(e->ID))));
        return;
      }
    }
    auto joined = state.join(m.Name);
    c.token = joined.token;
    sendTo(c, makeText(queue::joinedJSON(joined.entry->ID, joined.token)));
    pushState();
    if (onJoin) onJoin();
    return;
  }

  if (m.Type == "done") {
    if (!c.token.empty() && state.selfRemove(c.token)) {
      c.token.clear();
      pushState();
    }
    return;
  }

  if (m.Type == "restore") {
    if (!c.token.empty() && state.restore(c.token)) pushState();
    return;
  }

  if (m.Type == "mark_done" || m.Type == "vote_remove") {
    if (c.token.empty() || m.EntryID.empty()) return;
    auto* actor = state.findByToken(c.token);
    if (!actor) return;
    int64_t number = actor->Number;
    if (m.Type == "mark_done") {
      if (state.markDone(number, m.EntryID)) pushState();
      return;
    }
    std::string_view result = state.voteRemove(number, m.EntryID);
    if (result == "ok") {
      pushState();
    } else if (result == "already_voting") {
      sendTo(c, makeText(queue::errorJSON(state.findVoteTarget(number))));
    }
    return;
  }
  // Any other type, including one written in capitals, is ignored.
}

// ---- Hub ----

Hub::Hub() = default;
Hub::~Hub() = default;

std::shared_ptr<Hub> Hub::create(asio::any_io_executor ex, std::string queueName,
                                 std::function<void()> onJoin, HubOptions opts) {
  std::shared_ptr<Hub> h(new Hub());
  h->loop_ = std::make_unique<HubLoop>(*h, std::move(ex), std::move(queueName), std::move(onJoin),
                                       std::move(opts));
  return h;
}

void Hub::start() {
  std::lock_guard lock(loop_->mu);
  if (loop_->started) return;
  loop_->started = true;
  loop_->wake();
}

void Hub::attach(asio::ip::tcp::socket socket, std::string clientAddress) {
  (void)clientAddress;
  auto c = std::make_shared<Client>(shared_from_this(), std::move(socket));
  bool startNow = false;
  {
    std::lock_guard lock(loop_->mu);
    if (loop_->stopped) {
      // Looked up just before its queue was removed: nothing will ever serve it.
    } else if (loop_->registerC.size() < kRegisterCapacity && loop_->registerWaiters.empty()) {
      loop_->registerC.push_back(c);
      loop_->wake();
      startNow = true;
    } else {
      loop_->registerWaiters.push_back(c);
      loop_->wake();
      return;
    }
  }
  if (!startNow) return c->closeNow();
  asio::post(c->strand(), [c] { c->start(); });
}

void Hub::shutdown() {
  std::lock_guard lock(loop_->mu);
  if (loop_->stopped) return;
  loop_->stopped = true;
  // The stop is taken even when the loop was never started.
  loop_->scheduled = true;
  asio::post(loop_->strand, [h = shared_from_this()] { h->loop_->drain(); });
}

Hub::Offer Hub::offerDispatch(const std::shared_ptr<Client>& c, std::string& payload) {
  std::lock_guard lock(loop_->mu);
  if (loop_->stopped) return Offer::stopped;
  if (loop_->dispatchC.size() < kDispatchCapacity && loop_->dispatchWaiters.empty()) {
    loop_->dispatchC.push_back(Dispatch{c, std::move(payload)});
    loop_->wake();
    return Offer::accepted;
  }
  loop_->dispatchWaiters.push_back(Dispatch{c, std::move(payload)});
  loop_->wake();
  return Offer::parked;
}

void Hub::offerUnregister(const std::shared_ptr<Client>& c) {
  std::lock_guard lock(loop_->mu);
  if (loop_->stopped) return;
  if (loop_->unregisterC.size() < kUnregisterCapacity && loop_->unregisterWaiters.empty()) {
    loop_->unregisterC.push_back(c);
  } else {
    loop_->unregisterWaiters.push_back(c);
  }
  loop_->wake();
}

}  // namespace qs::hub
