// What more than one benchmark measures against: the disk's own commit limit, the same queue
// records written into the store and into LMDB, and the open + scan + JSON decode of them on
// the LMDB side. Kept here once so that every figure compares with the same peer.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "store/store.hpp"

#ifdef QS_BENCH_LMDB
#include <lmdb.h>
#endif

namespace qs::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

inline double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The disk's own limit as the commit targets are set: one data page write + fdatasync + one
// meta page write + fdatasync, the data page cycling over four pages of a written file.
class DiskLoop {
 public:
  explicit DiskLoop(const std::string& path) : path_(path), page_(4096, 'p') {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd_ < 0) die(path.c_str());
    for (off_t at = 0; at < 8 * 4096; at += 4096)
      if (::pwrite(fd_, page_.data(), page_.size(), at) < 0) die("write");
    if (::fsync(fd_) != 0) die("fsync");
  }
  ~DiskLoop() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  DiskLoop(const DiskLoop&) = delete;
  DiskLoop& operator=(const DiskLoop&) = delete;

  void run(long times) {
    for (long i = 0; i < times; ++i, ++n_) {
      if (::pwrite(fd_, page_.data(), page_.size(), 8192 + 4096 * (n_ % 4)) < 0 ||
          ::fdatasync(fd_) != 0 || ::pwrite(fd_, page_.data(), page_.size(), 4096 * (n_ % 2)) < 0 ||
          ::fdatasync(fd_) != 0)
        die("write");
    }
  }

 private:
  std::string path_;
  std::string page_;
  int fd_ = -1;
  long n_ = 0;
};

// What a scan has decoded; the sum lets the two sides check that they read the same records.
struct Decoded {
  long records = 0;
  int64_t sum = 0;
};

// The work done per record on both sides of a scan: parse the JSON and touch every field.
inline void decode(std::string_view value, Decoded& d) {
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

// Writes records 0..records-1 into the "queues" bucket of a new store at path, 10,000 to a
// commit. record(i, key) returns the value and sets the key.
template <typename MakeRecord>
void fillStore(const std::string& path, uint32_t records, MakeRecord record) {
  auto s = qs::store::open(path);
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.message().c_str());
    std::exit(1);
  }
  // An empty store still gets its bucket, as the service would have made it.
  for (uint32_t base = 0; base < std::max<uint32_t>(records, 1); base += 10000) {
    auto r = (*s)->update([&](qs::store::Tx& tx) -> qs::Result<void> {
      auto b = tx.createBucketIfNotExists("queues");
      if (!b) return b.error();
      for (uint32_t i = base; i < std::min(records, base + 10000); ++i) {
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

#ifdef QS_BENCH_LMDB
inline void lmdbCheck(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
    std::exit(1);
  }
}

inline MDB_env* lmdbOpen(const std::string& path) {
  MDB_env* env;
  lmdbCheck(mdb_env_create(&env), "env");
  lmdbCheck(mdb_env_set_maxdbs(env, 4), "maxdbs");
  lmdbCheck(mdb_env_set_mapsize(env, size_t{1} << 30), "mapsize");
  lmdbCheck(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), "open");
  return env;
}

// The same records as fillStore, into a "queues" database, in one commit.
template <typename MakeRecord>
void fillLmdb(const std::string& path, uint32_t records, MakeRecord record) {
  MDB_env* env = lmdbOpen(path);
  MDB_txn* txn;
  MDB_dbi dbi;
  lmdbCheck(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
  lmdbCheck(mdb_dbi_open(txn, "queues", MDB_CREATE, &dbi), "dbi");
  for (uint32_t i = 0; i < records; ++i) {
    std::string key, value = record(i, key);
    MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
    lmdbCheck(mdb_put(txn, dbi, &k, &v, 0), "put");
  }
  lmdbCheck(mdb_txn_commit(txn), "commit");
  mdb_env_close(env);
}

// A full scan of an open environment, decoding every record.
inline void scanLmdbRecords(MDB_env* env, Decoded& d) {
  MDB_txn* txn;
  MDB_dbi dbi;
  MDB_cursor* cur;
  lmdbCheck(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin");
  lmdbCheck(mdb_dbi_open(txn, "queues", 0, &dbi), "dbi");
  lmdbCheck(mdb_cursor_open(txn, dbi, &cur), "cursor");
  MDB_val k, v;
  for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
    decode(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size), d);
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
}

// Open + full scan + decode of every record; the seconds it took.
inline double scanLmdb(const std::string& path, Decoded& d) {
  auto start = Clock::now();
  MDB_env* env = lmdbOpen(path);
  scanLmdbRecords(env, d);
  mdb_env_close(env);
  return seconds(start, Clock::now());
}
#endif

}  // namespace qs::bench
