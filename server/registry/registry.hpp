// The directory of live queues, their stored records, loading at start and the hourly
// sweep of idle queues.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "hub/hub.hpp"
#include "metrics/metrics.hpp"
#include "registry/directory.hpp"

namespace qs::store {
class File;
class Store;
}  // namespace qs::store

namespace qs::registry {

// A queue as it is stored. ID, Name and CreatedAt never change once the queue is live.
struct QueueMeta {
  std::string ID;
  std::string Name;
  int64_t CreatedAt = 0;
  int64_t LastActiveAt = 0;
  // Left out of the public list: reachable only by its link or QR code.
  bool Unlisted = false;
};

// The record's JSON text, and its decoding (missing members leave their field empty). Both are
// driven by one table of the record's members, in their stored order. An unlisted queue's
// record ends with a fifth member, "unlisted":true, which a reader that does not know it skips;
// every other record is the four members alone, as it always was.
std::string encodeMeta(const QueueMeta& m);
Result<QueueMeta> decodeMeta(std::string_view text);

// decodeMeta's two readers, which a fuzz target holds to each other. decodeStoredForm reads the
// text exactly as encodeMeta writes it, in one pass, and declines (nullopt) any other text;
// decodeGeneralForm reads any text by the JSON reader's rules. Whatever the first reads, the
// second reads the same; decodeMeta asks the second only when the first declines.
std::optional<QueueMeta> decodeStoredForm(std::string_view text);
Result<QueueMeta> decodeGeneralForm(std::string_view text);

// After this many failed commits in a row the store counts as not writable, until one succeeds.
inline constexpr int kUnwritableAfter = 3;

// Queues idle for longer than this are not loaded and are swept.
inline constexpr std::chrono::milliseconds kInactivityLimit{14LL * 24 * 60 * 60 * 1000};

// True when the activity time lies more than the limit before now (now at full precision).
bool inactive(int64_t lastActiveAtMs, TimePoint now);

// A queue the registry holds. While nobody has opened it since the start (or since it was
// made) it is its record alone; its hub is made by Registry::wake, on its first connection or
// when kept places are put back into it, and then stays until the queue is removed.
struct QueueInstance {
  explicit QueueInstance(QueueMeta m) : meta(std::move(m)) {}

  QueueMeta meta;  // meta.LastActiveAt is guarded by the registry's lock

  // The hub, or null while the queue has none. A non-null hub lives as long as the instance.
  hub::Hub* hub() const { return hasHub_.load(std::memory_order_acquire) ? hub_.get() : nullptr; }

  // The newest activity time waiting to be written, and whether a write is scheduled;
  // joins in a burst then cost one store write.
  std::atomic<int64_t> touchWanted{0};

 private:
  friend class Registry;
  // Written once, under the registry's hub mutex, before hasHub_ goes up; never again.
  std::shared_ptr<hub::Hub> hub_;

 public:
  std::atomic<bool> touchScheduled{false};
  // Its state changed since the kept places last took an image of it.
  std::atomic<bool> keptDirty{false};

 private:
  // The flags side by side at the end: a city holds 100,000 of these.
  std::atomic<bool> hasHub_{false};
  bool removed_ = false;  // taken out of the directory; guarded by the registry's hub mutex
};

// One row of the queue list.
struct QueueSummary {
  std::string ID;
  std::string Name;
  int64_t CreatedAt = 0;
  int32_t Count = 0;
};

struct Options {
  ClockFn clock = systemNow;
  hub::HubOptions hub;
  std::chrono::milliseconds sweepEvery{60 * 60 * 1000};
  // How long a touch may wait for its write when nothing else is being written: the joins of a
  // busy city cost a commit per period rather than one for every queue that had a join since
  // the last one. The sweep counts in days, so a crash that loses this much of the activity
  // times changes nothing it does; any other write takes the waiting touches along at once.
  std::chrono::milliseconds touchDelay{1000};
  std::chrono::milliseconds lockWait{2000};
  // The bucket of the places kept across a restart; empty when none are kept. When set, every
  // hub reports its changes to the sink (setKeptSink) and a queue's delete also deletes its
  // kept record, in the same commit.
  std::string keptBucket;
  // Wraps the store's file (tests inject faults and hold commits); receives the real file.
  std::function<std::unique_ptr<store::File>(std::unique_ptr<store::File>)> wrapFile;
  // Runs for each queue taken out of the directory (the sweep, drop), after its hub stopped, on
  // the thread that removed it; it must not wait (the caches of the queue's replies).
  std::function<void(const std::string& id)> dropped;
};

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  // openRegistry: opens the store at path, makes sure "queues" exists, loads the live queues
  // and starts the sweep. Hubs run on hubs; commits run on a thread of the registry's own, or on
  // the thread of a create that finds no commit running, once it has left its strand.
  static Result<std::shared_ptr<Registry>> open(const std::string& path,
                                                boost::asio::any_io_executor hubs,
                                                Options options = {});
  ~Registry();

