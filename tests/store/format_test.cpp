// Byte-level checks of the store against files built and read by an independent codec
// (fixture_writer), and against hand-damaged files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/fixture_writer.hpp"
#include "store/invariants.hpp"
#include "store/read_back.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using fixture::Bucket;
using fixture::BuildOptions;
using fixture::FileImage;
using fixture::Meta;

// Each test's files live in a folder of their own.
class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("storefmt") {}
};

store::Options quickLock() {
  store::Options o;
  o.lockWait = std::chrono::milliseconds(200);
  return o;
}

using testutil::readBucket;

using testutil::readStore;

std::vector<std::string> topNames(const Bucket& b) {
  std::vector<std::string> names;
  for (const auto& [k, it] : b.items) names.push_back(k);
  return names;
}

// Decodes a file on disk with the independent reader and checks that every page below the
// high-water mark is either in use or listed free, which holds after every clean commit.
Result<fixture::Decoded> decodeComplete(const std::string& path) {
  auto bytes = fixture::readWholeFile(path);
  if (!bytes) return bytes.error();
  auto d = fixture::decodeFile(*bytes);
  if (!d) return d.error();
  for (uint64_t id = 2; id < d->meta.mt_highWater; ++id) {
    if (!d->usedPages.count(id) &&
        !std::binary_search(d->freePages.begin(), d->freePages.end(), id))
      return fail("page " + std::to_string(id) + " neither used nor free");
  }
  // The run is sized for the list as it stands before the run's own pages leave it, so it may
  // be larger than the ids finally written need, but never by more than those pages.
  const uint64_t n = d->freePages.size(), run = d->freelistRunPages;
  auto pagesFor = [&](uint64_t ids) {
    return (16 + 8 * (ids + (ids >= 0xFFFF))) / d->pageSize + 1;
  };
  if (d->meta.mt_freelist != fixture::kNoFreelist && (run < pagesFor(n) || run > pagesFor(n + run)))
    return fail("free-list run of " + std::to_string(run) + " pages for " + std::to_string(n) +
                " ids");
  if (d->freelistLongForm != (n >= 0xFFFF)) return fail("wrong free-list count form");
  return d;
}

std::string pageOf(const std::string& bytes, uint32_t p, uint64_t id) {
  return bytes.substr(id * p, p);
}

// ---- the first start ----

