// Keeping places across a restart, measured on the real executable (run by hand on a Release
// build, from the top of the tree):
//
//   build/bench/bench/places/keep_bench cost  SERVER DIR [--seconds S] [--rounds R] [--queues Q]
//   [--viewers V]
//       The server twice on a fresh store in DIR, without and with QUEUE_SERVER_KEEP_PLACES=1:
//       Q queues with V viewers each and one actor each; the actors make Q changes per second in
//       all (a join or a leave, spread evenly), and a create (POST /new) every 100 ms is timed.
//       Prints the server's CPU use over S seconds and the creates' latency for both runs, R
//       times over, alternating, and the mean difference.
//   build/bench/bench/places/keep_bench storm SERVER DIR [--queues Q] [--viewers V] [--entries E]
//       The server with places kept: Q queues, each with V viewers of whom E hold an entry. Then
//       SIGTERM; every viewer, once closed, reconnects after a random 0.5-3 s, as the page does,
//       and sends its token; the new process is started as soon as the old one has ended. Prints
//       the time from SIGTERM to the last viewer having its hello and state again, the old
//       process's stop time and the slow viewers the new one dropped.
//
// Defaults: 1000 queues, 18 viewers, 10 entries, 20 s. The client side runs on epoll threads
// of its own; its figures are printed beside the server's, with the core count.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kPort = 29517;  // the metrics listener takes the next one

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "keep_bench: %s\n", what.c_str());
  std::exit(1);
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// ---- The server process ----

struct Server {
  pid_t pid = -1;
  std::string log;

  void start(const std::string& bin, const std::string& dir, bool keep) {
    log = dir + "/server.log";
    pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 2);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      setenv("DB_PATH", (dir + "/queues.db").c_str(), 1);
      setenv("QUEUE_SERVER_TEST_ADDR", ("127.0.0.1:" + std::to_string(kPort)).c_str(), 1);
      setenv("QUEUE_SERVER_MAX_JOINS_PER_MINUTE", "0", 1);
      setenv("QUEUE_SERVER_MAX_CREATES_PER_HOUR", "0", 1);
      setenv("QUEUE_SERVER_MAX_ENTRIES_PER_ADDRESS", "0", 1);
      setenv("METRICS_ADDR", "127.0.0.1:29518", 1);
      setenv("QUEUE_SERVER_KEEP_PLACES", keep ? "1" : "0", 1);
      execl(bin.c_str(), bin.c_str(), nullptr);
      _exit(127);
    }
  }
  // Ticks of CPU time used so far (user and system).
  double cpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
  int wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
  }
};

// ---- A minimal client ----

int dial(bool mayFail = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    if (mayFail) return -1;
    die(std::string("connect: ") + std::strerror(errno));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  for (std::size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += std::size_t(n);
  }
  return true;
}

std::string readHead(int fd) {
  std::string got;
  char c;
  while (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(fd, &c, 1, 0) != 1) return {};
    got.push_back(c);
  }
  return got;
}

std::string createQueue() {
  int fd = dial();
  sendAll(fd,
          "POST /new HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: 10\r\nConnection: close\r\n\r\nname=bench");
  std::string head = readHead(fd);
  ::close(fd);
  auto p = head.find("Location: /q/");
  if (p == std::string::npos) die("POST /new failed: " + head.substr(0, head.find("\r\n")));
  p += 13;
  return head.substr(p, head.find("\r\n", p) - p);
}

int connectWs(const std::string& id, bool mayFail = false) {
  int fd = dial(mayFail);
  if (fd < 0) return -1;
  sendAll(fd,
          "GET /q/" + id +
              "/ws HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string head = readHead(fd);
  if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
    ::close(fd);
    if (mayFail) return -1;
    die("upgrade refused: " + head.substr(0, head.find("\r\n")));
  }
  return fd;
}

std::string masked(const std::string& text) {
  std::string f;
  f.push_back(char(0x81));
  f.push_back(char(0x80 | text.size()));  // every message here is under 126 bytes
  f.append("\0\0\0\0", 4);
  f.append(text);
  return f;
}

// One viewer: its socket, what is half read, and what the storm wants of it.
struct Viewer {
  int fd = -1;
  std::string queue, token, entryId;
  std::string in;
  bool hello = false, state = false, closed = false;
  int closeCode = 0;  // of the close frame the server sent
  Clock::time_point reconnectAt{};
  Clock::time_point backAt{};
};

