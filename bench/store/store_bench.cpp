// Store figures, run by hand: store_bench [dir]   (dir: where the files go, default ".")
//
// 1. Commits per second, one small put per update, against the disk's own limit measured in
//    the same run: a loop of one page write + fdatasync + one page write + fdatasync, which is
//    the least a durable two-phase commit can do. Target: at least 0.9 of that limit.
// 2. Open + full scan + JSON decode of 100,000 queue records, beside LMDB doing the same.
//    Target: at most twice LMDB's time.
// Each figure is the median of several rounds, the two sides interleaved so that noise from
// other work on the machine falls on both.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "store/store.hpp"

#ifdef QS_BENCH_LMDB
#include <lmdb.h>
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qs::Result;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string record(uint32_t i, std::string& key) {
  char id[9];
  std::snprintf(id, sizeof id, "%08x", i * 2654435761u);
  key = id;
  return std::string("{\"id\":\"") + id +
         "\",\"name\":\"Очередь\",\"createdAt\":1766000000000,\"lastActiveAt\":" +
         std::to_string(1766000000000 + i) + "}";
}

// ---- 1. commit rate ----

// The disk's own limit: a loop of data page writes + fdatasync + one meta page write +
// fdatasync, in one of three patterns:
//   kOnePage   one data page cycling over four pages (the figure the target is set against);
//   kHole      one data page, each time into a hole of the sparse file, as a store's pages are
//              after the file was enlarged with ftruncate;
//   kScattered four data pages at random among 256 written pages, as a commit of one put into
//              a two-level bucket writes (its leaf and branch, the top-level leaf, the free list).
enum class Pattern { kOnePage, kHole, kScattered };

double diskLimit(const std::string& path, double forSeconds, Pattern pattern) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, off_t{1} << 30) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::string page(4096, 'p');
  for (off_t at = 0; pattern != Pattern::kHole && at < 260 * 4096; at += 4096)
    if (::pwrite(fd, page.data(), page.size(), at) < 0) std::exit(1);
  if (::fsync(fd) != 0) std::exit(1);
  std::mt19937 rng(7);
  long n = 0;
  auto start = Clock::now();
  while (seconds(start, Clock::now()) < forSeconds) {
    int pages = pattern == Pattern::kScattered ? 4 : 1;
    for (int i = 0; i < pages; ++i) {
      off_t slot = pattern == Pattern::kOnePage ? n % 4
                   : pattern == Pattern::kHole  ? n
                                                : rng() % 256;
      if (::pwrite(fd, page.data(), page.size(), 8192 + 4096 * slot) < 0) std::exit(1);
    }
    if (::fdatasync(fd) != 0 || ::pwrite(fd, page.data(), page.size(), 4096 * (n % 2)) < 0 ||
        ::fdatasync(fd) != 0) {
      std::perror("write");
      std::exit(1);
    }
    ++n;
  }
  double rate = n / seconds(start, Clock::now());
  ::close(fd);
  ::unlink(path.c_str());
  return rate;
}

double commitRate(qs::store::Store& s, uint32_t& next, double forSeconds) {
  long n = 0;
  auto start = Clock::now();
  while (seconds(start, Clock::now()) < forSeconds) {
    std::string key;
    std::string value = record(next++, key);
    auto r = s.update([&](qs::store::Tx& tx) -> Result<void> {
      auto b = tx.bucket("queues");
      if (!b) return qs::fail("no bucket");
      return b->put(key, value);
    });
    if (!r) {
      std::fprintf(stderr, "commit: %s\n", r.message().c_str());
      std::exit(1);
    }
    ++n;
  }
  return n / seconds(start, Clock::now());
}

// The service's own commit: a join rewrites one record's activity time in "queues", which
// holds one record per live queue (a handful keeps the bucket inline in its parent's page).
double touchRate(const std::string& path, int queues, double forSeconds) {
  fs::remove(path);
  auto s = qs::store::open(path);
  if (!s) std::exit(1);
  (void)(*s)->update([&](qs::store::Tx& tx) -> Result<void> {
    auto b = tx.createBucketIfNotExists("queues");
    if (!b) return b.error();
    for (int i = 0; i < queues; ++i) {
      std::string key;
      std::string value = record(static_cast<uint32_t>(i), key);
      if (auto r = b->put(key, value); !r) return r;
    }
    return {};
  });
  long n = 0;
  auto start = Clock::now();
  while (seconds(start, Clock::now()) < forSeconds) {
    std::string key;
    std::string value = record(static_cast<uint32_t>(n % queues), key);
    value.replace(value.size() - 5, 4, std::to_string(1000 + n % 9000));
    auto r = (*s)->update([&](qs::store::Tx& tx) -> Result<void> {
      return tx.bucket("queues")->put(key, value);
    });
    if (!r) std::exit(1);
    ++n;
  }
  double rate = n / seconds(start, Clock::now());
  (void)(*s)->close();
  fs::remove(path);
  return rate;
}

// ---- 2. open + scan + decode ----

struct Decoded {
  long records = 0;
  int64_t sum = 0;
};

void decode(std::string_view value, Decoded& d) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(value, ec);
  if (ec || !v.is_object()) {
    std::fprintf(stderr, "bad record\n");
    std::exit(1);
  }
  const auto& o = v.get_object();
  d.sum += o.at("createdAt").as_int64() + o.at("lastActiveAt").as_int64();
  d.sum += static_cast<int64_t>(o.at("id").as_string().size() + o.at("name").as_string().size());
  ++d.records;
}