TEST(FirstStart, InitialFileAndFirstBucketByteForByte) {
  TempDir dir;
  const std::string path = dir.path("new.db");
  store::Options opt = quickLock();
  opt.pageSize = 4096;
  auto s = store::open(path, opt);
  ASSERT_TRUE(s.ok()) << s.message();

  // A new file: both meta records name the empty leaf on page 3 and the empty free list on
  // page 2; meta page 1, with transaction id 1, is current.
  FileImage want(4096);
  ASSERT_EQ(want.addFreelist({}), 2u);
  ASSERT_EQ(want.addLeaf({}), 3u);
  for (uint64_t tx : {0, 1}) {
    Meta m;
    m.mt_txid = tx;
    want.setMeta(static_cast<int>(tx), m);
  }
  auto initial = fixture::readWholeFile(path);
  ASSERT_TRUE(initial.ok());
  ASSERT_EQ(initial->size(), 16384u);
  for (uint64_t id = 0; id < 4; ++id)
    EXPECT_EQ(pageOf(*initial, 4096, id), pageOf(want.bytes(), 4096, id)) << "initial page " << id;
  auto initialReport = store::testing::checkFile(path);
  ASSERT_TRUE(initialReport.ok()) << initialReport.message();
  EXPECT_EQ(initialReport->txId, 1u);
  EXPECT_EQ(initialReport->currentMeta, 1);

  auto r = (*s)->update([](store::Tx& tx) -> Result<void> {
    auto b = tx.createBucket("queues");
    if (!b) return b.error();
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.message();

  // Transaction 2: top-level leaf on page 4, free list of pages 2 and 3 on page 5, meta page 0.
  FileImage after(4096);
  ASSERT_EQ(after.addFreelist({}), 2u);
  ASSERT_EQ(after.addLeaf({}), 3u);
  std::string emptyInline(32, '\0');
  fixture::putU16(emptyInline, 16 + 8, fixture::kLeaf);
  ASSERT_EQ(after.addLeaf({{"queues", emptyInline, 1}}), 4u);
  ASSERT_EQ(after.addFreelist({2, 3}), 5u);
  Meta m1;
  m1.mt_txid = 1;
  after.setMeta(1, m1);
  Meta m0;
  m0.mt_root = 4;
  m0.mt_freelist = 5;
  m0.mt_highWater = 6;
  m0.mt_txid = 2;
  after.setMeta(0, m0);
  after.setSize(32768);

  auto bytes = fixture::readWholeFile(path);
  ASSERT_TRUE(bytes.ok());
  ASSERT_EQ(bytes->size(), 32768u);
  const std::string wantBytes = after.bytes();
  for (uint64_t id = 0; id < 8; ++id)
    EXPECT_EQ(pageOf(*bytes, 4096, id), pageOf(wantBytes, 4096, id)) << "page " << id;
  // The element of "queues", field by field.
  auto leaf = fixture::decodePage(*bytes, 4096, 4);
  ASSERT_TRUE(leaf.ok()) << leaf.message();
  EXPECT_EQ(leaf->flags, fixture::kLeaf);
  ASSERT_EQ(leaf->elements.size(), 1u);
  const auto& queues = leaf->elements[0];
  EXPECT_EQ(queues.flags, 1u);
  EXPECT_EQ(queues.pos, 16u);
  EXPECT_EQ(queues.keySize, 6u);
  EXPECT_EQ(queues.valueSize, 32u);
  EXPECT_EQ(queues.key, "queues");
  EXPECT_EQ(queues.value, emptyInline);
  auto report = store::testing::checkFile(path);
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(report->currentMeta, 0);
  EXPECT_EQ(report->freeIds, (std::vector<uint64_t>{2, 3}));
  EXPECT_TRUE((*s)->close().ok());
}

TEST(FirstStart, EmptyExistingFileIsTreatedAsMissing) {
  TempDir dir;
  const std::string path = dir.path("empty.db");
  ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
  store::Options opt = quickLock();
  opt.pageSize = 4096;
  auto s = store::open(path, opt);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ((*s)->stats().txId, 1u);
  auto d = decodeComplete(path);
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d->metaSlot, 1);
  EXPECT_EQ(d->meta.mt_highWater, 4u);
  EXPECT_EQ(fs::file_size(path), 16384u);
}

// ---- files built by the independent writer ----

Bucket queuesOf(int n, size_t valueSize = 60) {
  Bucket top;
  Bucket& q = top.child("queues");
  for (int i = 0; i < n; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%08x", i * 2654435761u);
    q.put(key, std::string(valueSize, static_cast<char>('a' + i % 26)));
  }
  return top;
}

Bucket mixed() {
  Bucket top = queuesOf(5);
  top.child("inline").put("a", "1").put("b", "2");
  Bucket& deep = top.child("deep");
  deep.child("inner").put("x", "y");
  deep.child("empty");
  deep.put("plain", "value");
  for (int i = 0; i < 40; ++i) deep.child("paged").put("key" + std::to_string(i), "v");
  top.child("big").put("huge", std::string(20000, 'h')).put("small", "s");
  top.child("longkey").put(std::string(32768, 'k'), "value of the longest key");
  return top;
}

struct BuiltCase {
  int line;
  const char* what;
  Bucket content;
  BuildOptions opt;
};

std::vector<BuiltCase> builtCases() {
  auto with = [](uint32_t p, fixture::Layout l = {}, uint64_t freePages = 0) {
    BuildOptions o;
    o.pageSize = p;
    o.layout = l;
    o.freePages = freePages;
    return o;
  };
  return {
      {__LINE__, "mixed, 4096", mixed(), with(4096)},
      {__LINE__, "mixed, 1024", mixed(), with(1024)},
      {__LINE__, "mixed, 8192", mixed(), with(8192)},
      {__LINE__, "mixed, 16384", mixed(), with(16384)},
      {__LINE__, "mixed, 65536", mixed(), with(65536)},
      {__LINE__, "nothing inline", mixed(), with(4096, {0, 0, false})},
      {__LINE__, "inline queues", queuesOf(3), with(4096)},
      {__LINE__, "four-level tree", queuesOf(300), with(4096, {3, 3, true}, 7)},
      {__LINE__, "wide pages", queuesOf(2000, 30), with(4096, {}, 3)},
      {__LINE__, "overflow values, 1024", queuesOf(10, 5000), with(1024)},
      {__LINE__, "large free list", queuesOf(50), with(1024, {}, 70000)},
  };
}

TEST(BuiltFiles, OpenReadWriteAndReopen) {
  for (const BuiltCase& c : builtCases()) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
    TempDir dir;
    const std::string path = dir.path("built.db");
    FileImage img = fixture::buildFile(c.content, c.opt);
    ASSERT_TRUE(img.writeTo(path).ok());
    ASSERT_TRUE(fixture::decodeFile(img.bytes()).ok());

    auto s = store::open(path, quickLock());
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ((*s)->pageSize(), c.opt.pageSize);
    auto got = readStore(**s, topNames(c.content));
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_TRUE(*got == c.content) << fixture::describe(*got);

    // Change every top-level bucket a little: a put, a replace and a delete.
    Bucket model = c.content;
    auto r = (*s)->update([&](store::Tx& tx) -> Result<void> {
      for (auto& [name, it] : model.items) {
        auto b = tx.bucket(name);
        if (!b) return fail("bucket " + name + " missing");
        if (auto rr = b->put("added", "new value"); !rr) return rr;
        it.bucket->put("added", "new value");
        for (auto& [k, v] : it.bucket->items) {
          if (v.bucket || k == "added") continue;
          std::string gone = k;
          if (auto rr = b->del(gone); !rr) return rr;
          it.bucket->items.erase(gone);
          break;
        }
      }
      return {};
    });
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_TRUE((*s)->close().ok());

    auto d = decodeComplete(path);
    ASSERT_TRUE(d.ok()) << d.message();
    EXPECT_EQ(d->meta.mt_txid, c.opt.txid + 1);
    EXPECT_EQ(d->pageSize, c.opt.pageSize);
    EXPECT_TRUE(d->top == model) << fixture::describe(d->top);
    auto report = store::testing::checkFile(path);
    EXPECT_TRUE(report.ok()) << report.message();

    auto again = store::open(path, quickLock());
    ASSERT_TRUE(again.ok()) << again.message();
    auto reread = readStore(**again, topNames(model));
    ASSERT_TRUE(reread.ok()) << reread.message();
    EXPECT_TRUE(*reread == model);
  }
}

// Two different states in one file, so a test can tell which meta page serves.
struct TwoStates {
  FileImage img;
  Bucket a, b;  // a is named by meta page 0, b by meta page 1
};