// Takes whole frames off v.in; text payloads go to onText, a close frame sets closed.
template <class OnText>
void frames(Viewer& v, OnText&& onText) {
  std::size_t at = 0;
  for (;;) {
    if (v.in.size() - at < 2) break;
    const auto b0 = uint8_t(v.in[at]), b1 = uint8_t(v.in[at + 1]);
    uint64_t len = b1 & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (v.in.size() - at < 4) break;
      len = (uint64_t(uint8_t(v.in[at + 2])) << 8) | uint8_t(v.in[at + 3]);
      head = 4;
    } else if (len == 127) {
      if (v.in.size() - at < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(v.in[at + 2 + i]);
      head = 10;
    }
    if (v.in.size() - at < head + len) break;
    if ((b0 & 0x0f) == 0x8) {
      v.closed = true;
      if (len >= 2) v.closeCode = (uint8_t(v.in[at + head]) << 8) | uint8_t(v.in[at + head + 1]);
    }
    if ((b0 & 0x0f) == 0x1) onText(std::string_view(v.in).substr(at + head, len));
    at += head + len;
  }
  v.in.erase(0, at);
}

// Reads every viewer's socket on a few epoll threads; onData runs for each read.
struct Readers {
  std::vector<int> epolls;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::vector<std::mutex> locks;

  explicit Readers(int n) : locks(n) {
    for (int i = 0; i < n; ++i) epolls.push_back(epoll_create1(EPOLL_CLOEXEC));
  }
  template <class OnData>
  void run(OnData onData) {
    for (std::size_t t = 0; t < epolls.size(); ++t) {
      threads.emplace_back([this, t, onData] {
        epoll_event ev[256];
        char buf[65536];
        while (!stop) {
          int n = epoll_wait(epolls[t], ev, 256, 50);
          for (int i = 0; i < n; ++i) {
            auto* v = static_cast<Viewer*>(ev[i].data.ptr);
            std::lock_guard lock(locks[t]);
            for (;;) {
              ssize_t got = ::recv(v->fd, buf, sizeof buf, MSG_DONTWAIT);
              if (got > 0) {
                onData(*v, std::string_view(buf, std::size_t(got)));
                continue;
              }
              if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                epoll_ctl(epolls[t], EPOLL_CTL_DEL, v->fd, nullptr);
                ::close(v->fd);
                v->fd = -1;
                v->closed = true;
              }
              break;
            }
          }
        }
      });
    }
  }
  void add(Viewer& v, std::size_t i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &v;
    epoll_ctl(epolls[i % epolls.size()], EPOLL_CTL_ADD, v.fd, &e);
  }
  void join() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

std::string jsonText(std::string_view t, std::string_view key) {
  const std::string k = "\"" + std::string(key) + "\":\"";
  auto p = t.find(k);
  if (p == std::string_view::npos) return {};
  p += k.size();
  return std::string(t.substr(p, t.find('"', p) - p));
}

// The figure a /metrics scrape gives for name, or -1.
double scrape(const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort + 1);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, std::size_t(n));
  ::close(fd);
  auto p = all.find("\n" + name + " ");
  return p == std::string::npos ? -1 : std::atof(all.c_str() + p + name.size() + 2);
}

