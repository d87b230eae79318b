// Load generator for live fan-out against a running server (queue-server or the Node peer),
// run by hand, usually through bench/hub/run.sh:
//
//   hub_fanout_load fanout --port P [--new | --id X] --viewers V --rounds R [--threads T]
//                          [--cpus FIRST-LAST] [--pid SERVER_PID]
//       V viewers and one actor on one queue. Every viewer sends {"type":"init"} and reads its
//       hello and state; then the actor alternates join and done. The latency of a round runs
//       from just before the actor's send until the LAST viewer has read the matching snapshot.
//   hub_fanout_load rate --port P [--new | --id X] --viewers V [--inflight K] [--seconds S] ...
//       V viewers and K actors on one queue; the actors keep K changes (joins and dones) in
//       flight at once: a new one is sent as soon as every viewer has read the snapshot of an
//       earlier one. Prints the changes per second that reached every viewer.
//   hub_fanout_load idle --port P [--new | --id X] --conns N [--queues Q] --pid SERVER_PID
//       N viewers over Q queues, each after its init; the server's resident memory before and
//       after, per connection.
//   hub_fanout_load city --port P [--new | --id X] --queues Q --viewers V --rate C
//                        [--seconds S] [--warmup W] --pid SERVER_PID ...
//       A city: Q queues with V viewers and one actor each. The actors make C changes per
//       second in all, on a fixed schedule whatever the server answers (open loop), each change
//       a join or a done of the next queue in turn. Over S seconds after W seconds of warm-up:
//       the server's CPU (utime + stime, in cores), the frames the viewers read per second, and
//       the latency from a change's send to its LAST viewer having read the matching snapshot.
//
// --new creates the queues with POST /new; --id X uses /q/X/ws (X0..X{Q-1} for idle and city).
// Viewers are spread over T threads, each with an epoll of its own, pinned to the cores given
// with --cpus (never the server's), so the generator is not what is being measured; its CPU
// use is printed beside the figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/raw_client.hpp"

namespace {

using namespace qs::bench;

using Clock = std::chrono::steady_clock;

struct Args {
  std::string mode = "fanout";
  uint16_t port = 0;
  bool create = false;
  std::string id = "x";
  int viewers = 1000;
  int rounds = 200;
  int threads = 4;
  int conns = 19000;
  int queues = 100;
  int inflight = 8;
  double seconds = 3;
  double warmup = 2;
  double rate = 2000;
  int cpuFirst = 2;
  int cpuLast = -1;
  long pid = 0;
  bool spin = false;
};

Args parse(int argc, char** argv) {
  Args a;
  if (argc > 1) a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + k);
      return argv[++i];
    };
    if (k == "--port")
      a.port = static_cast<uint16_t>(std::stoi(val()));
    else if (k == "--new")
      a.create = true;
    else if (k == "--id")
      a.id = val();
    else if (k == "--viewers")
      a.viewers = std::stoi(val());
    else if (k == "--rounds")
      a.rounds = std::stoi(val());
    else if (k == "--threads")
      a.threads = std::stoi(val());
    else if (k == "--conns")
      a.conns = std::stoi(val());
    else if (k == "--queues")
      a.queues = std::stoi(val());
    else if (k == "--pid")
      a.pid = std::stol(val());
    else if (k == "--inflight")
      a.inflight = std::max(1, std::stoi(val()));
    else if (k == "--seconds")
      a.seconds = std::stod(val());
    else if (k == "--warmup")
      a.warmup = std::stod(val());
    else if (k == "--rate")
      a.rate = std::stod(val());
    else if (k == "--spin")
      a.spin = true;
    else if (k == "--cpus") {
      std::string v = val();
      auto dash = v.find('-');
      a.cpuFirst = std::stoi(v.substr(0, dash));
      a.cpuLast = dash == std::string::npos ? a.cpuFirst : std::stoi(v.substr(dash + 1));
    } else
      die("unknown argument " + k);
  }
  if (a.port == 0) die("--port is needed");
  if (a.cpuLast < 0) a.cpuLast = static_cast<int>(std::thread::hardware_concurrency()) - 1;
  return a;
}

