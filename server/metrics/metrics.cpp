/*
 * Keeps the process's counters, gauges and histograms and writes them as Prometheus text. Code on
 * other threads reports events through small free functions, which change relaxed atomics in one
 * shared Figures object. Events with a label are first mapped to a position in a fixed name table,
 * where unknown values share the last slot, so outside input cannot create new series. A scrape
 * calls exposition(), which reads the same object without stopping the writers, takes the
 * directory's size from its caller and reads the process's own figures from /proc. Figures in one
 * scrape may therefore come from slightly different moments.
 */
#include "metrics/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/version.hpp"

namespace qs::metrics {

namespace {

// Each figure on a cache line of its own: counters bumped by different threads must not make
// each other's lines bounce.
struct alignas(64) Counter {
  // Relaxed order is enough: no other data is published through a figure, and fetch_add loses no
  // update.
  std::atomic<uint64_t> v{0};
  void add(uint64_t n = 1) { v.fetch_add(n, std::memory_order_relaxed); }
  uint64_t get() const { return v.load(std::memory_order_relaxed); }
};

// Signed, unlike Counter, because it is also lowered, by adding a negative number.
struct alignas(64) Gauge {
  std::atomic<int64_t> v{0};
  void add(int64_t n) { v.fetch_add(n, std::memory_order_relaxed); }
  int64_t get() const { return v.load(std::memory_order_relaxed); }
};

// Upper bounds in nanoseconds, from 1 µs (a fan-out to a few viewers) to 10 s (a commit on a
// stalled disk).
constexpr std::array<uint64_t, 22> kBounds = {
    1'000,      2'500,         5'000,         10'000,        25'000,      50'000,
    100'000,    250'000,       500'000,       1'000'000,     2'500'000,   5'000'000,
    10'000'000, 25'000'000,    50'000'000,    100'000'000,   250'000'000, 500'000'000,
    1000000000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

// Counts per bucket (not cumulative: one add per observation) and the sum; the exposition
// accumulates them.
struct Histogram {
  // Bucket i holds the durations above kBounds[i - 1] and up to kBounds[i].
  std::array<Counter, kBounds.size() + 1> buckets;  // the last one is +Inf
  Counter sumNs;

  void observe(std::chrono::nanoseconds d) {
    // A negative duration counts as zero; cast to unsigned it would land in the last bucket and
    // spoil the sum.
    uint64_t ns = d.count() < 0 ? 0 : uint64_t(d.count());
    std::size_t i = 0;
    while (i < kBounds.size() && ns > kBounds[i]) ++i;
    // A bound belongs to its own bucket, as "le" demands. 3000 ns passes 1000 and 2500 and stops
    // at i = 2 (5000); 2500 ns stops at i = 1. Anything above 10 s ends at i = 22, past the last
    // bound.
    buckets[i].add();
    sumNs.add(ns);
  }
};

// The last name must stay "other", because indexOf() answers with the last position for a name it
// does not find. The same holds for the next table and for kRoutes.
constexpr std::array<std::string_view, 7> kInTypes = {"init",      "join",        "done", "restore",
                                                      "mark_done", "vote_remove", "other"};
constexpr std::array<std::string_view, 5> kOutTypes = {"hello", "joined", "state", "error",
                                                       "other"};
// The position of "state" in kOutTypes; it must move with that name.
constexpr std::size_t kOutState = 2;

// routeOf() returns positions 4, 5 and 6 by number, so a route inserted earlier must change those
// too.
constexpr std::array<std::string_view, 8> kRoutes = {
    "/", "/help.html", "/queues", "/new", "/q/{id}", "/q/{id}/ws", "/q/{id}/qr.png", "other"};
// The statuses this service sends; anything else is counted as "other".
constexpr std::array<int, 17> kStatuses = {101, 200, 204, 301, 303, 304, 400, 403, 404,
                                           405, 408, 413, 429, 431, 500, 503, 0};

// The replies each route can get, exported from start-up so that a rate of the first ones is
// right. Every route can meet the server's refusals (a request or body it cannot take, 400,
// 431, 503); the router answers a path that no route takes 404, one that is not clean 301, and
// a route's path with another method 405. Beyond those, what each route's handler sends.
struct RouteStatuses {
  std::string_view route;
  // Slots not filled in are zero, which is why a shorter list needs no end mark of its own.
  std::array<int, 8> statuses;  // 0 ends the list
};
// Kept apart so that the rows below list only what differs from route to route.
constexpr std::array<int, 3> kEveryRoute = {400, 431, 503};
constexpr std::array<RouteStatuses, kRoutes.size()> kRouteStatuses = {{
    {"/", {200, 405, 500}},
    {"/help.html", {200, 405, 500}},
    {"/queues", {200, 405}},
    {"/new", {303, 403, 405, 429, 500}},
    {"/q/{id}", {200, 303, 405, 500}},
    {"/q/{id}/ws", {101, 403, 404, 405}},
    {"/q/{id}/qr.png", {200, 404, 405, 500}},
    {"other", {301, 404}},
}};

// Runs at compile time. The two tables are joined by position, so a row out of order would export
// one route's statuses under another.
constexpr bool routesLineUp() {
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    if (kRouteStatuses[i].route != kRoutes[i]) return false;
  }
  return true;
}
static_assert(routesLineUp(), "kRouteStatuses follows kRoutes");

// Sized by the enum and indexed by its value, so the names must stand in the enum's order; the
// check below finds a missing name but not a swapped one.
constexpr std::array<std::string_view, std::size_t(Limit::kCount)> kLimitNames = {
    "joins_per_minute",
    "entries_per_address",
    "entries_per_queue",
    "creates_per_hour",
    "request_buffer",
    "header_timeout",
    "body_timeout",
    "origin",
    "connections_per_address",
    "pending_removals_per_address",
    "restore_immunity",
    "actions_per_address"};

constexpr std::array<std::string_view, std::size_t(StoreOp::kCount)> kStoreOpNames = {
    "create", "touch", "sweep", "places"};

template <std::size_t N>
constexpr bool allNamed(const std::array<std::string_view, N>& names) {
  // An array given too few names is filled up with empty ones, so an enumerator added without its
  // name stops the build here.
  for (std::string_view n : names) {
    if (n.empty()) return false;
  }
  return true;
}
static_assert(allNamed(kLimitNames) && allNamed(kStoreOpNames), "every label has its name");

// Queues by their number of entries, so that the largest is found without visiting a queue:
// a count per size up to kExact, and per block of kBlock sizes, so that the search reads the
// blocks from the top and then one block. Queues larger than that (only with the limit per
// queue off) are kept in a map under a lock.
class QueueSizes {
 public:
  // Empty queues are not counted: a queue that goes from 0 to 3 only adds to size 3, and one that
  // goes from 3 to 0 only takes from it. This also keeps zero and negative sizes out of add().
  void change(int32_t from, int32_t to) {
    if (from > 0) add(from, -1);
    if (to > 0) add(to, 1);
  }