void waitReady() {
  for (int i = 0; i < 600; ++i) {
    int fd = dial(true);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("the server did not start");
}

struct Options {
  std::string mode, bin, dir;
  int queues = 1000, viewers = 18, entries = 10;
  double seconds = 20;
  int rounds = 2;
};

// ---- cost ----

struct CostFigures {
  double cpuPercent = 0;
  std::vector<double> createMs;
};

CostFigures costRun(const Options& o, bool keep) {
  std::system(("rm -f " + o.dir + "/queues.db").c_str());
  Server s;
  s.start(o.bin, o.dir, keep);
  waitReady();
  std::vector<std::string> ids;
  for (int i = 0; i < o.queues; ++i) ids.push_back(createQueue());
  std::vector<Viewer> viewers(std::size_t(o.queues) * (o.viewers + 1));
  Readers readers(4);
  readers.run([](Viewer& v, std::string_view data) { (void)v, (void)data; });
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    Viewer& v = viewers[i];
    v.queue = ids[i % ids.size()];
    v.fd = connectWs(v.queue);
    sendAll(v.fd, masked(R"({"type":"init"})"));
    readers.add(v, i);
  }
  // The actors: the last o.queues viewers, one per queue; each change alternates join and done.
  Viewer* actors = &viewers[viewers.size() - std::size_t(o.queues)];
  std::atomic<bool> stop{false};
  std::thread driver([&] {
    std::vector<bool> in(std::size_t(o.queues), false);
    auto next = Clock::now();
    for (std::size_t k = 0; !stop; ++k) {
      const std::size_t q = k % std::size_t(o.queues);
      // One change per millisecond in all: 1,000 per second.
      next += std::chrono::microseconds(1'000'000 / o.queues);
      std::this_thread::sleep_until(next);
      sendAll(actors[q].fd, masked(in[q] ? R"({"type":"done"})" : R"({"type":"join","name":"a"})"));
      in[q] = !in[q];
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
  CostFigures f;
  const double cpu0 = s.cpuSeconds();
  const auto t0 = Clock::now();
  while (msSince(t0) < o.seconds * 1000) {
    const auto c0 = Clock::now();
    createQueue();
    f.createMs.push_back(msSince(c0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  f.cpuPercent = (s.cpuSeconds() - cpu0) / (msSince(t0) / 1000) * 100;
  stop = true;
  driver.join();
  readers.join();
  s.kill();
  for (auto& v : viewers) ::close(v.fd);
  return f;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

void cost(const Options& o) {
  double sum[2] = {0, 0};
  for (int round = 0; round < o.rounds; ++round) {
    for (bool keep : {false, true}) {
      CostFigures f = costRun(o, keep);
      sum[keep] += f.cpuPercent;
      std::printf(
          "%-22s round %d: server CPU %6.1f %% of one core; create p50 %.2f ms p99 %.2f ms max "
          "%.2f ms (%zu creates)\n",
          keep ? "KEEP_PLACES=1" : "KEEP_PLACES=0", round, f.cpuPercent, pct(f.createMs, 0.5),
          pct(f.createMs, 0.99), pct(f.createMs, 1.0), f.createMs.size());
      std::fflush(stdout);
    }
  }
  std::printf("mean server CPU: %.1f %% without, %.1f %% with kept places: %+.1f %% of one core\n",
              sum[0] / o.rounds, sum[1] / o.rounds, (sum[1] - sum[0]) / o.rounds);
}

// ---- storm ----

void storm(const Options& o) {
  std::system(("rm -f " + o.dir + "/queues.db").c_str());
  Server s;
  s.start(o.bin, o.dir, true);
  waitReady();
  std::vector<std::string> ids;
  for (int i = 0; i < o.queues; ++i) ids.push_back(createQueue());
  std::vector<Viewer> viewers(std::size_t(o.queues) * std::size_t(o.viewers));
  // Set-up: the first E viewers of each queue join, synchronously, one queue at a time.
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    Viewer& v = viewers[i];
    v.queue = ids[i / std::size_t(o.viewers)];
    v.fd = connectWs(v.queue);
    sendAll(v.fd, masked(R"({"type":"init"})"));
    if (int(i % std::size_t(o.viewers)) < o.entries) {
      sendAll(v.fd, masked(R"({"type":"join","name":"n"})"));
      char buf[65536];
      while (v.token.empty()) {
        ssize_t n = ::recv(v.fd, buf, sizeof buf, 0);
        if (n <= 0) die("join failed");
        v.in.append(buf, std::size_t(n));
        frames(v, [&](std::string_view t) {
          if (t.find("\"joined\"") != std::string_view::npos) {
            v.token = jsonText(t, "yourToken");
            v.entryId = jsonText(t, "yourEntryId");
          }
        });
      }
    }
  }
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> delay(500, 3000);
  Readers readers(8);
  readers.run([&](Viewer& v, std::string_view data) {
    v.in.append(data);
    frames(v, [&](std::string_view t) {
      if (v.reconnectAt == Clock::time_point{}) return;  // the old process's texts
      if (t.find("\"hello\"") != std::string_view::npos) {
        v.hello = v.entryId.empty() ? t.find("null") != std::string_view::npos
                                    : jsonText(t, "yourEntryId") == v.entryId;
      } else if (t.find("\"state\"") != std::string_view::npos && v.hello && !v.state) {
        v.state = true;
        v.backAt = Clock::now();
      }
    });
  });
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    viewers[i].in.clear();
    readers.add(viewers[i], i);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto t0 = Clock::now();
  ::kill(s.pid, SIGTERM);
  const int code = s.wait();
  const double stopMs = msSince(t0);
  std::size_t told = 0;
  for (auto& v : viewers) {
    std::lock_guard lock(readers.locks[0]);  // reading v.closed loosely is enough here
    told += v.closeCode == 1012 ? 1 : 0;
  }
  s.start(o.bin, o.dir, true);
  // Every viewer reconnects at its own random moment after the close, retrying while refused.
  for (auto& v : viewers) v.reconnectAt = t0 + std::chrono::milliseconds(delay(rng));
  std::vector<Viewer*> order;
  for (auto& v : viewers) order.push_back(&v);
  std::sort(order.begin(), order.end(),
            [](auto* a, auto* b) { return a->reconnectAt < b->reconnectAt; });
  std::vector<std::thread> dialers;
  std::atomic<std::size_t> nextViewer{0};
  for (int t = 0; t < 16; ++t) {
    dialers.emplace_back([&, t] {
      std::mt19937 local(100 + t);
      std::uniform_int_distribution<int> retry(50, 300);
      for (std::size_t i; (i = nextViewer.fetch_add(1)) < order.size();) {
        Viewer& v = *order[i];
        std::this_thread::sleep_until(v.reconnectAt);
        int fd = -1;
        while ((fd = connectWs(v.queue, true)) < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(retry(local)));
        }
        std::lock_guard lock(readers.locks[i % readers.locks.size()]);
        v.in.clear();
        v.fd = fd;
        sendAll(fd, masked(R"({"type":"init","token":")" + v.token + "\"}"));
        readers.add(v, i);
      }
    });
  }
  for (auto& d : dialers) d.join();
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto allBack = [&] {
    return std::all_of(viewers.begin(), viewers.end(), [](const Viewer& v) { return v.state; });
  };
  while (!allBack() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Clock::time_point last = t0;
  std::size_t back = 0;
  for (auto& v : viewers) {
    if (v.state) {
      ++back;
      last = std::max(last, v.backAt);
    }
  }
  const double dropped = scrape("queue_server_slow_viewers_dropped_total");
  std::printf(
      "storm: %d queues x %d viewers (%d with entries): SIGTERM to exit %.0f ms (exit %d, %zu of "
      "%zu closed with 1012); "
      "SIGTERM to the last viewer's state %.0f ms; %zu of %zu back; slow viewers dropped by the "
      "new process: %.0f\n",
      o.queues, o.viewers, o.entries, stopMs, code, told, viewers.size(),
      std::chrono::duration<double, std::milli>(last - t0).count(), back, viewers.size(), dropped);
  readers.join();
  s.kill();
}

}  // namespace

int main(int argc, char** argv) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  signal(SIGPIPE, SIG_IGN);
  if (argc < 4)
    die("usage: keep_bench cost|storm SERVER DIR [--queues Q] [--viewers V] [--entries E] "
        "[--seconds S]");
  Options o{argv[1], argv[2], argv[3]};
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--queues")
      o.queues = std::atoi(argv[i + 1]);
    else if (k == "--viewers")
      o.viewers = std::atoi(argv[i + 1]);
    else if (k == "--entries")
      o.entries = std::atoi(argv[i + 1]);
    else if (k == "--seconds")
      o.seconds = std::atof(argv[i + 1]);
    else if (k == "--rounds")
      o.rounds = std::atoi(argv[i + 1]);
    else
      die("unknown argument " + k);
  }
  std::printf("keep_bench %s on %u cores (nproc), %d queues x %d viewers\n", o.mode.c_str(),
              std::thread::hardware_concurrency(), o.queues, o.viewers);
  if (o.mode == "cost")
    cost(o);
  else if (o.mode == "storm")
    storm(o);
  else
    die("unknown mode " + o.mode);
  return 0;
}
