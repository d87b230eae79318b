// The service's own figures for an operator: counters and histograms that the hot paths bump
// with one relaxed atomic add each, and their Prometheus text exposition.
//
// Every hook is a free function on process-wide state, so that the units that count (hub,
// connection, HTTP server, registry) need no handle and no lock. Counting is always on; only
// the listener that exposes the figures is optional. A hook costs one or two uncontended
// atomic adds on a cache line of its own: nothing on the fan-out path waits, allocates or
// takes a lock for it.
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
// An HTTP reply: the route is found from the request path, the status as sent.
void httpRequest(std::string_view path, int status);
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
struct Gauges {
  int64_t queues = 0;   // live queues
  int64_t entries = 0;  // entries over all live queues, at their last snapshots
};

// The whole exposition in the Prometheus text format (version 0.0.4).
std::string exposition(const Gauges& gauges);

// The route label of a request path: one of the service's routes, or "other".
std::string_view routeOf(std::string_view path);

}  // namespace qs::metrics