  int64_t largest() {
    // Read without the lock, so a scrape takes the mutex only when some queue is larger than the
    // arrays cover. Such a queue beats those in the arrays, so it is looked for first.
    if (bigQueues_.load(std::memory_order_relaxed) > 0) {
      std::lock_guard lock(bigMu_);
      for (auto it = big_.rbegin(); it != big_.rend(); ++it) {
        if (it->second > 0) return it->first;
      }
    }
    // Goes from the highest block down; b-- > 0 tests before it lowers, so block 0 is visited and
    // the unsigned index does not wrap.
    for (std::size_t b = byBlock_.size(); b-- > 0;) {
      if (byBlock_[b].load(std::memory_order_relaxed) <= 0) continue;
      // For b = 1 this visits the sizes 127 down to 64.
      for (std::size_t n = (b + 1) * kBlock; n-- > b * kBlock;) {
        if (bySize_[n].load(std::memory_order_relaxed) > 0) return int64_t(n);
      }
    }
    // Reached when no queue has entries. It can also come up if counts change during the search,
    // since a block and its sizes are separate atomics.
    return 0;
  }

 private:
  // Sizes 0 to 65535 have a slot of their own; with blocks of 64 that makes 1024 blocks, so a
  // search reads at most 1024 block counts plus the sizes of the blocks it enters.
  static constexpr std::size_t kExact = 1 << 16;
  static constexpr std::size_t kBlock = 64;

