#include "tool/tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <ostream>
#include <string_view>

#include "common/log.hpp"
#include "common/result.hpp"
#include "places/kept_record.hpp"
#include "registry/registry.hpp"
#include "store/lock.hpp"
#include "store/store.hpp"

namespace qs::tool {

namespace {

constexpr std::string_view kBucket = "queues";
// The server's own wait for the lock: a file that a server holds is refused after it.
constexpr std::chrono::milliseconds kLockWait{2000};

constexpr std::string_view kUsage =
    "usage: queue-store check FILE       structural check and a decode of every record\n"
    "       queue-store stat FILE        page size, pages in use and free, depth, records\n"
    "       queue-store list [--json] FILE   one line per queue\n"
    "       queue-store compact SRC DST  a fresh file with the same records\n";

std::string errnoText() { return std::strerror(errno); }

// A file descriptor closed with its owner.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A private copy of a store file, removed with its owner.
class Copy {
 public:
  ~Copy() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Copies path under its lock into a new temporary file.
  Result<void> take(const std::string& path);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Result<void> Copy::take(const std::string& path) {
  Fd src;
  src.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src.fd < 0) return fail(path + ": " + errnoText());
  struct stat st{};
  if (::fstat(src.fd, &st) != 0) return fail(path + ": " + errnoText());
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  // The server would turn an empty file into a new store; the tool says what it is instead.
  if (st.st_size == 0) return fail(path + ": empty file, not a store");
  if (auto r = store::lockFile(src.fd, kLockWait); !r) {
    if (r.message() == "timeout") {
      return fail(path + ": locked by another process (a running server?); "
                         "take a copy with GET /backup on its metrics listener");
    }
    return fail(path + ": lock: " + r.message());
  }

