#include "tool/tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "common/version.hpp"
#include "places/kept_record.hpp"
#include "registry/registry.hpp"
#include "store/lock.hpp"
#include "store/store.hpp"
#include "tool/check.hpp"

namespace qs::tool {

namespace {

constexpr std::string_view kBucket = "queues";
// The server's own wait for the lock: a file that a server holds is refused after it.
constexpr std::chrono::milliseconds kLockWait{2000};

constexpr std::string_view kUsage =
    "usage: queue-store check FILE       every page, the free list and every record; each fault "
    "with its page\n"
    "       queue-store stat FILE        page size, pages in use and free, depth, records\n"
    "       queue-store list [--json] FILE   one line per queue\n"
    "       queue-store compact [--drop-bad] SRC DST\n"
    "                                    a fresh file with the same records; --drop-bad leaves "
    "out\n"
    "                                    records that do not decode instead of refusing\n"
    "       queue-store --version\n"
    "exit status: 0 good, 1 damaged or failed, 2 usage, 3 cannot read (missing, locked, "
    "permission)\n";

constexpr int kDamaged = 1;
constexpr int kUsageError = 2;
constexpr int kUnreadable = 3;

std::string errnoText() {
  return std::strerror(errno);
}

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
  // Copies path under its lock into a new temporary file; 0, or the exit status with the
  // reason on err.
  int take(const std::string& path, std::ostream& err);
  const std::string& path() const { return path_; }