  // d is 1 or -1. n must be positive, as change() ensures: a negative one would become a huge
  // index and go to the map.
  void add(int32_t n, int32_t d) {
    if (std::size_t(n) < kExact) {
      bySize_[std::size_t(n)].fetch_add(d, std::memory_order_relaxed);
      // Both counts must change together: a size whose block count stayed at zero would be skipped
      // by the search. Size 70 counts in slot 70 and block 1.
      byBlock_[std::size_t(n) / kBlock].fetch_add(d, std::memory_order_relaxed);
      return;
    }
    std::lock_guard lock(bigMu_);
    // A size is erased when its count returns to zero, so the map holds only sizes in use.
    if ((big_[n] += d) == 0) big_.erase(n);
    bigQueues_.fetch_add(d, std::memory_order_relaxed);
  }

  std::array<std::atomic<int32_t>, kExact> bySize_{};
  std::array<std::atomic<int32_t>, kExact / kBlock> byBlock_{};
  std::mutex bigMu_;
  std::map<int32_t, int32_t> big_;
  std::atomic<int64_t> bigQueues_{0};
};

// The arrays take their lengths from the name tables and are indexed by the same positions, so a
// name added to a table gets its figure without a change here. In http the route comes first, then
// the status.
struct Figures {
  std::array<Counter, kInTypes.size()> in;
  std::array<Counter, kOutTypes.size()> out;
  Counter snapshots;
  Counter slowDropped;
  Gauge connections;
  Counter connectionsOpened;
  Histogram fanout;
  Histogram commit;
  Counter creates;
  Counter createFailures;
  Gauge keptRestored;
  Counter keptCommits;
  Counter keptFailures;
  Gauge keptLastWriteNs;
  std::array<std::array<Counter, kStatuses.size()>, kRoutes.size()> http;
  std::array<Histogram, kRoutes.size()> httpDuration;
  std::array<Counter, kLimitNames.size()> refusals;
  std::array<Counter, kStoreOpNames.size()> commitFailures;
  Gauge storeBytes;
  Gauge storeFreePages;
  Counter sweepRemoved;
  Gauge backupAtMs;  // Unix milliseconds; 0 before the first
  Gauge backupTookNs;
  Gauge entries;
  Gauge liveHubs;
  QueueSizes sizes;
};

// Never destroyed: a hub or connection that goes away during exit still has its figures.
Figures& figures() {
  // Made on first use; the language makes this initialisation happen once even when several
  // threads arrive together.
  static Figures* f = new Figures;
  return *f;
}

template <std::size_t N>
std::size_t indexOf(const std::array<std::string_view, N>& names, std::string_view s) {
  // Stops one short of the end: the last name is the fallback, so comparing it would change
  // nothing.
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (names[i] == s) return i;
  }
  return N - 1;
}

// Works like indexOf(): the closing 0 is not compared, and a status outside the table gets its
// position.
std::size_t statusIndex(int status) {
  for (std::size_t i = 0; i + 1 < kStatuses.size(); ++i) {
    if (kStatuses[i] == status) return i;
  }
  return kStatuses.size() - 1;
}

// Whether the route's series with this status is exported before its first reply.
bool exportedFromStart(std::size_t route, int status) {
  // Must come first: 0 also fills the unused slots of a route's list, so the loop below would find
  // it there and export an empty "other" series.
  if (status == 0) return false;
  for (int s : kEveryRoute) {
    if (s == status) return true;
  }
  for (int s : kRouteStatuses[route].statuses) {
    if (s == status) return true;
  }
  return false;
}

// The value of the "type" member of a short reply. Keys are written in ascending order, so
// "type" stands first (hello) or last (joined, error, state): only the two ends are looked at,
// which keeps this independent of the text's length.
std::string_view typeOf(std::string_view frame) {
  constexpr std::string_view kKey = "\"type\":\"";
  constexpr std::size_t kWindow = 64;
  // Takes the text between the key and the next quote. For a frame that begins {"type":"hello" the
  // key is at 1 and the value starts at 1 + 8 = 9. A value without a closing quote gives an empty
  // view, which is then counted as "other".
  auto valueAt = [&](std::size_t at) -> std::string_view {
    std::size_t start = at + kKey.size();
    std::size_t end = frame.find('"', start);
    if (end == std::string_view::npos) return {};
    return frame.substr(start, end - start);
  };
  // The key must lie wholly inside the window, though its value may run past it. In a frame of up
  // to 64 characters this search covers everything.
  std::size_t head = frame.substr(0, kWindow).find(kKey);
  if (head != std::string_view::npos) return valueAt(head);
  // A frame shorter than the window is searched from 0, as the subtraction would wrap below zero.
  // A 1000-character frame is searched from 936.
  std::size_t from = frame.size() > kWindow ? frame.size() - kWindow : 0;
  std::size_t tail = frame.find(kKey, from);
  if (tail != std::string_view::npos) return valueAt(tail);
  return {};
}

void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  // The texts are written as they are, so none may hold a line break, which would end the comment
  // line early.
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// The samples of one histogram; labels ("route=\"/\"") go before le.
void appendBuckets(std::string& out, std::string_view name, std::string_view labels,
                   const Histogram& h) {
  // Holds everything after the name, labels included. snprintf cuts off what does not fit, so
  // longer labels need a larger buffer.
  char buf[128];
  // Two forms of the same labels: the bucket lines add le after a comma, while the sum and count
  // lines take the labels alone, and no braces at all when there are none.
  const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  const std::string plain = labels.empty() ? std::string() : "{" + std::string(labels) + "}";
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    // Prometheus expects each bucket to include the smaller ones: stored counts of 2, 0 and 3 are
    // written as 2, 2 and 5.
    cumulative += h.buckets[i].get();
    if (i < kBounds.size()) {
      // Bounds are written in seconds, so 2500 ns becomes le="2.5e-06".
      std::snprintf(buf, sizeof buf, "_bucket{%sle=\"%g\"} %llu\n", prefix.c_str(),
                    double(kBounds[i]) / 1e9, static_cast<unsigned long long>(cumulative));
    } else {
      std::snprintf(buf, sizeof buf, "_bucket{%sle=\"+Inf\"} %llu\n", prefix.c_str(),
                    static_cast<unsigned long long>(cumulative));
    }
    out += name;
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "_sum%s %.9g\n", plain.c_str(), double(h.sumNs.get()) / 1e9);
  out += name;
  out += buf;
  // Uses the total just added up instead of a counter of its own, so the count equals the +Inf
  // bucket even while other threads observe.
  std::snprintf(buf, sizeof buf, "_count%s %llu\n", plain.c_str(),
                static_cast<unsigned long long>(cumulative));
  out += name;
  out += buf;
}

