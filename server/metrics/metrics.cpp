#include "metrics/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qs::metrics {

namespace {

// Each figure on a cache line of its own: counters bumped by different threads must not make
// each other's lines bounce.
struct alignas(64) Counter {
  std::atomic<uint64_t> v{0};
  void add(uint64_t n = 1) { v.fetch_add(n, std::memory_order_relaxed); }
  uint64_t get() const { return v.load(std::memory_order_relaxed); }
};

struct alignas(64) Gauge {
  std::atomic<int64_t> v{0};
  void add(int64_t n) { v.fetch_add(n, std::memory_order_relaxed); }
  int64_t get() const { return v.load(std::memory_order_relaxed); }
};

// Upper bounds in nanoseconds, from 10 µs (a small fan-out) to 10 s (a commit on a stalled disk).
constexpr std::array<uint64_t, 19> kBounds = {
    10'000,      25'000,      50'000,      100'000,     250'000,       500'000,      1'000'000,
    2'500'000,   5'000'000,   10'000'000,  25'000'000,  50'000'000,    100'000'000,  250'000'000,
    500'000'000, 1000000000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

// Counts per bucket (not cumulative: one add per observation) and the sum; the exposition
// accumulates them.
struct Histogram {
  std::array<Counter, kBounds.size() + 1> buckets;  // the last one is +Inf
  Counter sumNs;

  void observe(std::chrono::nanoseconds d) {
    uint64_t ns = d.count() < 0 ? 0 : uint64_t(d.count());
    std::size_t i = 0;
    while (i < kBounds.size() && ns > kBounds[i]) ++i;
    buckets[i].add();
    sumNs.add(ns);
  }
};

constexpr std::array<std::string_view, 7> kInTypes = {"init",        "join",        "done",
                                                      "restore",     "mark_done",   "vote_remove",
                                                      "other"};
constexpr std::array<std::string_view, 5> kOutTypes = {"hello", "joined", "state", "error", "other"};
constexpr std::size_t kOutState = 2;

constexpr std::array<std::string_view, 8> kRoutes = {
    "/", "/help.html", "/queues", "/new", "/q/{id}", "/q/{id}/ws", "/q/{id}/qr.png", "other"};
// The statuses this service sends; anything else is counted as "other".
constexpr std::array<int, 17> kStatuses = {101, 200, 204, 301, 303, 304, 400, 403, 404,
                                           405, 408, 413, 429, 431, 500, 503, 0};

struct Figures {
  std::array<Counter, kInTypes.size()> in;
  std::array<Counter, kOutTypes.size()> out;
  Counter snapshots;
  Counter slowDropped;
  Gauge connections;
  Histogram fanout;
  Histogram commit;
  Counter creates;
  Counter createFailures;
  Gauge keptRestored;
  Counter keptCommits;
  Counter keptFailures;
  Gauge keptLastWriteNs;
  std::array<std::array<Counter, kStatuses.size()>, kRoutes.size()> http;
};

Figures& figures() {
  static Figures f;
  return f;
}

template <std::size_t N>
std::size_t indexOf(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (names[i] == s) return i;
  }
  return N - 1;
}

std::size_t statusIndex(int status) {
  for (std::size_t i = 0; i + 1 < kStatuses.size(); ++i) {
    if (kStatuses[i] == status) return i;
  }
  return kStatuses.size() - 1;
}

// The value of the "type" member of a short reply. Keys are written in ascending order, so
// "type" stands first (hello) or last (joined, error, state): only the two ends are looked at,
// which keeps this independent of the text's length.
std::string_view typeOf(std::string_view frame) {
  constexpr std::string_view kKey = "\"type\":\"";
  constexpr std::size_t kWindow = 64;
  auto valueAt = [&](std::size_t at) -> std::string_view {
    std::size_t start = at + kKey.size();
    std::size_t end = frame.find('"', start);
    if (end == std::string_view::npos) return {};
    return frame.substr(start, end - start);
  };
  std::size_t head = frame.substr(0, kWindow).find(kKey);
  if (head != std::string_view::npos) return valueAt(head);
  std::size_t from = frame.size() > kWindow ? frame.size() - kWindow : 0;
  std::size_t tail = frame.find(kKey, from);
  if (tail != std::string_view::npos) return valueAt(tail);
  return {};
}

void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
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

void appendHistogram(std::string& out, std::string_view name, std::string_view help,
                     const Histogram& h) {
  char buf[96];
  appendHeader(out, name, "histogram", help);
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    cumulative += h.buckets[i].get();
    if (i < kBounds.size()) {
      std::snprintf(buf, sizeof buf, "_bucket{le=\"%g\"} %llu\n", double(kBounds[i]) / 1e9,
                    static_cast<unsigned long long>(cumulative));
    } else {
      std::snprintf(buf, sizeof buf, "_bucket{le=\"+Inf\"} %llu\n",
                    static_cast<unsigned long long>(cumulative));
    }
    out += name;
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "_sum %.9g\n", double(h.sumNs.get()) / 1e9);
  out += name;
  out += buf;
  std::snprintf(buf, sizeof buf, "_count %llu\n", static_cast<unsigned long long>(cumulative));
  out += name;
  out += buf;
}