constexpr uint32_t kRecords = 100000;

void fillStore(const std::string& path) {
  auto s = qs::store::open(path);
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.message().c_str());
    std::exit(1);
  }
  for (uint32_t base = 0; base < kRecords; base += 10000) {
    auto r = (*s)->update([&](qs::store::Tx& tx) -> Result<void> {
      auto b = tx.createBucketIfNotExists("queues");
      if (!b) return b.error();
      for (uint32_t i = base; i < base + 10000; ++i) {
        std::string key, value = record(i, key);
        if (auto rr = b->put(key, value); !rr) return rr;
      }
      return {};
    });
    if (!r) {
      std::fprintf(stderr, "fill: %s\n", r.message().c_str());
      std::exit(1);
    }
  }
  (void)(*s)->close();
}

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

#ifdef QS_BENCH_LMDB
void check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
    std::exit(1);
  }
}

MDB_env* lmdbOpen(const std::string& path) {
  MDB_env* env;
  check(mdb_env_create(&env), "env");
  check(mdb_env_set_maxdbs(env, 4), "maxdbs");
  check(mdb_env_set_mapsize(env, size_t{1} << 30), "mapsize");
  check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), "open");
  return env;
}

void fillLmdb(const std::string& path) {
  MDB_env* env = lmdbOpen(path);
  MDB_txn* txn;
  MDB_dbi dbi;
  check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
  check(mdb_dbi_open(txn, "queues", MDB_CREATE, &dbi), "dbi");
  for (uint32_t i = 0; i < kRecords; ++i) {
    std::string key, value = record(i, key);
    MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
    check(mdb_put(txn, dbi, &k, &v, 0), "put");
  }
  check(mdb_txn_commit(txn), "commit");
  mdb_env_close(env);
}

double scanLmdb(const std::string& path, Decoded& d) {
  auto start = Clock::now();
  MDB_env* env = lmdbOpen(path);
  MDB_txn* txn;
  MDB_dbi dbi;
  MDB_cursor* cur;
  check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin");
  check(mdb_dbi_open(txn, "queues", 0, &dbi), "dbi");
  check(mdb_cursor_open(txn, dbi, &cur), "cursor");
  MDB_val k, v;
  for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
    decode(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size), d);
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return seconds(start, Clock::now());
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::absolute(argc > 1 ? argv[1] : ".");
  std::printf("nproc: %u\ndirectory: %s\n", std::thread::hardware_concurrency(), dir.c_str());

  // 1. Commit rate against the disk's limit, five interleaved rounds of two seconds each.
  {
    const std::string storePath = (dir / "bench_commits.db").string();
    fs::remove(storePath);
    auto s = qs::store::open(storePath);
    if (!s) {
      std::fprintf(stderr, "open: %s\n", s.message().c_str());
      return 1;
    }
    (void)(*s)->update([](qs::store::Tx& tx) -> Result<void> {
      auto b = tx.createBucketIfNotExists("queues");
      if (!b) return b.error();
      return {};
    });
    uint32_t next = 0;
    std::vector<double> limits, holes, scattered, commits;
    const std::string tmp = (dir / "bench_disk.tmp").string();
    for (int round = 0; round < 5; ++round) {
      limits.push_back(diskLimit(tmp, 2.0, Pattern::kOnePage));
      commits.push_back(commitRate(**s, next, 2.0));
      holes.push_back(diskLimit(tmp, 2.0, Pattern::kHole));
      scattered.push_back(diskLimit(tmp, 2.0, Pattern::kScattered));
    }
    (void)(*s)->close();
    fs::remove(storePath);
    double lim = median(limits), com = median(commits);
    std::printf("disk limit (write+fdatasync, twice): %.0f per second\n", lim);
    std::printf("store commits (one put each):        %.0f per second\n", com);
    std::printf("ratio: %.3f (target >= 0.9)\n", com / lim);
    std::printf(
        "for comparison, the same disk loop with its data page in a hole: %.0f per second\n",
        median(holes));
    std::printf("  and with four scattered data pages: %.0f per second (store at %.3f of it)\n",
                median(scattered), com / median(scattered));

    // The commit the service makes on every join, beside the same disk limit.
    std::vector<double> lim2, few, many;
    const std::string touchPath = (dir / "bench_touch.db").string();
    for (int round = 0; round < 5; ++round) {
      lim2.push_back(diskLimit(tmp, 2.0, Pattern::kOnePage));
      few.push_back(touchRate(touchPath, 8, 2.0));
      many.push_back(touchRate(touchPath, 100, 2.0));
    }
    std::printf("join records (8 queues, bucket inline):   %.0f per second, ratio %.3f\n",
                median(few), median(few) / median(lim2));
    std::printf("join records (100 queues, bucket paged):  %.0f per second, ratio %.3f\n",
                median(many), median(many) / median(lim2));
  }

  // 2. Open + full scan + JSON decode of 100,000 records.
  {
    const std::string storePath = (dir / "bench_scan.db").string();
    fs::remove(storePath);
    fillStore(storePath);
#ifdef QS_BENCH_LMDB
    const std::string lmdbPath = (dir / "bench_scan.mdb").string();
    fs::remove(lmdbPath);
    fs::remove(lmdbPath + "-lock");
    fillLmdb(lmdbPath);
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