void appendHistogram(std::string& out, std::string_view name, std::string_view help,
                     const Histogram& h) {
  // For histograms without labels. One split by labels writes its header once and then calls
  // appendBuckets() per label, because a metric's header may appear only once.
  appendHeader(out, name, "histogram", help);
  appendBuckets(out, name, "", h);
}

void appendValue(std::string& out, std::string_view name, std::string_view labels, double v) {
  char buf[64];
  // Fifteen significant digits print whole counts below 10^15 exactly and without an exponent.
  // labels comes with its braces, or empty.
  std::snprintf(buf, sizeof buf, " %.15g\n", v);
  out += name;
  out += labels;
  out += buf;
}

void appendSingle(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, double v) {
  appendHeader(out, name, type, help);
  appendValue(out, name, "", v);
}

// The process's own figures, from /proc; a figure that cannot be read is left out.
void appendProcess(std::string& out) {
  const double ticks = double(::sysconf(_SC_CLK_TCK));
  const double pageSize = double(::sysconf(_SC_PAGESIZE));
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks: fields are counted after its end.
  std::size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    // Skips the parenthesis and the blank after it, so the first word read is the state. The last
    // parenthesis is used because the command name may contain some too.
    std::istringstream in(stat.substr(close + 2));
    std::string field[22];
    for (auto& f : field) in >> f;
    // field[0] is the 3rd field of the line (state): utime is the 14th, stime the 15th,
    // starttime the 22nd, vsize the 23rd and rss the 24th.
    double utime = std::atof(field[11].c_str()), stime = std::atof(field[12].c_str());
    // Clock ticks from boot to the start of the process; divided by ticks and added to the boot
    // time below, they give a Unix time.
    double startTicks = std::atof(field[19].c_str());
    double vsize = std::atof(field[20].c_str()), rss = std::atof(field[21].c_str());
    // The kernel counts in clock ticks: with 100 a second, utime 250 and stime 50 make 3 seconds.
    appendSingle(out, "process_cpu_seconds_total", "counter",
                 "Total user and system CPU time spent in seconds.", (utime + stime) / ticks);
    appendSingle(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                 rss * pageSize);
    appendSingle(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                 vsize);
    // The boot time does not change while the process runs: /proc/stat is read once.
    static const double bootTime = [] {
      std::ifstream procStat("/proc/stat");
      std::string key;
      // Stays -1 when the file cannot be read or has no btime line; the start time is then left
      // out.
      double t = -1;
      while (procStat >> key) {
        if (key == "btime") {
          procStat >> t;
          break;
        }
      }
      return t;
    }();
    if (bootTime >= 0) {
      appendSingle(out, "process_start_time_seconds", "gauge",
                   "Start time of the process since unix epoch in seconds.",
                   bootTime + startTicks / ticks);
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int n = 0;
    while (dirent* e = ::readdir(d)) {
      // Skips "." and "..", which are not descriptors.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // One less, because opendir() itself held a descriptor that was listed among the others.
    appendSingle(out, "process_open_fds", "gauge", "Number of open file descriptors.", n - 1);
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    appendSingle(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
                 double(lim.rlim_cur));
  }
}

}  // namespace

