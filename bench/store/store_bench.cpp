// Store figures, run by hand: store_bench [dir]   (dir: where the files go, default ".")
//
// 1. Commits per second, one small put per update, against the disk's own limit measured in
//    the same run: a loop of one page write + fdatasync + one page write + fdatasync, which is
//    the least a durable two-phase commit can do. Target: at least 0.9 of that limit. Beside
//    it, the same writes and syncs that the store made, replayed on a new file without the
//    store: what the disk allows for exactly these commits, so that the store's own share of
//    the cost shows apart from the pages that the file format has it write.
// 2. Open + full scan + JSON decode of 100,000 queue records, beside LMDB doing the same.
//    Target: at most twice LMDB's time.
// Each figure is the median of several rounds, the two sides interleaved so that noise from
// other work on the machine falls on both.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/peers.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using qs::Result;
using namespace qs::bench;

std::string record(uint32_t i, std::string& key) {
  char id[9];
  std::snprintf(id, sizeof id, "%08x", i * 2654435761u);
  key = id;
  return std::string("{\"id\":\"") + id +
         "\",\"name\":\"Очередь\",\"createdAt\":1766000000000,\"lastActiveAt\":" +
         std::to_string(1766000000000 + i) + "}";
}

// ---- 1. commit rate ----

// What the store asked of the file, call by call, so that the same I/O can be replayed
// without the store: the limit of the disk for exactly these commits.
struct Op {
  enum Kind { kWrite, kDataSync, kFullSync, kResize } kind;
  uint64_t off = 0;  // write: offset; resize: size
  size_t len = 0;
};

class RecordingFile final : public qs::store::FileWrapper {
 public:
  RecordingFile(std::unique_ptr<File> real, std::vector<Op>& ops)
      : FileWrapper(std::move(real)), ops_(ops) {}
  Result<void> writeAt(const void* buf, size_t n, uint64_t off) override {
    ops_.push_back({Op::kWrite, off, n});
    return inner().writeAt(buf, n, off);
  }
  Result<void> dataSync() override {
    ops_.push_back({Op::kDataSync});
    return inner().dataSync();
  }
  Result<void> fullSync() override {
    ops_.push_back({Op::kFullSync});
    return inner().fullSync();
  }
  Result<void> resize(uint64_t size) override {
    ops_.push_back({Op::kResize, size});
    return inner().resize(size);
  }

 private:
  std::vector<Op>& ops_;
};

// A file that the recorded ops are applied to in the same order as the store made them.
class Replay {
 public:
  explicit Replay(const std::string& path) : path_(path), buf_(1 << 20, 'r') {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd_ < 0) die(path.c_str());
  }
  ~Replay() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void run(const std::vector<Op>& ops, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Op& op = ops[i];
      int rc = 0;
      switch (op.kind) {
        case Op::kWrite:
          if (op.len > buf_.size()) buf_.resize(op.len, 'r');
          rc = ::pwrite(fd_, buf_.data(), op.len, off_t(op.off)) == ssize_t(op.len) ? 0 : -1;
          break;
        case Op::kDataSync:
          rc = ::fdatasync(fd_);
          break;
        case Op::kFullSync:
          rc = ::fsync(fd_);
          break;
        case Op::kResize:
          rc = ::ftruncate(fd_, off_t(op.off));
          break;
      }
      if (rc != 0) die("replay");
    }
  }

 private:
  std::string path_;
  std::vector<char> buf_;
  int fd_ = -1;
};

using Commit = std::function<Result<void>(qs::store::Tx&, long)>;

// Rates of one workload, per second: the store's commits, a replay of exactly the I/O that
// they made, and the disk loop.
struct Rates {
  double store = 0;
  double replayed = 0;
  double limit = 0;
  double storeCpu = 0;   // user + system seconds per commit
  double replayCpu = 0;  // the same for its replay
};