  // Writes the record, then makes the queue live; done runs once the commit that holds the
  // record is durable, with the live instance, or with the commit's error (then nothing is live).
  // When no commit is running one starts at once, taking along whatever else waits: on the
  // caller's thread once it has left its strand when it runs inside an AfterStrand scope, on
  // the store thread otherwise. A record that arrives while a commit runs joins the next one,
  // which the store thread makes.
  using CreateDone = std::function<void(Result<std::shared_ptr<QueueInstance>>)>;
  void create(std::string name, CreateDone done) {
    create(std::move(name), false, std::move(done));
  }
  // unlisted: the queue stays out of list() and listJSON().
  void create(std::string name, bool unlisted, CreateDone done);

  std::shared_ptr<QueueInstance> get(std::string_view id) const;

  // The queue's hub, made and started now if it has none yet: a queue nobody has opened holds
  // its record alone. Null once the queue is removed without a hub, or after sealHubs().
  std::shared_ptr<hub::Hub> wake(const std::shared_ptr<QueueInstance>& q);

  // The orderly stop: from now on no hub is made, and these are all that were.
  std::vector<std::shared_ptr<hub::Hub>> sealHubs();

  // Every live queue that is listed, oldest first.
  std::vector<QueueSummary> list() const;
  // The same rows as compact JSON, written under the read lock in one pass.
  std::string listJSON() const;
  // Grows whenever what listJSON() shows may have changed: a queue made live or removed, a
  // queue's count of entries. Read before a listJSON(), an unchanged value later means that
  // listing again would give the same bytes.
  uint64_t listVersion() const {
    return listChanges_.load(std::memory_order_acquire) +
           hub::entryCountChanges.load(std::memory_order_acquire);
  }

  // Records a join: the activity time in memory now, in the store from the store thread within
  // Options::touchDelay.
  void touch(const std::string& id);

  // Removes the queue, stops its hub and deletes its record; off the store thread it returns
  // once the delete's commit has run.
  void drop(const std::string& id);

  // One sweep: drops every queue idle for longer than the limit, the deletions in one commit.
  void runCleanup();

  // Waits until every store write scheduled so far has run (tests); not on the store thread.
  void flushStore();

  std::size_t size() const;

  // Creates, touches and deletes waiting for the next commit (tests).
  std::size_t waitingWrites();

  // The open store, for tests and tools that need to look at it while the registry runs.
  store::Store& db() { return *db_; }

  // Every commit into the store reports its outcome here, with the kinds of write it carried
  // (a commit of kept places: {metrics::StoreOp::kPlaces}). A failure is logged ("store commit
  // failed: <reason> (DB=<path>)", one line a minute with a count of those held back) and
  // counted under each kind; a success ends a run of failures. Any thread.
  void noteCommit(const Result<void>& outcome, std::initializer_list<metrics::StoreOp> carried);

  // The last commit's error once kUnwritableAfter commits in a row have failed; none while the
  // store takes writes. Any thread.
  std::optional<std::string> unwritable() const;

  // ---- Keeping places across a restart ----
  // Every live queue, in no order.
  std::vector<std::shared_ptr<QueueInstance>> all() const;
  // Where a queue whose state changed is reported, once until its keptDirty flag is cleared;
  // called inside the queue's loop, so it must not wait. Set before serving.
  using KeptSink = std::function<void(const std::shared_ptr<QueueInstance>&)>;
  void setKeptSink(KeptSink sink);

 private:
  Registry(boost::asio::any_io_executor hubs, std::unique_ptr<store::Store> db, std::string path,
           Options options);
  // A row of the list as the projection yields it, borrowing the instance's strings.
  struct RowView {
    std::string_view ID;
    std::string_view Name;
    int64_t CreatedAt;
    int32_t Count;
  };
  // Calls row once per listed live queue, oldest first, under the read lock: the one
  // projection behind list() and listJSON().
  template <class Row>
  void forEachRow(Row&& row) const;