void pinTo(int first, int last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = first; i <= last; ++i) CPU_SET(i, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Counts the server's frames on one stream.
struct FrameCounter {
  std::string buf;
  long frames = 0;
  // Answers the number of whole frames these bytes completed.
  long feed(const char* p, std::size_t n) {
    const long before = frames;
    buf.append(p, n);
    std::size_t pos = 0;
    while (buf.size() - pos >= 2) {
      uint64_t len = static_cast<uint8_t>(buf[pos + 1]) & 0x7F;
      std::size_t head = 2;
      if (len == 126 || len == 127) {
        head = len == 126 ? 4 : 10;
        if (buf.size() - pos < head) break;
        len = 0;
        for (std::size_t k = 2; k < head; ++k)
          len = (len << 8) | static_cast<uint8_t>(buf[pos + k]);
      }
      if (buf.size() - pos < head + len) break;
      pos += head + len;
      ++frames;
    }
    buf.erase(0, pos);
    return frames - before;
  }
};

double cpuSecondsSelf() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, in seconds; 0 when it cannot be read.
double cpuSecondsOf(long pid) {
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKiBOf(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// One generator thread: its share of the viewers on an epoll of its own.
struct Worker {
  std::vector<int> fds;
  std::vector<FrameCounter> counters;
  int ep = -1;
  std::atomic<long> doneRound{-1};
  std::atomic<int64_t> lastNs{0};  // when the last of this worker's viewers reached doneRound
  std::atomic<long> fewest{0};     // frames read by this worker's slowest viewer
  std::size_t first = 0;           // index of fds[0] among all viewers
  // city: frames read so far, and (change, ns) for each change whose last viewer was here.
  std::atomic<long> framesRead{0};
  std::vector<std::pair<long, int64_t>> lastViewer;
  std::thread thread;
};

struct Shared {
  std::atomic<long> round{-1};  // -1: set-up; 0: initial hello + state; r > 0: the r-th change
  std::atomic<bool> stop{false};
};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Each viewer reads hello and state after its init, then one snapshot per round.
constexpr long kInitialFrames = 2;

void runWorker(Worker& w, Shared& sh, const Args& a) {
  pinTo(a.cpuFirst, a.cpuLast);
  std::vector<epoll_event> evs(512);
  static thread_local char buf[1 << 16];
  long seen = -2;
  std::size_t reached = 0;
  long want = 0;
  const std::size_t mine = w.fds.size();
  while (!sh.stop.load(std::memory_order_acquire)) {
    long r = sh.round.load(std::memory_order_acquire);
    if (r != seen) {
      seen = r;
      want = kInitialFrames + std::max(0L, r);
      reached = 0;
      for (auto& c : w.counters) reached += c.frames >= want;
      if (r >= 0 && reached == mine) {
        w.lastNs.store(nowNs(), std::memory_order_relaxed);
        w.doneRound.store(r, std::memory_order_release);
      }
    }
    int n = epoll_wait(w.ep, evs.data(), static_cast<int>(evs.size()), a.spin ? 0 : 1);
    for (int k = 0; k < n; ++k) {
      std::size_t i = evs[k].data.u32;
      while (true) {
        ssize_t got = ::recv(w.fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) {
          if (got == 0) die("the server closed a viewer");
          break;
        }
        bool before = w.counters[i].frames >= want;
        w.counters[i].feed(buf, static_cast<std::size_t>(got));
        if (!before && w.counters[i].frames >= want) ++reached;
        if (got < static_cast<ssize_t>(sizeof buf)) break;
      }
    }
    if (n > 0) {
      long least = std::numeric_limits<long>::max();
      for (auto& c : w.counters) least = std::min(least, c.frames);
      w.fewest.store(least, std::memory_order_release);
    }
    if (n > 0 && seen >= 0 && reached == mine &&
        w.doneRound.load(std::memory_order_relaxed) != seen) {
      w.lastNs.store(nowNs(), std::memory_order_relaxed);
      w.doneRound.store(seen, std::memory_order_release);
    }
  }
}

// Spreads the viewers over the threads, each with an epoll of its own, and starts run(worker)
// on each.
template <class Run>
std::vector<Worker> startWorkers(const std::vector<int>& fds, int threads, Run run) {
  std::vector<Worker> ws(static_cast<std::size_t>(std::max(1, threads)));
  // Contiguous blocks: viewers that connected one after another share a thread, so a fan-out
  // that writes them in that order finds their thread awake more often. On loopback the
  // wake-up of a reader is charged to the writer's core, a cost that remote viewers do not put
  // on a server; both servers here are measured the same way.
  for (std::size_t i = 0; i < fds.size(); ++i) {
    Worker& w = ws[i * ws.size() / fds.size()];
    if (w.fds.empty()) w.first = i;
    w.fds.push_back(fds[i]);
  }
  for (auto& w : ws) {
    w.counters.resize(w.fds.size());
    w.ep = epoll_create1(0);
    for (std::size_t i = 0; i < w.fds.size(); ++i) {
      epoll_event ev{EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
      epoll_ctl(w.ep, EPOLL_CTL_ADD, w.fds[i], &ev);
    }
  }
  for (auto& w : ws) w.thread = std::thread([&w, run] { run(w); });
  return ws;
}

std::vector<Worker> startWorkers(const std::vector<int>& fds, Shared& sh, const Args& a) {
  return startWorkers(fds, a.threads, [&sh, &a](Worker& w) { runWorker(w, sh, a); });
}

// Waits until every worker has seen its viewers through round r; the time the last one did.
bool waitRound(std::vector<Worker>& ws, long r, int64_t& lastNs, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  lastNs = 0;
  for (auto& w : ws) {
    while (w.doneRound.load(std::memory_order_acquire) < r) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    lastNs = std::max(lastNs, w.lastNs.load(std::memory_order_relaxed));
  }
  return true;
}

void stopWorkers(std::vector<Worker>& ws, Shared& sh) {
  sh.stop.store(true, std::memory_order_release);
  for (auto& w : ws) w.thread.join();
}

void drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

std::vector<int> connectViewers(const Args& a, int count, const std::vector<std::string>& ids) {
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  const std::string init = maskedText(R"({"type":"init"})");
  for (int i = 0; i < count; ++i) {
    int fd = connectWs(a.port, ids[static_cast<std::size_t>(i) % ids.size()]);
    sendAll(fd, init);
    fds.push_back(fd);
  }
  return fds;
}

int runFanout(const Args& a) {
  pinTo(a.cpuFirst, a.cpuLast);
  std::string id = a.create ? createQueue(a.port) : a.id;
  std::vector<int> fds = connectViewers(a, a.viewers, {id});
  int actor = connectWs(a.port, id);
  Shared sh;
  auto ws = startWorkers(fds, sh, a);
  sh.round.store(0, std::memory_order_release);
  int64_t last = 0;
  if (!waitRound(ws, 0, last, std::chrono::seconds(60))) die("viewers got no initial state");
  // Let the server settle after the connection storm.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string join = maskedText(R"({"type":"join","name":"bench"})");
  const std::string done = maskedText(R"({"type":"done"})");
  std::vector<double> lat;
  double cpu0 = cpuSecondsSelf(), srv0 = cpuSecondsOf(a.pid);
  auto wall0 = Clock::now();
  for (long r = 1; r <= a.rounds; ++r) {
    const std::string& msg = r % 2 ? join : done;
    int64_t t0 = nowNs();
    sh.round.store(r, std::memory_order_release);
    sendAll(actor, msg);
    if (!waitRound(ws, r, last, std::chrono::seconds(10))) {
      std::fprintf(stderr, "round %ld timed out\n", r);
      stopWorkers(ws, sh);
      return 1;
    }
    lat.push_back(static_cast<double>(last - t0) / 1e6);
    drain(actor);
    // A short gap, so that a round starts from a quiet server.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  double cpu = cpuSecondsSelf() - cpu0, srv = cpuSecondsOf(a.pid) - srv0;
  stopWorkers(ws, sh);
  std::sort(lat.begin(), lat.end());
  std::printf(
      "V=%d rounds=%d p50=%.2f ms p99=%.2f ms max=%.2f ms  loadgen CPU %.0f%% of one core over %d "
      "threads (%.0f%% each)",
      a.viewers, a.rounds, lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.back(),
      100 * cpu / wall, a.threads, 100 * cpu / wall / a.threads);
  if (a.pid > 0) std::printf("  server CPU %.0f%% of one core", 100 * srv / wall);
  std::printf("  nproc=%u\n", std::thread::hardware_concurrency());
  for (int fd : fds) ::close(fd);
  ::close(actor);
  return 0;
}

int runRate(const Args& a) {
  pinTo(a.cpuFirst, a.cpuLast);
  std::string id = a.create ? createQueue(a.port) : a.id;
  std::vector<int> fds = connectViewers(a, a.viewers, {id});
  std::vector<int> actors;
  for (int k = 0; k < a.inflight; ++k) actors.push_back(connectWs(a.port, id));
  Shared sh;
  auto ws = startWorkers(fds, sh, a);
  sh.round.store(0, std::memory_order_release);
  int64_t last = 0;
  if (!waitRound(ws, 0, last, std::chrono::seconds(60))) die("viewers got no initial state");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto delivered = [&] {
    long least = std::numeric_limits<long>::max();
    for (auto& w : ws) least = std::min(least, w.fewest.load(std::memory_order_acquire));
    return least - kInitialFrames;
  };

  const std::string join = maskedText(R"({"type":"join","name":"bench"})");
  const std::string done = maskedText(R"({"type":"done"})");
  std::vector<bool> joined(actors.size(), false);
  long sent = 0;
  double cpu0 = cpuSecondsSelf(), srv0 = cpuSecondsOf(a.pid);
  auto wall0 = Clock::now();
  auto until = wall0 + std::chrono::duration<double>(a.seconds);
  auto progressAt = wall0;
  long seenDelivered = 0;
  while (Clock::now() < until) {
    long got = delivered();
    if (got != seenDelivered) {
      seenDelivered = got;
      progressAt = Clock::now();
    } else if (Clock::now() - progressAt > std::chrono::seconds(10)) {
      die("no snapshot reached every viewer for 10 s");
    }
    // Each actor alternates join and done, so every message makes one snapshot.
    while (sent - got < a.inflight) {
      std::size_t k = static_cast<std::size_t>(sent) % actors.size();
      sendAll(actors[k], joined[k] ? done : join);
      joined[k] = !joined[k];
      ++sent;
    }
    for (int fd : actors) drain(fd);
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  // Only changes that reached every viewer count; the rest are still in flight.
  long finished = delivered();
  double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  double cpu = cpuSecondsSelf() - cpu0, srv = cpuSecondsOf(a.pid) - srv0;
  stopWorkers(ws, sh);
  std::printf(
      "V=%d inflight=%d changes=%ld changes/s=%.0f  loadgen CPU %.0f%% of one core over %d "
      "threads (%.0f%% each)",
      a.viewers, a.inflight, finished, finished / wall, 100 * cpu / wall, a.threads,
      100 * cpu / wall / a.threads);
  if (a.pid > 0) std::printf("  server CPU %.0f%% of one core", 100 * srv / wall);
  std::printf("  nproc=%u\n", std::thread::hardware_concurrency());
  for (int fd : fds) ::close(fd);
  for (int fd : actors) ::close(fd);
  return 0;
}

int runIdle(const Args& a) {
  pinTo(a.cpuFirst, a.cpuLast);
  if (a.pid <= 0) die("idle needs --pid");
  std::vector<std::string> ids;
  for (int q = 0; q < a.queues; ++q)
    ids.push_back(a.create ? createQueue(a.port) : a.id + std::to_string(q));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = rssKiBOf(a.pid);
  std::vector<int> fds = connectViewers(a, a.conns, ids);
  Shared sh;
  auto ws = startWorkers(fds, sh, a);
  sh.round.store(0, std::memory_order_release);
  int64_t last = 0;
  if (!waitRound(ws, 0, last, std::chrono::seconds(120))) die("viewers got no initial state");
  stopWorkers(ws, sh);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long after = rssKiBOf(a.pid);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  std::printf(
      "idle connections=%d queues=%d server RSS before=%ld KiB after=%ld KiB  per connection=%.0f "
      "bytes  open-files limit=%llu  nproc=%u\n",
      a.conns, a.queues, before, after, (after - before) * 1024.0 / a.conns,
      static_cast<unsigned long long>(lim.rlim_cur), std::thread::hardware_concurrency());
  for (int fd : fds) ::close(fd);
  return 0;
}

// The schedule and what the viewers report of it. Change k goes to queue k % Q as that queue's
// (k / Q)-th change, so the n-th snapshot after a viewer's initial state answers change
// n * Q + q.
struct City {
  std::size_t queues = 0;
  int viewers = 0;
  std::vector<std::atomic<int64_t>> sentNs;  // by change
  std::vector<std::atomic<int>> reached;     // viewers that have read the change's snapshot
  std::atomic<long> next{0};                 // the next change the driver sends
  std::atomic<bool> stopSending{false}, stop{false};
};

void runCityWorker(Worker& w, City& city, const Args& a) {
  pinTo(a.cpuFirst, a.cpuLast);
  std::vector<epoll_event> evs(512);
  static thread_local char buf[1 << 16];
  const auto changes = static_cast<long>(city.sentNs.size());
  while (!city.stop.load(std::memory_order_acquire)) {
    int n = epoll_wait(w.ep, evs.data(), static_cast<int>(evs.size()), a.spin ? 0 : 1);
    long read = 0;
    for (int e = 0; e < n; ++e) {
      std::size_t i = evs[e].data.u32;
      const long q = static_cast<long>((w.first + i) / static_cast<std::size_t>(city.viewers));
      while (true) {
        ssize_t got = ::recv(w.fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) {
          if (got == 0) die("the server closed a viewer");
          break;
        }
        const int64_t at = nowNs();
        FrameCounter& c = w.counters[i];
        const long fresh = c.feed(buf, static_cast<std::size_t>(got));
        read += fresh;
        for (long f = c.frames - fresh + 1; f <= c.frames; ++f) {
          if (f <= kInitialFrames) continue;
          const long k = (f - kInitialFrames - 1) * static_cast<long>(city.queues) + q;
          if (k >= changes) die("a snapshot that no change asked for");
          if (city.reached[k].fetch_add(1, std::memory_order_acq_rel) + 1 == city.viewers)
            w.lastViewer.emplace_back(k, at - city.sentNs[k].load(std::memory_order_acquire));
        }
        if (got < static_cast<ssize_t>(sizeof buf)) break;
      }
    }
    if (read > 0) w.framesRead.fetch_add(read, std::memory_order_relaxed);
  }
}

int runCity(const Args& a) {
  pinTo(a.cpuFirst, a.cpuLast);
  if (a.queues < 1 || a.viewers < 1 || a.rate <= 0) die("city needs --queues, --viewers, --rate");
  std::vector<std::string> ids;
  for (int q = 0; q < a.queues; ++q)
    ids.push_back(a.create ? createQueue(a.port) : a.id + std::to_string(q));
  // Viewers queue by queue, so that one queue's viewers share a generator thread.
  std::vector<std::string> byViewer;
  for (const auto& id : ids)
    for (int v = 0; v < a.viewers; ++v) byViewer.push_back(id);
  std::vector<int> fds = connectViewers(a, static_cast<int>(byViewer.size()), byViewer);
  std::vector<int> actors;
  for (const auto& id : ids) actors.push_back(connectWs(a.port, id));

  City city;
  city.queues = ids.size();
  city.viewers = a.viewers;
  const auto planned = static_cast<std::size_t>(a.rate * (a.warmup + a.seconds + 5)) + ids.size();
  city.sentNs = std::vector<std::atomic<int64_t>>(planned);
  city.reached = std::vector<std::atomic<int>>(planned);
  auto ws = startWorkers(fds, a.threads, [&city, &a](Worker& w) { runCityWorker(w, city, a); });
  auto frames = [&] {
    long sum = 0;
    for (auto& w : ws) sum += w.framesRead.load(std::memory_order_relaxed);
    return sum;
  };
  auto waitUntil = [&](auto done, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  if (!waitUntil([&] { return frames() >= kInitialFrames * static_cast<long>(fds.size()); },
                 std::chrono::seconds(120)))
    die("viewers got no initial state");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The driver keeps to its schedule whatever the server does: a change that is late is sent
  // at once, and nothing waits for a snapshot.
  std::thread driver([&] {
    pinTo(a.cpuFirst, a.cpuLast);
    const std::string join = maskedText(R"({"type":"join","name":"bench"})");
    const std::string done = maskedText(R"({"type":"done"})");
    const auto start = Clock::now();
    const auto gap = std::chrono::duration<double>(1.0 / a.rate);
    for (long k = 0; k < static_cast<long>(planned); ++k) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(gap * k));
      if (city.stopSending.load(std::memory_order_acquire)) return;
      const auto q = static_cast<std::size_t>(k) % city.queues;
      const bool joins = (k / static_cast<long>(city.queues)) % 2 == 0;
      drain(actors[q]);  // its joined reply and its own snapshots
      city.sentNs[static_cast<std::size_t>(k)].store(nowNs(), std::memory_order_release);
      city.next.store(k + 1, std::memory_order_release);
      sendAll(actors[q], joins ? join : done);
    }
  });

  std::this_thread::sleep_for(std::chrono::duration<double>(a.warmup));
  const long from = city.next.load(std::memory_order_acquire);
  const long frames0 = frames();
  double cpu0 = cpuSecondsSelf(), srv0 = cpuSecondsOf(a.pid);
  auto wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(a.seconds));
  const long to = city.next.load(std::memory_order_acquire);
  const long frames1 = frames();
  double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  double cpu = cpuSecondsSelf() - cpu0, srv = cpuSecondsOf(a.pid) - srv0;
  city.stopSending.store(true, std::memory_order_release);
  driver.join();
  // The changes of the window that are still on their way get a while to arrive.
  auto whole = [&] {
    for (long k = from; k < to; ++k)
      if (city.reached[static_cast<std::size_t>(k)].load() < a.viewers) return false;
    return true;
  };
  waitUntil(whole, std::chrono::seconds(3));
  city.stop.store(true, std::memory_order_release);
  for (auto& w : ws) w.thread.join();

  std::vector<double> lat;
  for (auto& w : ws)
    for (auto [k, ns] : w.lastViewer)
      if (k >= from && k < to) lat.push_back(static_cast<double>(ns) / 1e6);
  std::sort(lat.begin(), lat.end());
  const long missing = (to - from) - static_cast<long>(lat.size());
  if (lat.empty()) die("no change reached all its viewers");
  std::printf(
      "city Q=%d V=%d rate=%.0f changes=%ld changes/s=%.0f frames/s=%.0f p50=%.2f ms p99=%.2f ms "
      "max=%.2f ms missing=%ld  loadgen CPU %.0f%% of one core over %d threads (%.0f%% each)",
      a.queues, a.viewers, a.rate, to - from, (to - from) / wall, (frames1 - frames0) / wall,
      lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.back(), missing, 100 * cpu / wall,
      a.threads, 100 * cpu / wall / a.threads);
  if (a.pid > 0) std::printf("  server cores=%.3f", srv / wall);
  std::printf("  nproc=%u\n", std::thread::hardware_concurrency());
  for (int fd : fds) ::close(fd);
  for (int fd : actors) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  raiseOpenFiles();
  if (a.mode == "fanout") return runFanout(a);
  if (a.mode == "rate") return runRate(a);
  if (a.mode == "idle") return runIdle(a);
  if (a.mode == "city") return runCity(a);
  die("mode is fanout, rate, idle or city");
}
