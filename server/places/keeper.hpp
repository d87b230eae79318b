// The places kept across a restart: a bucket of the registry's store beside "queues", holding
// one record per queue (see kept_record.hpp) and a header. At start the kept records of the
// loaded queues are put back into their hubs and the rest removed; while the server runs, a
// thread of its own writes the queues that changed, all of them in one commit, within an
// interval of the first change it has not written; at an orderly stop it writes what is left.
//
// No strand waits on this: at each change a hub puts an image of its state in place and reports
// the change by a flag and a short push onto a list; the writer takes the images without
// entering any loop, and digests, encodes and commits them on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/digest.hpp"
#include "common/result.hpp"
#include "places/kept_record.hpp"
#include "registry/registry.hpp"

namespace qs::places {

struct KeeperOptions {
  // A change is written within this long.
  std::chrono::milliseconds interval{1000};
  // Kept places the server stopped holding longer ago than this are not put back; 0: no limit.
  std::chrono::seconds maxAge{1800};
  // While places are kept and nothing changes, the header's time is renewed this often, so that
  // the age of kept places after a crash is known to within this.
  std::chrono::milliseconds heartbeat{60000};
  ClockFn clock = systemNow;
};

// What the start put back, and the lines to log after the start-up line.
struct Restored {
  std::size_t entries = 0;
  std::size_t queues = 0;  // queues with at least one entry
  int64_t ageSeconds = 0;
  std::vector<std::string> lines;
};

class Keeper {
 public:
  // Reads the kept places of the registry's store (the bucket named in its options) and puts
  // back those of the queues it loaded; the records of other queues, of bad records and of
  // places older than the limit are removed. Only the store's own errors fail it.
  static Result<std::unique_ptr<Keeper>> open(std::shared_ptr<registry::Registry> reg,
                                              KeeperOptions options, Restored* restored);
  // Ends the writer; what it has not written is lost (stop() writes it).
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Starts the writer thread; the registry reports changes from here on.
  void start();

  // The last write, of every queue changed since the one before; the writer ends. Call it once
  // the hubs have stopped, so that their states are final. Queues that hold people: counted
  // over the registry's queues at their last snapshots.
  struct Stopped {
    std::size_t queuesWithPeople = 0;
    Result<void> written;
  };
  Stopped stop();

  // Writes every change reported so far, now, and returns once it is committed (tests).
  Result<void> flush();

 private:
  Keeper(std::shared_ptr<registry::Registry> reg, KeeperOptions options,
         std::shared_ptr<const TokenDigest> digest, std::string digestKey);

  void changed(const std::shared_ptr<registry::QueueInstance>& q);
  void run();
  using Batch = std::vector<std::shared_ptr<registry::QueueInstance>>;
  // Takes the images of the batch, encodes them and commits them with a fresh header. What a
  // failed commit held goes with the next round.
  Result<void> writeRound(Batch batch);

  std::shared_ptr<registry::Registry> reg_;
  KeeperOptions options_;
  std::shared_ptr<const TokenDigest> digest_;
  std::string digestKey_;

  std::mutex writeMu_;  // one round at a time, so that a newer image is never overwritten
  std::map<std::string, std::string> failed_;  // records a failed commit held; under writeMu_

  std::mutex mu_;  // guards what follows
  std::condition_variable wake_;
  Batch dirty_;
  std::chrono::steady_clock::time_point firstDirty_;
  std::chrono::steady_clock::time_point lastWrite_;
  std::chrono::steady_clock::duration recentRound_{};  // the longest recent round, decaying
  bool keptAny_ = false;       // the store holds kept places that the header vouches for
  bool retryWaiting_ = false;  // the last commit failed; its records wait in failed_
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace qs::places