  Result<void> load();
  // A new hub for q, started, with the registry's callbacks.
  std::shared_ptr<hub::Hub> makeHub(const std::shared_ptr<QueueInstance>& q);
  // Marks the instances removed, so that no hub is made for them any more, and returns the hubs
  // they have.
  std::vector<std::shared_ptr<hub::Hub>> retire(
      const std::vector<std::shared_ptr<QueueInstance>>& qs);

  // What waits for the next commit.
  struct PendingCreate {
    std::string name;
    bool unlisted;
    CreateDone done;
  };
  struct Batch {
    std::vector<PendingCreate> creates;
    std::vector<std::shared_ptr<QueueInstance>> touches;
    std::vector<std::string> deletes;
    bool empty() const { return creates.empty() && touches.empty() && deletes.empty(); }
  };
  // Hands work to the next commit: one is started unless one is running, whose end starts the
  // next. A create may have it started on the caller's thread once that has left its strand;
  // otherwise the store thread makes it.
  // A touch (soon false) only starts a commit once touchDelay has passed.
  void submit(const std::function<void(Batch&)>& add, bool mayCommitHere = false, bool soon = true);
  // The end of a touch's wait, on the store thread: the commit starts unless one runs already
  // or an earlier one took everything.
  void touchesDue();
  // With pendingMu_ held: touchesDue runs once touchDelay has passed, unless it is set already.
  void awaitTouchesLocked();
  // One commit of everything waiting, by the thread that holds the commit role, then the
  // answers. When more arrived meanwhile, the next round takes it, on the store thread.
  void commitRounds();
  // One write transaction and one commit for the whole batch. A failed commit answers its
  // creates at once; a good one returns what answers them and starts their hubs.
  std::function<void()> commitBatch(Batch batch);
  // Removes the queues from the directory, stops their hubs and deletes their records.
  void dropAll(std::vector<std::string> ids);
  void scheduleSweep();
  void noteCommitOf(const Result<void>& outcome, const metrics::StoreOp* carried, std::size_t n);
  // The store file's size and free pages for the figures, as the last commit left them.
  void publishFileFigures();

  boost::asio::any_io_executor hubs_;
  std::unique_ptr<store::Store> db_;
  std::string path_;
  Options options_;

  // The run of failed commits and the last one's error; failures are logged through a limiter
  // on the registry's clock.
  LogLimiter commitLog_;
  mutable std::mutex failureMu_;
  int failuresInARow_ = 0;
  std::string lastFailure_;

  mutable std::shared_mutex mu_;
  Directory queues_;
  // Bumped under mu_ by every change of queues_, and by any later change of what listJSON()
  // shows of a queue's record (listVersion).
  std::atomic<uint64_t> listChanges_{0};

  // Guards the making of hubs (each instance's hub_ and removed_) and hubsSealed_. Taken after
  // mu_ when both are held, never before it.
  std::mutex hubMu_;
  bool hubsSealed_ = false;

  // Group commit. At most one thread holds the commit role at a time (committing_); it takes
  // everything in pending_ into one transaction. Writes that a failed commit leaves behind
  // (touches, deletes) wait in retry_ and go with the next commit without starting one, so a
  // failing disk is not retried in a loop. Rounds are numbered so that flushStore can wait.
  std::mutex pendingMu_;
  std::condition_variable roundDone_;
  Batch pending_;
  Batch retry_;
  bool committing_ = false;
  bool touchTimerSet_ = false;  // touchTimer_ waits for touchesDue
  uint64_t nextRound_ = 1;      // the number the batch now gathering in pending_ will commit under
  uint64_t doneRound_ = 0;

  // The store's own thread: touches from hub loops, the sweep, and the commits of work that
  // arrives while another commit runs, so that no hub loop waits on the disk.
  boost::asio::io_context storeIo_;
  std::unique_ptr<boost::asio::steady_timer> sweepTimer_;
  std::unique_ptr<boost::asio::steady_timer> touchTimer_;
  std::thread storeThread_;

  std::mutex keptSinkMu_;  // taken once per queue and write round, never while waiting
  KeptSink keptSink_;
  // A hub's change, reported to the sink.
  void keptChanged(const std::shared_ptr<QueueInstance>& q);
};

}  // namespace qs::registry
