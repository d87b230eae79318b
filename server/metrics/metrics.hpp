// The service's own figures for an operator: counters and histograms that the hot paths bump
// with one relaxed atomic add each, and their Prometheus text exposition.
//
// Every hook is a free function on process-wide state, so that the units that count (hub,
// connection, HTTP server, registry) need no handle and no lock. Counting is always on; only
// the listener that exposes the figures is optional. A hook costs one or two uncontended
// atomic adds on a cache line of its own: nothing on the fan-out path waits, allocates or
// takes a lock for it (only a queue of more than 65,535 entries, with the limit per queue off,
// has its size kept under a lock). Figures that a scrape reports are kept up to date as they
// change, so a scrape costs the same however many queues there are.
//
// prometheus-cpp was weighed and not taken: its counters add through a compare-and-swap loop on
// a double, a labelled counter is found through a locked map on every call unless each hook
// keeps a reference, and each histogram observation takes a mutex (bench/metrics measures them
// side by side). The figures here are few and their labels known in advance, so fixed arrays of
// atomics and a hand-written exposition say all of it, and the service gains no dependency.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qs::metrics {

// ---- Hooks ----

// A live message taken in by a hub, by its "type" (unknown types count as "other").
void wsMessageIn(std::string_view type);
// A text the hub offered to one connection: a reply (classified by its "type" member) or,
// through snapshotFannedOut, the snapshot to every viewer.
void wsMessageOut(std::string_view frame);
// One snapshot offered to `viewers` connections, `took` from the start of the fan-out until the
// last write was queued.
void snapshotFannedOut(std::size_t viewers, std::chrono::nanoseconds took);
// Viewers dropped because their send queue was full when a snapshot came.
void slowViewersDropped(std::size_t n);
// A WebSocket connection came into being or went away.
void wsConnectionOpened();
void wsConnectionClosed();
// A store commit and how long it took.
void commitTook(std::chrono::nanoseconds took);
// A queue creation and whether it worked.
void queueCreated(bool ok);
// An HTTP reply: the route is found from the request path, the status as sent. With the time
// the request's first byte was read, its duration is observed too (a default time point: none).
void httpRequest(std::string_view path, int status);
void httpRequest(std::string_view path, int status, std::chrono::steady_clock::time_point started);

// The limits that refuse a client, one label each. A new limit is one line here and one in
// kLimitNames (metrics.cpp); its series exists from start-up.
enum class Limit : uint8_t {
  kJoinsPerMinute,
  kEntriesPerAddress,
  kEntriesPerQueue,
  kCreatesPerHour,
  kRequestBuffer,
  kHeaderTimeout,
  kBodyTimeout,
  kOrigin,
  kConnectionsPerAddress,
  kPendingRemovalsPerAddress,
  kRestoreImmunity,
  kActionsPerAddress,
  kCount
};
// One request, message or connection refused by the limit.
void limitRefused(Limit limit);

// What a store commit carried, as its failures are counted.
enum class StoreOp : uint8_t { kCreate, kTouch, kSweep, kPlaces, kCount };
// A failed commit that carried writes of this kind (one that carried several counts under each).
void storeCommitFailed(StoreOp op);
// The store file's size and its pages that hold no data, after a commit.
void storeFile(uint64_t bytes, uint64_t freePages);
// Queues the sweep removed for being idle.
void sweepRemoved(std::size_t n);
// A backup that was taken whole: when it began and how long it took.
void backupTaken(std::chrono::system_clock::time_point began, std::chrono::nanoseconds took);

// A queue's entries went from `from` to `to` (a queue that goes away goes to 0). Keeps the
// total and the largest queue without visiting the queues at a scrape.
void queueEntriesChanged(int32_t from, int32_t to);

// Counts a live hub loop for as long as it lives: a member of the loop.
class LiveHub {
 public:
  LiveHub();
  ~LiveHub();
  LiveHub(const LiveHub&) = delete;
  LiveHub& operator=(const LiveHub&) = delete;
};

// Entries of the places kept across a restart that the start put back.
void keptPlacesRestored(std::size_t entries);
// A commit of kept places, whether it worked, and how long the write took (images and commit).
void keptPlacesWritten(bool ok, std::chrono::nanoseconds took);

// Times a fan-out for as long as it lives: one line at the top of the loop body.
class FanoutTimer {
 public:
  explicit FanoutTimer(std::size_t viewers)
      : viewers_(viewers), start_(std::chrono::steady_clock::now()) {}
  ~FanoutTimer() { snapshotFannedOut(viewers_, std::chrono::steady_clock::now() - start_); }
  FanoutTimer(const FanoutTimer&) = delete;
  FanoutTimer& operator=(const FanoutTimer&) = delete;

 private:
  std::size_t viewers_;
  std::chrono::steady_clock::time_point start_;
};

// Times a store commit for as long as it lives.
class CommitTimer {
 public:
  CommitTimer() : start_(std::chrono::steady_clock::now()) {}
  ~CommitTimer() { commitTook(std::chrono::steady_clock::now() - start_); }
  CommitTimer(const CommitTimer&) = delete;
  CommitTimer& operator=(const CommitTimer&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

// ---- Exposition ----

// Figures that are read when scraped rather than counted: the owner of the directory fills them.
// Each must cost the same however many queues there are.
struct Gauges {
  int64_t queues = 0;  // queues in the directory, each with its stored record
};

// The whole exposition in the Prometheus text format (version 0.0.4).
std::string exposition(const Gauges& gauges);

// The route label of a request path: one of the service's routes, or "other".
std::string_view routeOf(std::string_view path);

}  // namespace qs::metrics