void wsMessageIn(std::string_view type) {
  figures().in[indexOf(kInTypes, type)].add();
}

void wsMessageOut(std::string_view frame) {
  figures().out[indexOf(kOutTypes, typeOf(frame))].add();
}

void snapshotFannedOut(std::size_t viewers, std::chrono::nanoseconds took) {
  Figures& f = figures();
  f.snapshots.add();
  // Counts one text per viewer: a snapshot sent to 30 viewers adds 1 to snapshots, 30 to "state"
  // and one duration. Passing the same frame to wsMessageOut() as well would count it again.
  f.out[kOutState].add(viewers);
  f.fanout.observe(took);
}

void slowViewersDropped(std::size_t n) {
  // Skips the write when nothing was dropped, which leaves the shared cache line alone.
  if (n != 0) figures().slowDropped.add(n);
}

// Each call needs one wsConnectionClosed() later, or the gauge of open connections drifts; the
// opened total only grows.
void wsConnectionOpened() {
  Figures& f = figures();
  f.connections.add(1);
  f.connectionsOpened.add();
}
void wsConnectionClosed() {
  figures().connections.add(-1);
}

void commitTook(std::chrono::nanoseconds took) {
  figures().commit.observe(took);
}

void queueCreated(bool ok) {
  Figures& f = figures();
  // Failed attempts count here too, so failures divided by creates is the failing share.
  f.creates.add();
  if (!ok) f.createFailures.add();
}

