// The hub of one live queue. The Hub itself is what a queue keeps while nobody watches it: its
// state and its options (the registry makes it on the queue's first connection, so a queue
// nobody has opened since the start has none). While it has connections or a running grace
// timer it also has a loop (an Asio strand, see hub.cpp) that owns the connections, takes their
// messages from bounded inboxes, answers them and fans out snapshots; the loop is released
// again when the queue falls idle, and made anew by the next connection.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.hpp"
#include "common/hold.hpp"
#include "common/offer.hpp"
#include "common/socket.hpp"
#include "queue/queue_state.hpp"

namespace qs::hub {

// Changes of any hub's count of entries, process-wide, bumped (release) after the new count is
// published: a reader that finds the same value twice knows that no activeCount() changed in
// between. The queue list's cache rebuilds on it.
inline std::atomic<uint64_t> entryCountChanges{0};

struct HubOptions {
  // How long a marked or voted-out entry may restore its place.
  std::chrono::milliseconds grace{60000};
  // Wall clock for the queue state (JoinedAt, PendingAt) and for the limits' minute.
  ClockFn clock = systemNow;
  // The loop only queues a snapshot for each connection; the writes run afterwards as pool
  // tasks of at most fanoutChunk connections each, since nearly all of a fan-out's time is the
  // send calls, one per connection. fanoutThreads counts the loop's own thread and those of the
  // executor's pool that may take such tasks; 0: as many as this process has usable cores.
  std::size_t fanoutChunk = 256;
  unsigned fanoutThreads = 0;
  // Limits on anonymous abuse that no honest participant meets; 0 turns a limit off. A client
  // address is the one every per-address rule uses (common/address.hpp): an IPv6 client is
  // its /64.
  // Joins a single connection may make per minute; its votes and marks count against it too.
  // The same budget holds for each entry (every connection acting with its token draws on it).
  unsigned maxJoinsPerMinute = 10;
  // Joins, votes and marks that one client address may make per minute, over all its
  // connections and entries: more connections buy no more actions. Above the per-connection
  // budget, since a waiting room on one Wi-Fi joins at once when the line opens.
  unsigned maxActionsPerAddress = 30;
  // Entries that one client address may hold in this queue (a clinic's shared Wi-Fi is one
  // address for everybody in its waiting room).
  unsigned maxEntriesPerAddress = 100;
  // Entries the queue may hold at all, far above any physical line.
  unsigned maxEntriesPerQueue = 2000;
  // Grace periods that the entries of one address may have started (a mark, or the vote that
  // reached the threshold) and that still run; a room rarely has more than three people gone.
  unsigned maxPendingPerAddress = 3;
  // How long a restored entry is safe from the marks and votes of those who had put it into
  // its grace period; 0 turns it off.
  std::chrono::milliseconds restoreImmunity{300'000};
  // How long a dropped connection may take to deliver what it still has to send before it is
  // reset (ws::kCloseBound); shorter in tests.
  std::chrono::milliseconds closeBound{5000};
};

class Client;
struct HubLoop;

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // onJoin runs inside the loop after a join that made an entry (the registry's touch);
  // it must not wait.
  static std::shared_ptr<Hub> create(boost::asio::any_io_executor ex, std::string queueName,
                                     std::function<void()> onJoin, HubOptions opts = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The loop takes events from here on; events offered before start() wait for it.
  void start();

  // Takes over an upgraded connection (the 101 reply is already written). Any thread.
  // clientAddress is the address the limits count against (the peer, or the address a proxy
  // on loopback named). hold stays with the connection until it is gone (the HTTP side's count
  // of connections per address). On a stopped hub the socket is closed at once.
  void attach(Socket socket, std::string clientAddress = {}, Hold hold = {});

  // Ends the loop and closes every connection of this hub. Any thread; later calls do nothing.
  void shutdown();

  // Entries at the last snapshot; read without entering the loop.
  int32_t activeCount() const { return activeCount_.load(std::memory_order_relaxed); }

  // Registered connections (in clients); for diagnostics and tests.
  int32_t connectionCount() const { return connectionCount_.load(std::memory_order_relaxed); }

  // Whether the queue has a loop now (it has connections or running timers); for tests.
  bool awake();

  // ---- Keeping places across a restart ----
  // onChange runs inside the loop after every change of the queue's state, once the image of
  // the new state is in place (takeKeptImage); it must not wait. Set before start().
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
  // The image of the state at its last change, handed over once: the next call gives none until
  // the state changes again. Any thread, never waits on the loop.
  std::shared_ptr<const queue::KeptState> takeKeptImage() { return keptImage_.exchange(nullptr); }
  // At start, before any connection: puts the kept state in place and resumes its grace
  // periods with the time they had left. False when the queue is awake already.
  bool restoreKept(queue::KeptState kept, std::shared_ptr<const TokenDigest> digest);
  // The orderly stop: ends the loop as shutdown() does, but every connection is closed with
  // close code 1012 ("restart"). closed runs once the state can no longer change.
  void closeForRestart(std::function<void()> closed);

 private:
  friend class Client;
  friend struct HubLoop;
  Hub(boost::asio::any_io_executor ex, std::string queueName, std::function<void()> onJoin,
      HubOptions opts);

  // The connection tasks' side of the hub's inboxes. Readers never block a thread: a message
  // or removal that finds its inbox full waits outside it and the reader stops reading until
  // the loop has taken it in (then it resumes on its own strand).
  // taken, waiting (the reader stops until the loop takes it in) or closed (the hub stopped).
  using Offer = qs::Offer;
  Offer offerDispatch(const std::shared_ptr<Client>& c, std::string& payload);
  void offerUnregister(const std::shared_ptr<Client>& c);

  // Guards loop_ and life_. Taken before the loop's own mutex, never after it.
  std::mutex mu_;
  std::shared_ptr<HubLoop> loop_;  // none while idle
  // made; started by start(); stopped, for good, by shutdown() or closeForRestart(), from
  // either. A loop made while started begins at once; one made before waits for start().
  enum class Life { made, started, stopped };
  Life life_ = Life::made;

  // The options without the clock, which the state keeps: what a queue nobody watches holds is
  // counted in bytes times the queues of a city.
  struct Settings {
    std::chrono::milliseconds grace, closeBound;
    std::size_t fanoutChunk;
    unsigned fanoutThreads, maxJoinsPerMinute, maxActionsPerAddress, maxEntriesPerAddress,
        maxEntriesPerQueue, maxPendingPerAddress;
    std::chrono::milliseconds restoreImmunity;
  };

  boost::asio::any_io_executor ex_;
  std::function<void()> onJoin_;
  Settings opts_;
  queue::QueueState state_;  // the loop's alone while there is one; untouched while idle
  // Actions per minute by entry and by address; the loop's, none while nobody has acted lately.
  struct Budgets;
  std::unique_ptr<Budgets> budgets_;
  std::atomic<int32_t> activeCount_{0};
  std::atomic<int32_t> connectionCount_{0};
  std::function<void()> onChange_;  // see setOnChange
  std::atomic<std::shared_ptr<const queue::KeptState>> keptImage_;
};

}  // namespace qs::hub
