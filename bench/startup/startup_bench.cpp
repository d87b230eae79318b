// Start-up with a city's worth of stored queues: the server from exec to its port accepting,
// beside LMDB opening, scanning and JSON-decoding the same records; then the resident memory of
// those idle queues above an empty server, beside what the LMDB scan leaves resident in a
// process of its own. Both at 100,000 and at 10,000 queues.
//
//   startup_bench [dir] [server binary]     (STARTUP_BENCH_KEEP=1 keeps the 100,000 in dir)
//
// Rounds alternate the two sides so that noise from the rest of the machine falls on both; each
// figure is the median. dir should be on the disk being measured (the page cache is warm for
// both sides after the first round).
//
// What each side's resident memory counts: the server's is its whole RSS above an empty
// server's, its heap and whatever pages of the store's mapping it still has in; LMDB's is the
// RSS of a process that has opened the file and scanned and decoded every record, with the
// environment still open, above the same process before the open: the mapped pages the scan
// brought in, and nothing decoded is kept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/peers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qs::bench;

// A queue record as the registry stores it, active a moment ago so that none is swept at load.
std::string record(uint32_t i, std::string& key, int64_t nowMs) {
  char id[9];
  std::snprintf(id, sizeof id, "%08x", i * 2654435761u);
  key = id;
  return std::string("{\"id\":\"") + id + "\",\"name\":\"Очередь " + std::to_string(i) +
         "\",\"createdAt\":" + std::to_string(nowMs - 3600000) +
         ",\"lastActiveAt\":" + std::to_string(nowMs - i) + "}";
}

long rssKiB(pid_t pid = ::getpid()) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Run {
  double seconds = 0;
  long rssKiB = 0;
};

// Execs the server on dbPath and times it until its port accepts a connection; then, once it
// has settled, reads its resident memory and ends it.
Run runServer(const std::string& binary, const std::string& dbPath) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("DB_PATH", dbPath.c_str(), 1);
    ::setenv("QUEUE_SERVER_TEST_ADDR", "127.0.0.1:0", 1);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out[1]);
  // The test hook prints the port once the server listens.
  std::string text;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') text += c;
  const auto port = static_cast<uint16_t>(std::atoi(text.c_str()));
  while (port != 0 && !accepts(port)) std::this_thread::sleep_for(std::chrono::microseconds(100));
  Run r;
  r.seconds = seconds(start, Clock::now());
  if (port == 0) {
    std::fprintf(stderr, "the server did not start\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  r.rssKiB = rssKiB(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  return r;
}

#ifdef QS_BENCH_LMDB
// The RSS that opening, scanning and decoding the LMDB file adds to a fresh process, in KiB: the
// scan runs in a child, which reports through a pipe, so that nothing of this process counts.
long lmdbResidentKiB(const std::string& path, uint32_t records) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const long before = rssKiB();
    MDB_env* env = lmdbOpen(path);
    Decoded d;
    scanLmdbRecords(env, d);
    long grown = d.records == records ? rssKiB() - before : -1;
    if (::write(out[1], &grown, sizeof grown) != sizeof grown) std::_Exit(1);
    mdb_env_close(env);
    std::_Exit(0);
  }
  ::close(out[1]);
  long grown = -1;
  if (::read(out[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return grown;
}
#endif

// One size of city: its files made, then rounds of both sides; prints the figures.
void measure(const fs::path& dir, const std::string& binary, uint32_t records, int64_t nowMs,
             bool keep) {
  const std::string tag = std::to_string(records);
  const std::string fullPath = (dir / ("bench_startup_" + tag + ".db")).string();
  const std::string emptyPath = (dir / "bench_startup_empty.db").string();
  fs::remove(fullPath);
  fs::remove(emptyPath);
  auto recordNow = [nowMs](uint32_t i, std::string& key) { return record(i, key, nowMs); };
  fillStore(fullPath, records, recordNow);
  fillStore(emptyPath, 0, recordNow);
#ifdef QS_BENCH_LMDB
  const std::string lmdbPath = (dir / ("bench_startup_" + tag + ".mdb")).string();
  fs::remove(lmdbPath);
  fs::remove(lmdbPath + "-lock");
  fillLmdb(lmdbPath, records, recordNow);
#endif

  std::vector<double> ours, oursEmpty, theirs;
  std::vector<double> rssFull, rssEmpty, rssTheirs;
  for (int round = 0; round < 7; ++round) {
    Run full = runServer(binary, fullPath);
    ours.push_back(full.seconds);
    rssFull.push_back(static_cast<double>(full.rssKiB));
    Run empty = runServer(binary, emptyPath);
    oursEmpty.push_back(empty.seconds);
    rssEmpty.push_back(static_cast<double>(empty.rssKiB));
#ifdef QS_BENCH_LMDB
    Decoded e;
    theirs.push_back(scanLmdb(lmdbPath, e));
    if (e.records != records) {
      std::fprintf(stderr, "LMDB scan found %ld records\n", e.records);
      std::exit(1);
    }
    const long grown = lmdbResidentKiB(lmdbPath, records);
    if (grown < 0) {
      std::fprintf(stderr, "LMDB resident scan failed\n");
      std::exit(1);
    }
    rssTheirs.push_back(static_cast<double>(grown));
#endif
  }
  std::printf("\n%u stored queues\n", records);
  std::printf("server exec to accepting:                 %.1f ms (empty store: %.1f ms)\n",
              median(ours) * 1000, median(oursEmpty) * 1000);
#ifdef QS_BENCH_LMDB
  std::printf("LMDB open+scan+decode of the records:     %.1f ms\n", median(theirs) * 1000);
  // The start-up target is set at 100,000 queues; smaller stores show the fixed cost of a
  // process start beside an in-process open.
  std::printf("ratio: %.2f%s\n", median(ours) / median(theirs),
              records >= 100000 ? " (target <= 1.2)" : "");
#else
  std::printf("LMDB not found at build time: no comparison\n");
#endif
  const double perQueue = (median(rssFull) - median(rssEmpty)) * 1024.0 / records;
  std::printf(
      "resident: %.1f MiB with the queues, %.1f MiB empty: %.0f bytes per idle queue "
      "(target <= 320)\n",
      median(rssFull) / 1024, median(rssEmpty) / 1024, perQueue);
#ifdef QS_BENCH_LMDB
  std::printf("LMDB process after the scan: %.1f MiB above its start: %.0f bytes per record\n",
              median(rssTheirs) / 1024, median(rssTheirs) * 1024.0 / records);
  fs::remove(lmdbPath);
  fs::remove(lmdbPath + "-lock");
#endif
  // STARTUP_BENCH_KEEP=1 leaves the stored queues behind, to profile a server started on them.
  if (!keep) fs::remove(fullPath);
  fs::remove(emptyPath);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::absolute(argc > 1 ? argv[1] : ".");
  const std::string binary = argc > 2 ? argv[2] : QS_SERVER_BINARY;
  cpu_set_t usable;
  const int pinned = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
  std::printf("nproc: %u (this run may use %d)\ndirectory: %s\nserver: %s\n",
              std::thread::hardware_concurrency(), pinned, dir.c_str(), binary.c_str());
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const bool keep = std::getenv("STARTUP_BENCH_KEEP") != nullptr;
  measure(dir, binary, 100000, nowMs, keep);
  measure(dir, binary, 10000, nowMs, false);
  return 0;
}