void keptPlacesRestored(std::size_t entries) {
  // Replaces the value rather than adding to it, so a second call would overwrite the first.
  figures().keptRestored.v.store(static_cast<int64_t>(entries), std::memory_order_relaxed);
}

void keptPlacesWritten(bool ok, std::chrono::nanoseconds took) {
  Figures& f = figures();
  f.keptCommits.add();
  if (!ok) f.keptFailures.add();
  // Stored for failed writes as well: the figure is the last attempt's time, not the last
  // success's.
  f.keptLastWriteNs.v.store(took.count(), std::memory_order_relaxed);
}

// Folds queue ids into one label, since a series per queue would grow without bound. "/q/ab/ws"
// leaves "ab/ws", whose slash at 2 gives the tail "ws" and so position 5. "/q/", "/q//ws" and
// "/q/ab/" are "other". The path is expected without its query: "/?x" would count as "other" too.
std::string_view routeOf(std::string_view path) {
  if (path == "/" || path == "/help.html" || path == "/queues" || path == "/new") {
    return kRoutes[indexOf(kRoutes, path)];
  }
  if (path.substr(0, 3) != "/q/") return kRoutes.back();
  std::string_view rest = path.substr(3);
  std::size_t slash = rest.find('/');
  if (slash == 0 || rest.empty()) return kRoutes.back();
  if (slash == std::string_view::npos) return kRoutes[4];
  std::string_view tail = rest.substr(slash + 1);
  if (tail == "ws") return kRoutes[5];
  if (tail == "qr.png") return kRoutes[6];
  return kRoutes.back();
}

void httpRequest(std::string_view path, int status) {
  // Counts the reply without a duration, for callers that have no start time.
  figures().http[indexOf(kRoutes, routeOf(path))][statusIndex(status)].add();
}

void httpRequest(std::string_view path, int status, std::chrono::steady_clock::time_point started) {
  Figures& f = figures();
  const std::size_t route = indexOf(kRoutes, routeOf(path));
  f.http[route][statusIndex(status)].add();
  // A default time point means that the start is not known. The reply is still counted, but a
  // duration measured from the clock's epoch would spoil the histogram.
  if (started != std::chrono::steady_clock::time_point{}) {
    f.httpDuration[route].observe(std::chrono::steady_clock::now() - started);
  }
}

void limitRefused(Limit limit) {
  // kCount is the tables' length and no limit itself; it and values above it are ignored, as they
  // would index past the end.
  if (limit < Limit::kCount) figures().refusals[std::size_t(limit)].add();
}

void storeCommitFailed(StoreOp op) {
  if (op < StoreOp::kCount) figures().commitFailures[std::size_t(op)].add();
}

void storeFile(uint64_t bytes, uint64_t freePages) {
  Figures& f = figures();
  // Both values replace the previous ones, so the gauges describe the last call.
  f.storeBytes.v.store(int64_t(bytes), std::memory_order_relaxed);
  f.storeFreePages.v.store(int64_t(freePages), std::memory_order_relaxed);
}

void sweepRemoved(std::size_t n) {
  if (n != 0) figures().sweepRemoved.add(n);
}

void backupTaken(std::chrono::system_clock::time_point began, std::chrono::nanoseconds took) {
  Figures& f = figures();
  // Called with a whole backup's figures; a failed one must not be reported here, or the timestamp
  // would no longer tell how old the newest good copy is.
  f.backupTookNs.v.store(took.count(), std::memory_order_relaxed);
  f.backupAtMs.v.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(began.time_since_epoch()).count(),
      std::memory_order_relaxed);
}