  std::string tmpl = (std::filesystem::temp_directory_path() / "queue-store.XXXXXX").string();
  Fd dst;
  dst.fd = ::mkstemp(tmpl.data());
  if (dst.fd < 0) return fail("temporary copy: " + errnoText());
  path_ = tmpl;
  std::vector<char> buf(1 << 20);
  for (off_t off = 0;;) {
    ssize_t n = ::pread(src.fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(path + ": " + errnoText());
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(dst.fd, buf.data() + done, std::size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("temporary copy: " + errnoText());
      done += w;
    }
    off += n;
  }
  store::unlockFile(src.fd);
  return {};
}

// Takes a copy of path into copy and opens it as a store (its own lock is uncontended, so no
// wait is needed). On failure says why and returns null: a copy that cannot be taken on err, a
// copy that does not open on notOpen, since check reports that as a finding about the file.
std::unique_ptr<store::Store> openCopyOf(const std::string& path, Copy& copy, std::ostream& err,
                                         std::ostream& notOpen) {
  if (auto r = copy.take(path); !r) {
    err << r.message() << '\n';
    return nullptr;
  }
  store::Options o;
  o.lockWait = std::chrono::milliseconds(100);
  auto db = store::open(copy.path(), o);
  if (!db) {
    notOpen << path << ": does not open: " << db.message() << '\n';
    return nullptr;
  }
  return std::move(db).value();
}

// Walks every entry of the bucket "queues" of db in one read transaction.
Result<void> forEachRecord(store::Store& db, const store::Bucket::EachFn& fn) {
  return db.view([&](store::Tx& tx) -> Result<void> {
    auto b = tx.bucket(kBucket);
    if (!b) return fail("no bucket \"queues\"");
    return b->forEach(fn);
  });
}

std::string timeText(int64_t ms) {
  std::time_t s = std::time_t(ms / 1000);
  std::tm tm{};
  if (ms < 0 || ::gmtime_r(&s, &tm) == nullptr) return std::to_string(ms);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf) + "Z";
}

// ---- A few reads of the file format, for the tree depth that the store does not report ----

uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

struct PageReader {
  int fd;
  uint32_t pageSize;
  // The first page of the run at id (the element array and the header live there).
  Result<std::vector<uint8_t>> page(uint64_t id) {
    std::vector<uint8_t> p(pageSize);
    ssize_t n = ::pread(fd, p.data(), p.size(), off_t(id * pageSize));
    if (n != ssize_t(p.size())) return fail("page " + std::to_string(id) + " unreadable");
    return p;
  }
};

// Levels of the tree rooted at id, following the first child (every leaf lies equally deep).
Result<int> depthFrom(PageReader& r, uint64_t id) {
  for (int depth = 1; depth < 64; ++depth) {
    auto p = r.page(id);
    if (!p) return p.error();
    uint16_t flags = uint16_t(le(p->data() + 8, 2));
    if (flags != 0x01) return depth;
    if (le(p->data() + 10, 2) == 0) return fail("empty branch page");
    id = le(p->data() + 16 + 8, 8);
  }
  return fail("tree too deep");
}

// Depth of the bucket "queues": 0 when it is inline in its parent's leaf. The top-level tree of
// this system's files is one leaf (a single bucket), which is where it is looked for.
Result<int> queuesDepth(const std::string& path, uint32_t pageSize, uint64_t root) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(errnoText());
  PageReader r{f.fd, pageSize};
  auto p = r.page(root);
  if (!p) return p.error();
  while (le(p->data() + 8, 2) == 0x01) {  // a branch: the bucket lies under the first child
    p = r.page(le(p->data() + 16 + 8, 8));
    if (!p) return p.error();
  }
  const uint64_t count = le(p->data() + 10, 2);
  for (uint64_t i = 0; i < count && 16 + 16 * (i + 1) <= pageSize; ++i) {
    const uint8_t* e = p->data() + 16 + 16 * i;
    uint64_t pos = 16 + 16 * i + le(e + 4, 4), ksize = le(e + 8, 4);
    if (pos + ksize + 16 > pageSize) break;
    std::string_view key(reinterpret_cast<const char*>(p->data() + pos), ksize);
    if (key != kBucket || le(e, 4) != 0x01) continue;
    uint64_t bucketRoot = le(p->data() + pos + ksize, 8);
    if (bucketRoot == 0) return 0;
    return depthFrom(r, bucketRoot);
  }
  return fail("bucket \"queues\" not found");
}

// ---- Commands ----

int check(const std::string& path, std::ostream& out, std::ostream& err) {
  Copy copy;
  auto db = openCopyOf(path, copy, err, out);
  if (!db) return 1;
  std::vector<std::string> problems, warnings;
  std::size_t records = 0;
  auto walked = db->view([&](store::Tx& tx) -> Result<void> {
    auto b = tx.bucket(kBucket);
    if (!b) {
      problems.push_back("no bucket \"queues\"");
      return {};
    }
    return b->forEach([&](std::string_view key, std::optional<std::string_view> value) -> Result<void> {
      ++records;
      const std::string k = qs::quote(key);
      if (!value) {
        problems.push_back("record " + k + ": a nested bucket, not a record");
        return {};
      }
      auto m = registry::decodeMeta(*value);
      if (!m) {
        problems.push_back("record " + k + ": " + m.message());
      } else if (m->ID != key) {
        // The server loads it under its "id"; this server never writes such a record.
        warnings.push_back("record " + k + ": its id is " + qs::quote(m->ID));
      }
      return {};
    });
  });
  if (!walked) problems.push_back("reading the records: " + walked.message());
  // The places kept across a restart, when the server keeps them: every record must read back.
  auto kept = db->view([&](store::Tx& tx) -> Result<void> {
    auto b = tx.bucket(places::kBucket);
    if (!b) return {};
    return b->forEach([&](std::string_view key, std::optional<std::string_view> value) -> Result<void> {
      const std::string k = qs::quote(key);
      if (!value) {
        problems.push_back("kept record " + k + ": a nested bucket, not a record");
      } else if (key == places::kHeaderKey) {
        if (auto h = places::decodeHeader(*value); !h) problems.push_back("kept places' header: " + h.message());
      } else if (auto r = places::decodeKept(*value); !r) {
        problems.push_back("kept record " + k + ": " + r.message());
      }
      return {};
    });
  });
  if (!kept) problems.push_back("reading the kept places: " + kept.message());
  for (const auto& w : warnings) out << path << ": warning: " << w << '\n';
  for (const auto& p : problems) out << path << ": " << p << '\n';
  if (!problems.empty()) {
    out << path << ": " << problems.size() << " problem(s)\n";
    return 1;
  }
  out << path << ": ok, " << records << " record(s)\n";
  return 0;
}

int stat(const std::string& path, std::ostream& out, std::ostream& err) {
  Copy copy;
  auto db = openCopyOf(path, copy, err, err);
  if (!db) return 1;
  store::Stats s = db->stats();
  std::size_t records = 0;
  auto counted =
      forEachRecord(*db, [&](std::string_view, std::optional<std::string_view>) -> Result<void> {
        ++records;
        return {};
      });
  struct ::stat st{};
  ::stat(path.c_str(), &st);
  const uint64_t free = s.freePages.size() + s.heldPages.size();
  out << "page size      " << db->pageSize() << '\n'
      << "file size      " << st.st_size << '\n'
      << "pages          " << s.highWater << " (high-water mark)\n"
      << "pages in use   " << s.highWater - free << '\n'
      << "pages free     " << free << '\n'
      << "transaction    " << s.txId << '\n';
  auto depth = queuesDepth(copy.path(), db->pageSize(), s.root);
  if (depth) {
    out << "tree depth     " << *depth << (*depth == 0 ? " (inline bucket)" : "") << '\n';
  } else {
    out << "tree depth     unknown: " << depth.message() << '\n';
  }
  if (!counted) {
    out << "records        unknown: " << counted.message() << '\n';
    return 1;
  }
  out << "records        " << records << '\n';
  return 0;
}

int list(const std::string& path, bool json, std::ostream& out, std::ostream& err) {
  Copy copy;
  auto db = openCopyOf(path, copy, err, err);
  if (!db) return 1;
  if (!json) {
    out << std::left << std::setw(10) << "ID" << std::setw(22) << "CREATED" << std::setw(22)
        << "LAST ACTIVE" << "NAME\n";
  }
  int status = 0;
  auto walked = forEachRecord(
      *db, [&](std::string_view key, std::optional<std::string_view> value) -> Result<void> {
        auto m = value ? registry::decodeMeta(*value)
                       : Result<registry::QueueMeta>(fail("a nested bucket"));
        if (!m) {
          err << path << ": record " << qs::quote(key) << ": " << m.message() << '\n';
          status = 1;
          return {};
        }
        if (json) {
          out << registry::encodeMeta(*m) << '\n';
        } else {
          out << std::left << std::setw(10) << m->ID << std::setw(22) << timeText(m->CreatedAt)
              << std::setw(22) << timeText(m->LastActiveAt) << m->Name << '\n';
        }
        return {};
      });
  if (!walked) {
    err << path << ": " << walked.message() << '\n';
    return 1;
  }
  return status;
}

int compact(const std::string& src, const std::string& dst, std::ostream& out, std::ostream& err) {
  Copy copy;
  auto from = openCopyOf(src, copy, err, err);
  if (!from) return 1;
  std::vector<std::pair<std::string, std::string>> records;
  auto read = forEachRecord(
      *from, [&](std::string_view key, std::optional<std::string_view> value) -> Result<void> {
        if (!value) return fail("record " + qs::quote(key) + " is a nested bucket");
        records.emplace_back(key, *value);
        return {};
      });
  if (!read) {
    err << src << ": " << read.message() << '\n';
    return 1;
  }

  // Never over an existing file: that could be the live store of a server.
  Fd created;
  created.fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (created.fd < 0) {
    err << dst << ": " << errnoText() << '\n';
    return 1;
  }
  store::Options o;
  o.pageSize = from->pageSize();
  // Full pages: nothing will be inserted between these keys that a half-full page would spare.
  o.fillPercent = 1.0;
  auto to = store::open(dst, o);
  if (!to) {
    err << dst << ": " << to.message() << '\n';
    ::unlink(dst.c_str());
    return 1;
  }
  auto written = (*to)->update([&](store::Tx& tx) -> Result<void> {
    auto b = tx.createBucketIfNotExists(kBucket);
    if (!b) return b.error();
    for (const auto& [k, v] : records) {
      if (auto r = b->put(k, v); !r) return r;
    }
    return {};
  });
  if (!written) {
    err << dst << ": " << written.message() << '\n';
    (void)(*to)->close();
    ::unlink(dst.c_str());
    return 1;
  }
  store::Stats s = (*to)->stats();
  out << dst << ": " << records.size() << " record(s) in " << s.highWater << " pages, "
      << s.freePages.size() + s.heldPages.size() << " free\n";
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string& cmd = args[0];
  if ((cmd == "check" || cmd == "stat") && args.size() == 2) {
    return cmd == "check" ? check(args[1], out, err) : stat(args[1], out, err);
  }
  if (cmd == "list" && args.size() == 2) return list(args[1], false, out, err);
  if (cmd == "list" && args.size() == 3 && args[1] == "--json") return list(args[2], true, out, err);
  if (cmd == "compact" && args.size() == 3) return compact(args[1], args[2], out, err);
  err << kUsage;
  return 2;
}

}  // namespace qs::tool