void appendValue(std::string& out, std::string_view name, std::string_view labels, double v) {
  char buf[64];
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
    std::istringstream in(stat.substr(close + 2));
    std::string field[22];
    for (auto& f : field) in >> f;
    // field[0] is the 3rd field of the line (state): utime is the 14th, stime the 15th,
    // starttime the 22nd, vsize the 23rd and rss the 24th.
    double utime = std::atof(field[11].c_str()), stime = std::atof(field[12].c_str());
    double startTicks = std::atof(field[19].c_str());
    double vsize = std::atof(field[20].c_str()), rss = std::atof(field[21].c_str());
    appendSingle(out, "process_cpu_seconds_total", "counter",
                 "Total user and system CPU time spent in seconds.", (utime + stime) / ticks);
    appendSingle(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                 rss * pageSize);
    appendSingle(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                 vsize);
    std::ifstream procStat("/proc/stat");
    std::string key;
    double bootTime = -1;
    while (procStat >> key) {
      if (key == "btime") {
        procStat >> bootTime;
        break;
      }
    }
    if (bootTime >= 0) {
      appendSingle(out, "process_start_time_seconds", "gauge",
                   "Start time of the process since unix epoch in seconds.",
                   bootTime + startTicks / ticks);
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int n = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    appendSingle(out, "process_open_fds", "gauge", "Number of open file descriptors.", n - 1);
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    appendSingle(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
                 double(lim.rlim_cur));
  }
}

}  // namespace

void wsMessageIn(std::string_view type) { figures().in[indexOf(kInTypes, type)].add(); }

void wsMessageOut(std::string_view frame) {
  figures().out[indexOf(kOutTypes, typeOf(frame))].add();
}

void snapshotFannedOut(std::size_t viewers, std::chrono::nanoseconds took) {
  Figures& f = figures();
  f.snapshots.add();
  f.out[kOutState].add(viewers);
  f.fanout.observe(took);
}

void slowViewersDropped(std::size_t n) {
  if (n != 0) figures().slowDropped.add(n);
}

void wsConnectionOpened() { figures().connections.add(1); }
void wsConnectionClosed() { figures().connections.add(-1); }

void commitTook(std::chrono::nanoseconds took) { figures().commit.observe(took); }

void queueCreated(bool ok) {
  Figures& f = figures();
  f.creates.add();
  if (!ok) f.createFailures.add();
}

void keptPlacesRestored(std::size_t entries) {
  figures().keptRestored.v.store(static_cast<int64_t>(entries), std::memory_order_relaxed);
}

void keptPlacesWritten(bool ok, std::chrono::nanoseconds took) {
  Figures& f = figures();
  f.keptCommits.add();
  if (!ok) f.keptFailures.add();
  f.keptLastWriteNs.v.store(took.count(), std::memory_order_relaxed);
}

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
  figures().http[indexOf(kRoutes, routeOf(path))][statusIndex(status)].add();
}

std::string exposition(const Gauges& gauges) {
  const Figures& f = figures();
  std::string out;
  out.reserve(8192);

  appendSingle(out, "queue_server_queues", "gauge", "Live queues.", double(gauges.queues));
  appendSingle(out, "queue_server_entries", "gauge",
               "Entries in all live queues, at their last snapshots.", double(gauges.entries));
  appendSingle(out, "queue_server_ws_connections", "gauge", "Open WebSocket connections.",
               double(f.connections.get()));

  appendHeader(out, "queue_server_ws_messages_in_total", "counter",
               "Live messages taken in by the hubs, by type.");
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
  appendSingle(out, "queue_server_creates_total", "counter", "Queue creations attempted.",
               double(f.creates.get()));
  appendSingle(out, "queue_server_create_failures_total", "counter",
               "Queue creations that failed.", double(f.createFailures.get()));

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
      uint64_t n = f.http[r][s].get();
      if (n == 0) continue;
      std::string status = kStatuses[s] == 0 ? "other" : std::to_string(kStatuses[s]);
      appendValue(out, "queue_server_http_requests_total",
                  "{route=\"" + std::string(kRoutes[r]) + "\",status=\"" + status + "\"}",
                  double(n));
    }
  }
  appendProcess(out);
  return out;
}

}  // namespace qs::metrics