// from must be what the previous call for the same queue gave as to, starting at 0, and a queue
// that goes away must be brought back to 0. Otherwise the total and the counts per size drift for
// good.
void queueEntriesChanged(int32_t from, int32_t to) {
  if (from == to) return;
  Figures& f = figures();
  // Widened before the subtraction, so the difference cannot overflow 32 bits. A change from 3 to
  // 5 adds 2 to the total and moves the queue from size 3 to size 5.
  f.entries.add(int64_t(to) - from);
  f.sizes.change(from, to);
}

// The object's lifetime is the count: holding one as a member keeps the gauge right on every way
// out, exceptions included.
LiveHub::LiveHub() {
  figures().liveHubs.add(1);
}
LiveHub::~LiveHub() {
  figures().liveHubs.add(-1);
}

std::string exposition(const Gauges& gauges) {
  Figures& f = figures();
  std::string out;
  // Room set aside at once, so that the many small appends seldom make the string grow and copy
  // itself.
  out.reserve(48 * 1024);

  appendHeader(out, "queue_server_build_info", "gauge",
               "The running build: its version and source revision.");
  // The value is a constant 1; the information is in the labels, which can be joined to other
  // series.
  appendValue(
      out, "queue_server_build_info",
      "{version=\"" + std::string(version()) + "\",revision=\"" + std::string(revision()) + "\"}",
      1);
  appendSingle(out, "queue_server_queues", "gauge",
               "Queues in the directory, each with its stored record (see queue_server_live_hubs).",
               double(gauges.queues));
  appendSingle(out, "queue_server_live_hubs", "gauge",
               "Queues with a live hub: open connections or running grace timers.",
               double(f.liveHubs.get()));
  appendSingle(out, "queue_server_entries", "gauge",
               "Entries in all queues, at their last snapshots.", double(f.entries.get()));
  appendSingle(out, "queue_server_largest_queue_entries", "gauge",
               "Entries of the largest queue, at its last snapshot.", double(f.sizes.largest()));
  appendSingle(out, "queue_server_ws_connections", "gauge", "Open WebSocket connections.",
               double(f.connections.get()));
  appendSingle(out, "queue_server_ws_connections_opened_total", "counter",
               "WebSocket connections opened.", double(f.connectionsOpened.get()));

  appendHeader(out, "queue_server_ws_messages_in_total", "counter",
               "Live messages taken in by the hubs, by type.");
  // A type not yet seen is written as 0, so its series exists from the first scrape and the first
  // increase shows in a rate.
  for (std::size_t i = 0; i < kInTypes.size(); ++i) {
    appendValue(out, "queue_server_ws_messages_in_total",
                "{type=\"" + std::string(kInTypes[i]) + "\"}", double(f.in[i].get()));
  }
  appendHeader(out, "queue_server_ws_messages_out_total", "counter",
               "Texts offered to connections, by type (a snapshot counts once per viewer).");
  for (std::size_t i = 0; i < kOutTypes.size(); ++i) {
    appendValue(out, "queue_server_ws_messages_out_total",
                "{type=\"" + std::string(kOutTypes[i]) + "\"}", double(f.out[i].get()));
  }
  appendSingle(out, "queue_server_snapshots_total", "counter", "Snapshots fanned out.",
               double(f.snapshots.get()));
  appendSingle(out, "queue_server_slow_viewers_dropped_total", "counter",
               "Connections dropped because their send queue was full.",
               double(f.slowDropped.get()));
  appendHistogram(out, "queue_server_fanout_seconds",
                  "Time from the start of a fan-out to the last write queued.", f.fanout);
  appendHistogram(out, "queue_server_commit_seconds", "Time of a store commit.", f.commit);
  appendHeader(out, "queue_server_store_commit_failures_total", "counter",
               "Store commits that failed, by what they carried (a commit that carried several "
               "kinds of write counts under each).");
  for (std::size_t i = 0; i < kStoreOpNames.size(); ++i) {
    appendValue(out, "queue_server_store_commit_failures_total",
                "{op=\"" + std::string(kStoreOpNames[i]) + "\"}",
                double(f.commitFailures[i].get()));
  }
  appendSingle(out, "queue_server_store_file_bytes", "gauge",
               "Size of the store file, after the last commit.", double(f.storeBytes.get()));
  appendSingle(out, "queue_server_store_free_pages", "gauge",
               "Pages of the store file that hold no data (reusable, or freed and kept for "
               "readers), after the last commit.",
               double(f.storeFreePages.get()));
  appendSingle(out, "queue_server_sweep_removed_total", "counter",
               "Queues the sweep removed for being idle.", double(f.sweepRemoved.get()));
  // Kept in milliseconds and written in seconds, the unit Prometheus uses; durations kept in
  // nanoseconds are divided by 1e9 likewise.
  appendSingle(out, "queue_server_last_backup_timestamp_seconds", "gauge",
               "When the last backup that was taken whole began, in Unix time (0: none yet).",
               double(f.backupAtMs.get()) / 1e3);
  appendSingle(out, "queue_server_last_backup_duration_seconds", "gauge",
               "How long the last backup that was taken whole took (0: none yet).",
               double(f.backupTookNs.get()) / 1e9);
  appendSingle(out, "queue_server_creates_total", "counter", "Queue creations attempted.",
               double(f.creates.get()));
  appendSingle(out, "queue_server_create_failures_total", "counter", "Queue creations that failed.",
               double(f.createFailures.get()));
  appendHeader(out, "queue_server_limit_refusals_total", "counter",
               "Requests, messages and connections refused by a limit, by limit.");
  for (std::size_t i = 0; i < kLimitNames.size(); ++i) {
    appendValue(out, "queue_server_limit_refusals_total",
                "{limit=\"" + std::string(kLimitNames[i]) + "\"}", double(f.refusals[i].get()));
  }

  appendSingle(out, "queue_server_kept_places_restored", "gauge",
               "Entries of the places kept across a restart that this start put back.",
               double(f.keptRestored.get()));
  appendSingle(out, "queue_server_kept_place_commits_total", "counter",
               "Commits of the places kept across a restart.", double(f.keptCommits.get()));
  appendSingle(out, "queue_server_kept_place_commit_failures_total", "counter",
               "Commits of the places kept across a restart that failed.",
               double(f.keptFailures.get()));
  appendSingle(out, "queue_server_kept_places_last_write_seconds", "gauge",
               "Time of the last write of kept places, from taking the images to the commit.",
               double(f.keptLastWriteNs.get()) / 1e9);

  appendHeader(out, "queue_server_http_requests_total", "counter",
               "HTTP replies, by route and status.");
  for (std::size_t r = 0; r < kRoutes.size(); ++r) {
    for (std::size_t s = 0; s < kStatuses.size(); ++s) {
      // Read once, so that the test for zero and the written value agree while replies are being
      // counted.
      uint64_t n = f.http[r][s].get();
      // Leaves out pairs that have not occurred and are not expected, which keeps the 8 by 17
      // table short. "/queues" starts with five series at 0: 200 and 405 from its own row, and
      // 400, 431 and 503 from the common ones.
      if (n == 0 && !exportedFromStart(r, kStatuses[s])) continue;
      std::string status = kStatuses[s] == 0 ? "other" : std::to_string(kStatuses[s]);
      appendValue(out, "queue_server_http_requests_total",
                  "{route=\"" + std::string(kRoutes[r]) + "\",status=\"" + status + "\"}",
                  double(n));
    }
  }
  // One header for all routes, followed by each route's buckets; the samples of one metric must
  // stay together in the text.
  appendHeader(out, "queue_server_http_request_duration_seconds", "histogram",
               "Time from a request's first byte to its reply, by route.");
  for (std::size_t r = 0; r < kRoutes.size(); ++r) {
    appendBuckets(out, "queue_server_http_request_duration_seconds",
                  "route=\"" + std::string(kRoutes[r]) + "\"", f.httpDuration[r]);
  }
  appendProcess(out);
  return out;
}

}  // namespace qs::metrics