double threadCpu() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A fresh store prepared by setup, then blocks of 50 commits, each followed (or preceded,
// alternately) by the replay of its I/O and by 50 turns of the disk loop, until each side has
// run for about forSeconds. Slow spells of a shared disk fall on all three alike.
Rates commitRates(const std::string& dir, const Commit& setup, const Commit& commit,
                  double forSeconds) {
  const std::string path = dir + "/bench_commits.db";
  fs::remove(path);
  std::vector<Op> ops;
  ops.reserve(1 << 20);
  qs::store::Options options;
  options.wrapFile = [&](std::unique_ptr<qs::store::File> f) {
    return std::make_unique<RecordingFile>(std::move(f), ops);
  };
  auto s = qs::store::open(path, options);
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.message().c_str());
    std::exit(1);
  }
  if (auto r = (*s)->update([&](qs::store::Tx& tx) { return setup(tx, 0); }); !r) {
    std::fprintf(stderr, "setup: %s\n", r.message().c_str());
    std::exit(1);
  }
  Replay replay(dir + "/bench_replay.tmp");
  replay.run(ops, 0, ops.size());
  DiskLoop loop(dir + "/bench_disk.tmp");

  constexpr long kBlock = 50;
  double tStore = 0, tReplay = 0, tLimit = 0, cStore = 0, cReplay = 0;
  long n = 0;
  for (int round = 0; tStore < forSeconds || tReplay < forSeconds || tLimit < forSeconds; ++round) {
    const size_t from = ops.size();
    auto storeBlock = [&] {
      auto t = Clock::now();
      const double c = threadCpu();
      for (long i = 0; i < kBlock; ++i, ++n) {
        if (auto r = (*s)->update([&](qs::store::Tx& tx) { return commit(tx, n); }); !r) {
          std::fprintf(stderr, "commit: %s\n", r.message().c_str());
          std::exit(1);
        }
      }
      tStore += seconds(t, Clock::now());
      cStore += threadCpu() - c;
    };
    auto replayBlock = [&] {
      auto t = Clock::now();
      const double c = threadCpu();
      replay.run(ops, from, ops.size());
      tReplay += seconds(t, Clock::now());
      cReplay += threadCpu() - c;
    };
    auto loopBlock = [&] {
      auto t = Clock::now();
      loop.run(kBlock);
      tLimit += seconds(t, Clock::now());
    };
    storeBlock();  // the replay needs its ops first
    if (round % 2 == 0) {
      replayBlock();
      loopBlock();
    } else {
      loopBlock();
      replayBlock();
    }
  }
  (void)(*s)->close();
  fs::remove(path);
  return {n / tStore, n / tReplay, n / tLimit, cStore / n, cReplay / n};
}

struct Workload {
  const char* name;
  Commit setup;
  Commit commit;
};

std::vector<Workload> workloads() {
  auto fill = [](int queues) {
    return [queues](qs::store::Tx& tx, long) -> Result<void> {
      auto b = tx.createBucketIfNotExists("queues");
      if (!b) return b.error();
      for (int i = 0; i < queues; ++i) {
        std::string key;
        std::string value = record(static_cast<uint32_t>(i), key);
        if (auto r = b->put(key, value); !r) return r;
      }
      return {};
    };
  };
  // A join rewrites one record's activity time in "queues", one record per live queue.
  auto touch = [](int queues) {
    return [queues](qs::store::Tx& tx, long n) -> Result<void> {
      std::string key;
      std::string value = record(static_cast<uint32_t>(n % queues), key);
      value.replace(value.size() - 5, 4, std::to_string(1000 + n % 9000));
      return tx.bucket("queues")->put(key, value);
    };
  };
  // A new record under a random key each time: the bucket grows to a tree of three levels.
  Commit insert = [](qs::store::Tx& tx, long n) -> Result<void> {
    std::string key;
    std::string value = record(static_cast<uint32_t>(n), key);
    return tx.bucket("queues")->put(key, value);
  };
  return {
      {"join, 8 queues (bucket inline)      ", fill(8), touch(8)},
      {"join, 100 queues (two-level bucket) ", fill(100), touch(100)},
      {"join, 10000 queues (three levels)   ", fill(10000), touch(10000)},
      {"new queue, growing from 0           ", fill(0), insert},
  };
}