TwoStates twoStates(uint32_t p, uint64_t tx0, uint64_t tx1) {
  TwoStates t{FileImage(p), queuesOf(4), queuesOf(9)};
  uint64_t rootA = t.img.addTree(t.a);
  uint64_t flA = t.img.addFreelist({});
  uint64_t rootB = t.img.addTree(t.b);
  uint64_t flB = t.img.addFreelist({});
  // Both records describe the same pages in use, so each one is a complete state on its own:
  // the other state's pages merely look free-but-unlisted, which a reader tolerates.
  Meta m;
  m.mt_pageSize = p;
  m.mt_highWater = t.img.pages();
  m.mt_root = rootA;
  m.mt_freelist = flA;
  m.mt_txid = tx0;
  t.img.setMeta(0, m);
  m.mt_root = rootB;
  m.mt_freelist = flB;
  m.mt_txid = tx1;
  t.img.setMeta(1, m);
  return t;
}

TEST(BuiltFiles, CurrentMetaChoice) {
  struct Case {
    int line;
    const char* what;
    uint32_t pageSize;
    uint64_t tx0, tx1;
    bool damageMeta0;
    bool wantA;
  } cases[] = {
      {__LINE__, "higher id on page 1", 4096, 4, 5, false, false},
      {__LINE__, "higher id on page 0", 4096, 6, 5, false, true},
      {__LINE__, "equal ids: page 0", 4096, 5, 5, false, true},
      {__LINE__, "damaged page 0, 1024", 1024, 6, 5, true, false},
      {__LINE__, "damaged page 0, 4096", 4096, 6, 5, true, false},
      {__LINE__, "damaged page 0, 8192", 8192, 6, 5, true, false},
      {__LINE__, "damaged page 0, 16384", 16384, 6, 5, true, false},
      {__LINE__, "damaged page 0, 65536", 65536, 6, 5, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
    TempDir dir;
    const std::string path = dir.path("two.db");
    TwoStates t = twoStates(c.pageSize, c.tx0, c.tx1);
    if (c.damageMeta0) t.img.patchU32(16 + 56, 0xBADC0DE);  // inside the checksum
    ASSERT_TRUE(t.img.writeTo(path).ok());

    auto s = store::open(path, quickLock());
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ((*s)->pageSize(), c.pageSize);
    auto got = readStore(**s, {"queues"});
    ASSERT_TRUE(got.ok()) << got.message();
    const Bucket& want = c.wantA ? t.a : t.b;
    EXPECT_TRUE(*got == want) << fixture::describe(*got);

    // The next commit builds on the state that served and gets the next id.
    uint64_t base = c.wantA ? c.tx0 : c.tx1;
    auto r = (*s)->update([](store::Tx& tx) -> Result<void> {
      auto b = tx.bucket("queues");
      if (!b) return fail("no queues");
      return b->put("zzzzzzzz", "last");
    });
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_TRUE((*s)->close().ok());
    auto bytes = fixture::readWholeFile(path);
    ASSERT_TRUE(bytes.ok());
    auto d = fixture::decodeFile(*bytes);
    ASSERT_TRUE(d.ok()) << d.message();
    EXPECT_EQ(d->meta.mt_txid, base + 1);
    EXPECT_EQ(d->metaSlot, static_cast<int>((base + 1) % 2));
    Bucket model = want;
    model.child("queues").put("zzzzzzzz", "last");
    EXPECT_TRUE(d->top == model) << fixture::describe(d->top);
  }
}

TEST(BuiltFiles, MissingFreeListIsRebuiltWithOneCommit) {
  TempDir dir;
  const std::string path = dir.path("nofree.db");
  // Pages 2..6 are allocated but belong to no tree: they are the free pages to be found.
  BuildOptions o;
  o.freePages = 5;
  o.freelistAllOnes = true;
  o.txid = 7;
  Bucket content = mixed();
  FileImage img = fixture::buildFile(content, o);
  ASSERT_TRUE(img.writeTo(path).ok());
  const uint64_t hwm = img.pages();

  auto s = store::open(path, quickLock());
  ASSERT_TRUE(s.ok()) << s.message();
  const store::Stats st = (*s)->stats();
  ASSERT_TRUE((*s)->close().ok());

  auto d = decodeComplete(path);
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d->meta.mt_txid, 8u) << "exactly one commit at open";
  EXPECT_EQ(st.txId, 8u);
  EXPECT_EQ(st.freeListPage, d->meta.mt_freelist);
  EXPECT_NE(d->meta.mt_freelist, fixture::kNoFreelist);
  // The free pages are exactly those that no tree of the built file used, less the run that the
  // commit took from them for the new list; nothing else moved, so the high-water mark stayed.
  auto built = fixture::decodeFile(img.bytes());
  ASSERT_TRUE(built.ok()) << built.message();
  std::vector<uint64_t> want;
  for (uint64_t id = 2; id < hwm; ++id) {
    const bool inNewRun =
        id >= d->meta.mt_freelist && id < d->meta.mt_freelist + d->freelistRunPages;
    if (!built->usedPages.count(id) && !inNewRun) want.push_back(id);
  }
  EXPECT_EQ(d->freePages, want);
  EXPECT_EQ(d->meta.mt_highWater, hwm);
  EXPECT_TRUE(d->top == content) << fixture::describe(d->top);
}