 private:
  Result<void> copyUnderLock(const std::string& path);
  std::string path_;
};

Result<void> Copy::copyUnderLock(const std::string& path) {
  Fd src;
  src.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src.fd < 0) return fail(path + ": " + errnoText());
  struct stat st {};
  if (::fstat(src.fd, &st) != 0) return fail(path + ": " + errnoText());
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  // The server would turn an empty file into a new store; the tool says what it is instead.
  if (st.st_size == 0) return fail(path + ": empty file, not a store");
  if (auto r = store::lockFile(src.fd, kLockWait); !r) {
    if (r.message() == "timeout") {
      return fail(lockedText(path) + "; take a copy with GET /backup on its metrics listener");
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

int Copy::take(const std::string& path, std::ostream& err) {
  auto r = copyUnderLock(path);
  if (!r) {
    err << r.message() << '\n';
    return r.message().find("empty file") != std::string::npos ? kDamaged : kUnreadable;
  }
  return 0;
}

// Takes a copy of path into copy and opens it as a store (its own lock is uncontended, so no
// wait is needed). On failure says why on err, in the words the server uses, and sets status.
std::unique_ptr<store::Store> openCopyOf(const std::string& path, Copy& copy, std::ostream& err,
                                         int& status) {
  if (int st = copy.take(path, err); st != 0) {
    status = st;
    return nullptr;
  }
  store::Options o;
  o.lockWait = std::chrono::milliseconds(100);
  auto db = store::open(copy.path(), o);
  if (!db) {
    err << openFailure(path, db.message(), copy.path()) << '\n';
    status = kDamaged;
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
  if (int st = copy.take(path, err); st != 0) return st;
  auto checked = checkFile(copy.path());
  if (!checked) {
    err << path << ": " << checked.message() << '\n';
    return kUnreadable;
  }
  CheckResult& r = *checked;
  // The walk knows every fault that opening looks for; should the store refuse a file the walk
  // passed, that is said too.
  if (std::none_of(r.findings.begin(), r.findings.end(),
                   [](const Finding& f) { return f.refused; })) {
    store::Options o;
    o.lockWait = std::chrono::milliseconds(100);
    if (auto db = store::open(copy.path(), o); !db) {
      r.findings.push_back({false, true, "the store does not open it: " + db.message()});
    }
  }
  for (const Finding& f : r.findings)
    out << path << ": " << (f.warning ? "warning: " : "") << f.text << '\n';
  if (r.heldBack != 0) out << path << ": and " << r.heldBack << " more finding(s)\n";
  if (r.findings.empty()) {
    out << path << ": ok, " << r.records << " record(s)\n";
    return 0;
  }
  out << path << ": " << r.problems() << " problem(s), " << r.warnings() << " warning(s), "
      << r.records << " record(s)\n";
  if (r.problems() != 0) out << damageText(path, r) << '\n';
  return kDamaged;
}

int stat(const std::string& path, std::ostream& out, std::ostream& err) {
  Copy copy;
  int status = 0;
  auto db = openCopyOf(path, copy, err, status);
  if (!db) return status;
  store::Stats s = db->stats();
  std::size_t records = 0;
  auto counted =
      forEachRecord(*db, [&](std::string_view, std::optional<std::string_view>) -> Result<void> {
        ++records;
        return {};
      });
  struct ::stat st {};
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
  int status = 0;
  auto db = openCopyOf(path, copy, err, status);
  if (!db) return status;
  if (!json) {
    out << std::left << std::setw(10) << "ID" << std::setw(22) << "CREATED" << std::setw(22)
        << "LAST ACTIVE"
        << "NAME\n";
  }
  auto walked = forEachRecord(
      *db, [&](std::string_view key, std::optional<std::string_view> value) -> Result<void> {
        auto m = value ? registry::decodeMeta(*value)
                       : Result<registry::QueueMeta>(fail("a nested bucket"));
        if (!m) {
          err << path << ": record " << qs::quote(key) << " does not decode: " << m.message()
              << '\n';
          status = kDamaged;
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

int compact(const std::string& src, const std::string& dst, bool dropBad, std::ostream& out,
            std::ostream& err) {
  Copy copy;
  int status = 0;
  auto from = openCopyOf(src, copy, err, status);
  if (!from) return status;
  std::vector<std::pair<std::string, std::string>> records;
  std::size_t bad = 0;
  auto read = forEachRecord(
      *from, [&](std::string_view key, std::optional<std::string_view> value) -> Result<void> {
        auto m = value ? registry::decodeMeta(*value)
                       : Result<registry::QueueMeta>(fail("a nested bucket, not a record"));
        if (!m) {
          // A record the server would skip at every start; copied, it would stay that way.
          ++bad;
          err << src << ": record " << qs::quote(key) << " does not decode: " << m.message()
              << (dropBad ? "; left out\n" : "\n");
          return {};
        }
        records.emplace_back(key, *value);
        return {};
      });
  if (!read) {
    err << src << ": " << read.message() << '\n';
    return kDamaged;
  }
  if (bad != 0 && !dropBad) {
    err << src << ": " << bad
        << " record(s) do not decode; nothing written (--drop-bad leaves them out)\n";
    return kDamaged;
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
      << s.freePages.size() + s.heldPages.size() << " free";
  if (bad != 0) out << "; " << bad << " record(s) left out";
  out << '\n';
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return kUsageError;
  }
  const std::string& cmd = args[0];
  if (args.size() == 1 && (cmd == "help" || cmd == "--help" || cmd == "-h")) {
    out << kUsage;
    return 0;
  }
  if (args.size() == 1 && cmd == "--version") {
    out << versionLine("queue-store") << '\n';
    return 0;
  }
  if ((cmd == "check" || cmd == "stat") && args.size() == 2) {
    return cmd == "check" ? check(args[1], out, err) : stat(args[1], out, err);
  }
  if (cmd == "list" && args.size() == 2) return list(args[1], false, out, err);
  if (cmd == "list" && args.size() == 3 && args[1] == "--json")
    return list(args[2], true, out, err);
  if (cmd == "compact" && args.size() == 3) return compact(args[1], args[2], false, out, err);
  if (cmd == "compact" && args.size() == 4 && args[1] == "--drop-bad")
    return compact(args[2], args[3], true, out, err);
  err << kUsage;
  return kUsageError;
}

}  // namespace qs::tool