// ---- 2. open + scan + decode ----

constexpr uint32_t kRecords = 100000;

double scanStore(const std::string& path, Decoded& d) {
  auto start = Clock::now();
  auto s = qs::store::open(path);
  if (!s) std::exit(1);
  auto r = (*s)->view([&](qs::store::Tx& tx) -> Result<void> {
    auto b = tx.bucket("queues");
    if (!b) return qs::fail("no bucket");
    return b->forEach([&](std::string_view, std::optional<std::string_view> v) -> Result<void> {
      if (v) decode(*v, d);
      return {};
    });
  });
  if (!r) std::exit(1);
  (void)(*s)->close();
  return seconds(start, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::absolute(argc > 1 ? argv[1] : ".");
  std::printf("nproc: %u\ndirectory: %s\n", std::thread::hardware_concurrency(), dir.c_str());

  // 1. Commit rates, each workload beside a replay of its own I/O and the disk loop.
  {
    const auto loads = workloads();
    std::printf("%-37s %9s %9s %9s %13s %9s %15s\n", "commit", "store/s", "limit/s", "of limit",
                "own I/O alone", "of that", "CPU us: store");
    for (const Workload& w : loads) {
      Rates r = commitRates(dir.string(), w.setup, w.commit, 3.0);
      std::printf("%-37s %9.0f %9.0f %9.3f %13.0f %9.3f %8.1f / %4.1f\n", w.name, r.store, r.limit,
                  r.store / r.limit, r.replayed, r.store / r.replayed, r.storeCpu * 1e6,
                  r.replayCpu * 1e6);
      std::fflush(stdout);
    }
    std::printf(
        "(limit: one page write + fdatasync, twice; target: store >= 0.9 of it. Own I/O alone:\n"
        " the same writes and syncs that the store made, replayed without it. CPU: user +\n"
        " system time per commit of the store, and of the replay of its I/O.)\n");
  }

  // 2. Open + full scan + JSON decode of 100,000 records.
  {
    const std::string storePath = (dir / "bench_scan.db").string();
    fs::remove(storePath);
    fillStore(storePath, kRecords, record);
#ifdef QS_BENCH_LMDB
    const std::string lmdbPath = (dir / "bench_scan.mdb").string();
    fs::remove(lmdbPath);
    fs::remove(lmdbPath + "-lock");
    fillLmdb(lmdbPath, kRecords, record);
#endif
    std::vector<double> ours, theirs;
    for (int round = 0; round < 7; ++round) {
      Decoded d;
      ours.push_back(scanStore(storePath, d));
      if (d.records != kRecords) {
        std::fprintf(stderr, "store scan found %ld records\n", d.records);
        return 1;
      }
#ifdef QS_BENCH_LMDB
      Decoded e;
      theirs.push_back(scanLmdb(lmdbPath, e));
      if (e.records != kRecords || e.sum != d.sum) {
        std::fprintf(stderr, "LMDB scan disagrees\n");
        return 1;
      }
#endif
    }
    std::printf("store open+scan+decode of %u records: %.1f ms\n", kRecords, median(ours) * 1000);
#ifdef QS_BENCH_LMDB
    std::printf("LMDB  open+scan+decode of %u records: %.1f ms\n", kRecords, median(theirs) * 1000);
    std::printf("ratio: %.2f (target <= 2)\n", median(ours) / median(theirs));
    fs::remove(lmdbPath);
    fs::remove(lmdbPath + "-lock");
#else
    std::printf("LMDB not found at build time: no comparison\n");
#endif
    fs::remove(storePath);
  }
  return 0;
}