// The mapping follows the file's size; the first growth after an open sets the file to the
// mapping size while that is at most 16 MiB, and to the needed size plus 16 MiB beyond.
TEST(BuiltFiles, MappingSizeAndFirstGrowth) {
  const uint64_t MiB = 1 << 20;
  struct Case {
    int line;
    uint64_t fileSize, wantMap, wantSizeAfter;
  } cases[] = {
      {__LINE__, 16384, 32768, 32768},
      {__LINE__, 32768, 32768, 32768},
      {__LINE__, 33000, 65536, 65536},
      {__LINE__, MiB, MiB, MiB},
      {__LINE__, MiB + 1, 2 * MiB, 2 * MiB},
      {__LINE__, 20 * MiB, 32 * MiB, 7 * 4096 + 16 * MiB},
      {__LINE__, 1024 * MiB + 1, 2048 * MiB, 7 * 4096 + 16 * MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": file of " << c.fileSize);
    TempDir dir;
    const std::string path = dir.path("sized.db");
    // Four pages in use (two meta pages, the top-level leaf, the free list) and no free page,
    // so the commit below takes two pages at the high-water mark: it rises from 4 to 6.
    FileImage img = fixture::buildFile(queuesOf(3));
    ASSERT_EQ(img.pages(), 4u);
    img.setSize(c.fileSize);
    ASSERT_TRUE(img.writeTo(path).ok());
    auto s = store::open(path, quickLock());
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ((*s)->stats().mapSize, c.wantMap);
    auto r = (*s)->update([](store::Tx& tx) -> Result<void> {
      auto b = tx.bucket("queues");
      if (!b) return fail("no queues");
      return b->put("zzzzzzzz", "{}");
    });
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(fs::file_size(path), c.wantSizeAfter);
    ASSERT_TRUE((*s)->close().ok());
  }
}

// ---- files the store writes, read back independently ----

TEST(StoreWrittenFiles, AgreeWithTheModelAfterEveryCommit) {
  TempDir dir;
  const std::string path = dir.path("written.db");
  store::Options opt = quickLock();
  opt.pageSize = 4096;
  auto s = store::open(path, opt);
  ASSERT_TRUE(s.ok()) << s.message();
  Bucket model;
  uint64_t tx = 1;

  auto commit = [&](const char* step, const std::function<Result<void>(store::Tx&)>& fn) {
    SCOPED_TRACE(step);
    auto r = (*s)->update(fn);
    ASSERT_TRUE(r.ok()) << r.message();
    ++tx;
    auto d = decodeComplete(path);
    ASSERT_TRUE(d.ok()) << d.message();
    EXPECT_EQ(d->meta.mt_txid, tx);
    EXPECT_EQ(d->metaSlot, static_cast<int>(tx % 2));
    EXPECT_TRUE(d->top == model) << fixture::describe(d->top);
    // The file grows ahead of use, to a power of two while it is small.
    uint64_t size = fs::file_size(path);
    EXPECT_GE(size, d->meta.mt_highWater * 4096);
    EXPECT_EQ(size & (size - 1), 0u) << size;
    auto report = store::testing::checkFile(path);
    EXPECT_TRUE(report.ok()) << report.message();
  };
  auto putIn = [&](const std::string& bucket, std::string k, std::string v) {
    return [&model, bucket, k, v](store::Tx& tx) -> Result<void> {
      auto b = tx.createBucketIfNotExists(bucket);
      if (!b) return b.error();
      model.child(bucket).put(k, v);
      return b->put(k, v);
    };
  };

  commit("create queues", [&](store::Tx& t) -> Result<void> {
    model.child("queues");
    auto b = t.createBucket("queues");
    if (!b) return b.error();
    return {};
  });

  // Records of 100 bytes take "queues" from inline to a page of its own at the ninth
  // (BucketIsInlineUpToAQuarterPage has the rule's bounds).
  for (int i = 0; i < 9; ++i) {
    char key[9];
    std::snprintf(key, sizeof key, "%08x", 0x10000000 + i);
    commit("fill queues", putIn("queues", key, std::string(100, 'r')));
  }

  commit("nothing changes", [](store::Tx&) -> Result<void> { return {}; });
  commit("delete absent", [](store::Tx& t) -> Result<void> {
    auto b = t.bucket("queues");
    if (!b) return fail("no queues");
    return b->del("absent");
  });

  // Enough records to split pages and grow a branch level, then an overflow value, a nested
  // bucket and the longest key.
  commit("many records", [&](store::Tx& t) -> Result<void> {
    auto b = t.createBucketIfNotExists("many");
    if (!b) return b.error();
    for (int i = 0; i < 3000; ++i) {
      std::string k = "record-" + std::to_string(i * 7919 % 3000);
      std::string v(20 + i % 50, static_cast<char>('A' + i % 26));
      model.child("many").put(k, v);
      if (auto r = b->put(k, v); !r) return r;
    }
    return {};
  });
  commit("overflow value", putIn("many", "huge", std::string(3 * 4096 + 5, 'o')));
  commit("longest key", putIn("many", std::string(32768, 'k'), "v"));
  commit("nested", [&](store::Tx& t) -> Result<void> {
    auto b = t.bucket("many");
    if (!b) return fail("no many");
    auto n = b->createBucket("nested");
    if (!n) return n.error();
    model.child("many").child("nested").put("in", "side");
    return n->put("in", "side");
  });

  // Deleting most records merges pages back together; the freed pages go to the free list.
  commit("delete most", [&](store::Tx& t) -> Result<void> {
    auto b = t.bucket("many");
    if (!b) return fail("no many");
    for (int i = 0; i < 3000; ++i) {
      if (i % 10 == 0) continue;
      std::string k = "record-" + std::to_string(i);
      model.child("many").items.erase(k);
      if (auto r = b->del(k); !r) return r;
    }
    return {};
  });
  commit("replace overflow", putIn("many", "huge", "small now"));
  ASSERT_TRUE((*s)->close().ok());
}

// Records like the server's: an 8-byte key and a 76-byte value take 100 bytes of page room each.
// A bucket is written inline while 16 + 100 n is at most a quarter page (1024 bytes), goes to a
// page of its own at the eleventh record and comes back inline when it shrinks; a bucket that
// holds a bucket is never inline, however small, while the small bucket inside it is.
TEST(StoreWrittenFiles, BucketIsInlineUpToAQuarterPage) {
  TempDir dir;
  const std::string path = dir.path("inline.db");
  store::Options opt = quickLock();
  opt.pageSize = 4096;
  auto s = store::open(path, opt);
  ASSERT_TRUE(s.ok()) << s.message();
  struct Step {
    int line;
    int records;
    bool nested;  // "queues" also holds the bucket "inner" with one small pair
    bool inlined;
  };
  const Step steps[] = {
      {__LINE__, 1, false, true},  {__LINE__, 10, false, true}, {__LINE__, 11, false, false},
      {__LINE__, 10, false, true}, {__LINE__, 0, false, true},  {__LINE__, 0, true, false},
  };
  auto key = [](int i) {
    char k[9];
    std::snprintf(k, sizeof k, "%08x", i);
    return std::string(k);
  };
  int have = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << "line " << st.line << ": " << st.records << " records");
    auto r = (*s)->update([&](store::Tx& tx) -> Result<void> {
      auto b = tx.createBucketIfNotExists("queues");
      if (!b) return b.error();
      for (; have < st.records; ++have) {
        if (auto e = b->put(key(have), std::string(76, 'v')); !e) return e;
      }
      for (; have > st.records; --have) {
        if (auto e = b->del(key(have - 1)); !e) return e;
      }
      if (!st.nested) return {};
      auto inner = b->createBucket("inner");
      if (!inner) return inner.error();
      return inner->put("x", "y");
    });
    ASSERT_TRUE(r.ok()) << r.message();
    auto d = decodeComplete(path);
    ASSERT_TRUE(d.ok()) << d.message();
    const fixture::StoredBucket queues = d->buckets.at({"queues"});
    if (st.inlined) {
      EXPECT_EQ(queues.root, 0u);
      EXPECT_EQ(queues.valueSize, 16u + 16 + size_t(st.records) * 100);
    } else {
      EXPECT_NE(queues.root, 0u);
      EXPECT_EQ(queues.valueSize, 16u);
    }
    EXPECT_EQ(d->inlineTop.count("queues"), st.inlined ? 1u : 0u);
    EXPECT_EQ(d->top.items.at("queues").bucket->items.size(), size_t(st.records + st.nested));
    if (st.nested) {
      const fixture::StoredBucket inner = d->buckets.at({"queues", "inner"});
      EXPECT_EQ(inner.root, 0u);
      EXPECT_EQ(inner.valueSize, 16u + 16 + 16 + 2);
    }
  }
  ASSERT_TRUE((*s)->close().ok());
}

TEST(StoreWrittenFiles, EmptyCommitWritesOnlyFreeListAndMeta) {
  TempDir dir;
  const std::string path = dir.path("empty.db");
  store::Options opt = quickLock();
  opt.pageSize = 4096;
  auto s = store::open(path, opt);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE((*s)->update([](store::Tx& t) -> Result<void> {
                    auto b = t.createBucket("queues");
                    if (!b) return b.error();
                    return b->put("0a1b2c3d", "{}");
                  })
                  .ok());
  auto before = fixture::readWholeFile(path);
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE((*s)->update([](store::Tx&) -> Result<void> { return {}; }).ok());
  auto after = fixture::readWholeFile(path);
  ASSERT_TRUE(after.ok());
  auto d0 = fixture::decodeFile(*before);
  auto d1 = fixture::decodeFile(*after);
  ASSERT_TRUE(d0.ok() && d1.ok());
  EXPECT_EQ(d1->meta.mt_txid, d0->meta.mt_txid + 1);
  EXPECT_EQ(d1->meta.mt_root, d0->meta.mt_root);
  EXPECT_NE(d1->meta.mt_freelist, d0->meta.mt_freelist);
  // The new run came from the free list, so the file kept its size and high-water mark.
  EXPECT_EQ(d1->meta.mt_highWater, d0->meta.mt_highWater);
  EXPECT_EQ(after->size(), before->size());
  EXPECT_EQ(d1->metaSlot, static_cast<int>(d1->meta.mt_txid % 2));
  const store::Stats st = (*s)->stats();
  EXPECT_EQ(st.txId, d1->meta.mt_txid);
  EXPECT_EQ(st.freeListPage, d1->meta.mt_freelist);
  const uint64_t metaPage = static_cast<uint64_t>(d1->metaSlot);
  for (uint64_t id = 0; id < before->size() / 4096; ++id) {
    bool allowed = id == metaPage ||
                   (id >= d1->meta.mt_freelist && id < d1->meta.mt_freelist + d1->freelistRunPages);
    if (!allowed) {
      EXPECT_EQ(pageOf(*after, 4096, id), pageOf(*before, 4096, id)) << "page " << id;
    }
  }
}

TEST(StoreWrittenFiles, LargeFreeListUsesTheLongCount) {
  TempDir dir;
  const std::string path = dir.path("free.db");
  BuildOptions o;
  o.pageSize = 1024;
  o.freePages = 65600;
  FileImage img = fixture::buildFile(queuesOf(3), o);
  ASSERT_TRUE(img.writeTo(path).ok());
  auto s = store::open(path, quickLock());
  ASSERT_TRUE(s.ok()) << s.message();
  for (int i = 0; i < 3; ++i) {
    auto r = (*s)->update([&](store::Tx& t) -> Result<void> {
      auto b = t.bucket("queues");
      if (!b) return fail("no queues");
      return b->put("k" + std::to_string(i), "v");
    });
    ASSERT_TRUE(r.ok()) << r.message();
    auto d = decodeComplete(path);
    ASSERT_TRUE(d.ok()) << d.message();
    EXPECT_GE(d->freePages.size(), 65535u);
    EXPECT_TRUE(d->freelistLongForm);
    auto bytes = fixture::readWholeFile(path);
    ASSERT_TRUE(bytes.ok());
    auto page = fixture::decodePage(*bytes, 1024, d->meta.mt_freelist);
    ASSERT_TRUE(page.ok()) << page.message();
    EXPECT_EQ(page->count, 0xFFFF);
    EXPECT_EQ(page->longCount, std::optional<uint64_t>(d->freePages.size()));
  }
  // The store reads the long form back whole.
  const size_t listed = decodeComplete(path)->freePages.size();
  ASSERT_TRUE((*s)->close().ok());
  auto again = store::open(path, quickLock());
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ((*again)->stats().freePages.size(), listed);
}

// ---- damaged files ----

enum class Expect {
  OpenError,  // opening fails with exactly this text
  Fails,      // opening, reading or writing fails; the text is the store's choice
  Safe,       // opening, reading or writing fails, or else nothing is lost and the file the
              // store leaves is sound
  NoCrash,    // anything but a crash, a hang or a bad memory access
};

struct Damaged {
  const char* file;
  Expect expect;
  const char* text = "";
};

const Damaged kDamaged[] = {
    {"size_100.db", Expect::OpenError, "invalid database"},
    {"zeros_one_page.db", Expect::OpenError, "file size too small"},
    {"truncated_one_and_a_half_pages.db", Expect::OpenError, "file size too small"},
    {"bad_magic.db", Expect::OpenError, "invalid database"},
    {"bad_version.db", Expect::OpenError, "version mismatch"},
    {"bad_checksum.db", Expect::OpenError, "checksum error"},
    {"meta0_version_meta1_checksum.db", Expect::OpenError, "version mismatch"},
    {"page_size_huge.db", Expect::OpenError, "file size too small"},
    {"page_size_zero.db", Expect::Fails},
    {"page_size_odd.db", Expect::OpenError, "invalid database"},
    {"truncated_tree.db", Expect::Fails},
    {"root_beyond_high_water.db", Expect::Fails},
    {"root_is_meta_page.db", Expect::OpenError, "invalid database"},
    {"root_is_freelist.db", Expect::Fails},
    {"freelist_beyond_high_water.db", Expect::Fails},
    {"root_page_id_mismatch.db", Expect::Fails},
    {"nested_page_id_mismatch.db", Expect::Fails},
    {"root_flags_two_kinds.db", Expect::Fails},
    {"nested_flags_meta.db", Expect::Fails},
    {"nested_root_is_meta_page.db", Expect::Fails},
    {"leaf_count_outside_page.db", Expect::Fails},
    {"leaf_position_outside_page.db", Expect::Fails},
    {"leaf_value_size_huge.db", Expect::Fails},
    {"leaf_key_size_past_page.db", Expect::Fails},
    {"leaf_overflow_huge.db", Expect::Fails},
    {"branch_key_size_outside_page.db", Expect::Fails},
    {"branch_child_is_itself.db", Expect::Fails},
    {"branch_child_beyond_high_water.db", Expect::Fails},
    {"branch_cycle_to_root.db", Expect::Fails},
    {"bucket_value_short.db", Expect::Fails},
    {"inline_count_outside_value.db", Expect::Fails},
    {"inline_position_outside_value.db", Expect::Fails},
    {"freelist_flags_leaf.db", Expect::OpenError, "invalid database"},
    {"freelist_count_outside_page.db", Expect::OpenError, "invalid database"},
    {"freelist_long_count_negative.db", Expect::OpenError, "invalid database"},
    {"freelist_long_count_huge.db", Expect::Fails},
    {"freelist_lists_meta_page.db", Expect::OpenError, "invalid database"},
    {"freelist_lists_page_in_use.db", Expect::Safe},
    {"freelist_lists_beyond_high_water.db", Expect::Safe},
    {"freelist_page_id_mismatch.db", Expect::Safe},
    {"high_water_beyond_file.db", Expect::Safe},
    {"branch_empty.db", Expect::NoCrash},
    {"bucket_cycle_to_top.db", Expect::NoCrash},
    {"bucket_value_long_with_root.db", Expect::NoCrash},
    {"inline_holds_bucket.db", Expect::NoCrash},
    {"keys_out_of_order.db", Expect::NoCrash},
};

// True when the file can be locked at once: a failed open left no lock behind.
bool lockable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

fs::path fixtureDir() {
  return fs::path(__FILE__).parent_path() / "fixtures";
}

// Opens, reads, writes twice and reopens a copy of a damaged file. The outcome is "open: ...",
// "read: ...", "write: ...", "reopen: ..." for the first step that failed, "lost: ..." when
// everything succeeded but data or the file's soundness suffered, and "ok" otherwise.
std::string exercise(const std::string& path) {
  const std::vector<std::string> names = {"queues", "other", "scratch"};
  Bucket before, model;
  {
    auto s = store::open(path, quickLock());
    if (!s) return "open: " + s.message() + (lockable(path) ? "" : " (and the lock stays taken)");
    auto got = readStore(**s, names);
    if (!got) return "read: " + got.message();
    before = model = *got;
    for (int round = 0; round < 2; ++round) {
      std::string key = "written" + std::to_string(round);
      auto r = (*s)->update([&](store::Tx& tx) -> Result<void> {
        auto b = tx.createBucketIfNotExists("scratch");
        if (!b) return b.error();
        return b->put(key, "value");
      });
      if (!r) return "write: " + r.message();
      model.child("scratch").put(key, "value");
    }
    if (auto r = (*s)->close(); !r) return "write: " + r.message();
  }
  auto s = store::open(path, quickLock());
  if (!s) return "reopen: " + s.message();
  auto got = readStore(**s, names);
  if (!got) return "reopen: " + got.message();
  if (!(*got == model)) return "lost: data differs:\n" + fixture::describe(*got);
  (void)(*s)->close();
  auto bytes = fixture::readWholeFile(path);
  if (!bytes) return "reopen: " + bytes.message();
  auto d = fixture::decodeFile(*bytes);
  if (!d) return "lost: file unsound: " + d.message();
  return "ok";
}

// Runs exercise() in a child process, so a crash or a hang is reported for the file at hand
// rather than taking the whole test binary down.
std::string exerciseIsolated(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = exercise(path);
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Generous bound: a healthy run takes milliseconds even under the sanitizers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(fds[0]);
      return "hang";
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "crash: signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "crash: exit " + std::to_string(WEXITSTATUS(status));
  return out;
}

// The store refused the file before it could do harm. A failure only at "reopen", after the
// writes were acknowledged, means the store wrote into a file it should have refused.
bool isError(const std::string& outcome) {
  for (const char* p : {"open: ", "read: ", "write: "})
    if (outcome.rfind(p, 0) == 0) return true;
  return false;
}

TEST(DamagedFiles, EachFailsCleanly) {
  for (const Damaged& c : kDamaged) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const std::string path = dir.path("copy.db");
    std::error_code ec;
    fs::copy_file(fixtureDir() / c.file, path, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string outcome = exerciseIsolated(path);
    ASSERT_FALSE(outcome == "hang" || outcome.rfind("crash", 0) == 0) << outcome;
    switch (c.expect) {
      case Expect::OpenError:
        EXPECT_EQ(outcome, std::string("open: ") + c.text);
        break;
      case Expect::Fails:
        EXPECT_TRUE(isError(outcome)) << outcome;
        break;
      case Expect::Safe:
        EXPECT_TRUE(isError(outcome) || outcome == "ok") << outcome;
        break;
      case Expect::NoCrash:
        break;
    }
  }
}

// A file as a new store writes it, of 4096-byte pages: the free list (of freeIds) on page 2, the
// empty top-level leaf on page 3, high-water mark 4, transaction ids 0 and 1.
FileImage newFile(const std::vector<uint64_t>& freeIds = {},
                  const std::function<void(Meta&)>& change = {}) {
  FileImage img(4096);
  img.addFreelist(freeIds);
  img.addLeaf({});
  for (int slot : {0, 1}) {
    Meta m;
    m.mt_txid = static_cast<uint64_t>(slot);
    if (change) change(m);
    img.setMeta(slot, m);
  }
  return img;
}

// Bounds that the fixture files do not reach exactly: ids at the high-water mark itself, a free
// list on the tree's own page, a run longer than the file. Each open fails with its text, and
// nothing of the failed open stays behind: the file can be locked and opened again at once.
TEST(DamagedFiles, OpenRefusesIdsAtTheBounds) {
  struct Case {
    int line;
    const char* what;
    FileImage img;
  };
  FileImage longRun = newFile();
  longRun.patchU32(2 * 4096 + 12, 0xFFFFFFFF);  // the free-list page's overflow
  const Case cases[] = {
      {__LINE__, "root at the high-water mark", newFile({}, [](Meta& m) { m.mt_root = 4; })},
      {__LINE__, "free list on the leaf", newFile({}, [](Meta& m) { m.mt_freelist = 3; })},
      {__LINE__, "free list lists the high-water mark", newFile({4})},
      {__LINE__, "free-list run past the file", longRun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
    TempDir dir;
    const std::string path = dir.path("bounds.db");
    ASSERT_TRUE(c.img.writeTo(path).ok());
    auto s = store::open(path, quickLock());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "invalid database");
    EXPECT_TRUE(lockable(path));
    ASSERT_TRUE(newFile().writeTo(path).ok());
    auto again = store::open(path, quickLock());
    EXPECT_TRUE(again.ok()) << again.message();
  }
}

// Rewrites only the bytes that differ, in place: the file never shrinks under a mapping.
void patchInPlace(const std::string& path, const std::string& was, const std::string& now) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  for (size_t i = 0; i < now.size(); ++i) {
    if (was[i] == now[i]) continue;
    f.seekp(std::streamoff(i));
    f.put(now[i]);
  }
}

// Damage done to the file while it is open (by other software: the lock is only advisory) is
// met while reading: the transaction fails, never the process; the same file is refused at the
// next open.
TEST(DamagedFiles, DamageWhileOpenFailsTheTransaction) {
  TempDir dir;
  const std::string path = dir.path("open.db");
  const uint64_t P = 1024;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 200; ++i)
    pairs.emplace_back("key" + std::to_string(1000 + i), std::string(30, 'v'));
  {
    store::Options opt = quickLock();
    opt.pageSize = P;
    auto s = store::open(path, opt);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE((*s)->update([&](store::Tx& tx) -> Result<void> {
                      auto b = tx.createBucket("b");
                      if (!b) return b.error();
                      for (const auto& [k, v] : pairs) {
                        if (auto r = b->put(k, v); !r) return r;
                      }
                      return {};
                    })
                    .ok());
  }
  auto read = fixture::readWholeFile(path);
  ASSERT_TRUE(read.ok());
  const std::string good = *read;
  auto d = fixture::decodeFile(good);
  ASSERT_TRUE(d.ok()) << d.message();
  const uint64_t bucketRoot = d->buckets.at({"b"}).root;
  ASSERT_NE(bucketRoot, 0u);
  // The first branch and the first leaf of the bucket's tree, by page id.
  uint64_t branch = 0, leaf = 0;
  for (uint64_t id : d->usedPages) {
    auto page = fixture::decodePage(good, P, id);
    if (!page || id == d->meta.mt_root) continue;
    if (page->flags == fixture::kBranch && branch == 0) branch = id;
    if (page->flags == fixture::kLeaf && leaf == 0) leaf = id;
  }
  if (branch == 0) branch = bucketRoot;
  ASSERT_NE(leaf, 0u);
  auto topLeaf = fixture::decodePage(good, P, d->meta.mt_root);
  ASSERT_TRUE(topLeaf.ok() && topLeaf->elements.size() == 1) << topLeaf.message();
  const uint64_t bucketValueAt = topLeaf->elements[0].valueAt;

  // A page's header fields and those of its first elements, by their offsets in the page.
  auto at = [&](uint64_t page, uint64_t offset) { return page * P + offset; };
  using Put = void (*)(std::string&, size_t, uint64_t);
  const Put u16 = [](std::string& b, size_t o, uint64_t v) { fixture::putU16(b, o, uint16_t(v)); };
  const Put u32 = [](std::string& b, size_t o, uint64_t v) { fixture::putU32(b, o, uint32_t(v)); };
  const Put u64 = [](std::string& b, size_t o, uint64_t v) { fixture::putU64(b, o, v); };
  struct Case {
    const char* what;
    Put put;
    uint64_t offset;
    uint64_t value;
  };
  const Case cases[] = {
      {"leaf id mismatch", u64, at(leaf, 0), leaf + 1},
      {"leaf flags of two kinds", u16, at(leaf, 8), 0x03},
      {"leaf is a free-list page", u16, at(leaf, 8), 0x10},
      {"leaf count past the page", u16, at(leaf, 10), 0xFFFE},
      {"leaf overflow past hwm", u32, at(leaf, 12), 0x7FFFFFFF},
      {"unknown element flags", u32, at(leaf, 16), 0x04},
      {"position past the page", u32, at(leaf, 16 + 4), 0x80000000},
      {"key size past the page", u32, at(leaf, 16 + 8), 0xFFFFFFF0},
      {"value size past the page", u32, at(leaf, 16 + 12), 5000},
      {"branch child names the branch", u64, at(branch, 16 + 8), branch},
      {"branch child past hwm", u64, at(branch, 16 + 8), 1u << 30},
      {"branch child is a meta page", u64, at(branch, 16 + 8), 0},
      {"branch child is the bucket root", u64, at(branch, 32 + 8), bucketRoot},
      {"bucket root past hwm", u64, bucketValueAt, 999999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
    auto opened = store::open(path, quickLock());
    ASSERT_TRUE(opened.ok()) << opened.message();
    auto& s = *opened;
    std::string damaged = good;
    c.put(damaged, c.offset, c.value);
    patchInPlace(path, good, damaged);
    auto r = s->view([&](store::Tx& tx) -> Result<void> {
      auto b = tx.bucket("b");
      if (!b) return fail("no bucket");
      for (const auto& [k, v] : pairs) (void)b->get(k);
      return b->forEach([](auto, auto) -> Result<void> { return {}; });
    });
    EXPECT_FALSE(r.ok());
    auto w = s->update([&](store::Tx& tx) -> Result<void> {
      auto b = tx.bucket("b");
      if (!b) return fail("no bucket");
      for (const auto& [k, v] : pairs) {
        if (auto e = b->del(k); !e) return e;
      }
      return {};
    });
    EXPECT_FALSE(w.ok());
    ASSERT_TRUE(s->close().ok());
    EXPECT_EQ(store::open(path, quickLock()).message(), "invalid database");
  }
}

TEST(DamagedFiles, EveryFixtureHasAnExpectation) {
  for (const auto& entry : fs::directory_iterator(fixtureDir())) {
    if (entry.path().extension() != ".db") continue;
    std::string name = entry.path().filename().string();
    bool known = std::any_of(std::begin(kDamaged), std::end(kDamaged),
                             [&](const Damaged& d) { return name == d.file; });
    EXPECT_TRUE(known) << name << " is not in the table";
  }
}

}  // namespace
}  // namespace qs
