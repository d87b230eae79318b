// Byte-level checks of the store against files built and read by an independent codec
// (fixture_writer), and against hand-damaged files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/fixture_writer.hpp"
#include "store/invariants.hpp"
#include "store/store.hpp"
#include "store/read_back.hpp"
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
  EXPECT_EQ(fixture::getU32(*bytes, 4 * 4096 + 16), 1u);   // flags
  EXPECT_EQ(fixture::getU32(*bytes, 4 * 4096 + 20), 16u);  // position
  EXPECT_EQ(fixture::getU32(*bytes, 4 * 4096 + 24), 6u);   // key size
  EXPECT_EQ(fixture::getU32(*bytes, 4 * 4096 + 28), 32u);  // value size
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
  ASSERT_TRUE((*s)->close().ok());

  auto d = decodeComplete(path);
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d->meta.mt_txid, 8u) << "exactly one commit at open";
  EXPECT_NE(d->meta.mt_freelist, fixture::kNoFreelist);
  EXPECT_TRUE(d->top == content);
  // The rebuilt list holds the five spare pages and the pages the commit itself gave up, and
  // nothing that a tree uses (decodeComplete checked that); the spare pages must all be there.
  for (uint64_t id = 2; id < 7; ++id)
    EXPECT_TRUE(std::binary_search(d->freePages.begin(), d->freePages.end(), id) ||
                d->usedPages.count(id))
        << "spare page " << id;
  EXPECT_GE(d->meta.mt_highWater, hwm);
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

  // "queues" stays inline while 16 + sum(24 + value size) <= 1024; records of 100 bytes give
  // 16 + 124 n, so the eighth record (1008 bytes) still fits and the ninth moves it to a page.
  for (int i = 0; i < 9; ++i) {
    char key[9];
    std::snprintf(key, sizeof key, "%08x", 0x10000000 + i);
    commit("fill queues", putIn("queues", key, std::string(100, 'r')));
    auto bytes = fixture::readWholeFile(path);
    auto d = fixture::decodeFile(*bytes);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->inlineTop.count("queues"), i < 8 ? 1u : 0u) << "after record " << i + 1;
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
  EXPECT_EQ(after->size(), before->size());
  const uint64_t metaPage = d1->meta.mt_txid % 2;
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
    EXPECT_EQ(fixture::getU16(*bytes, d->meta.mt_freelist * 1024 + 10), 0xFFFF);
    EXPECT_EQ(fixture::getU64(*bytes, d->meta.mt_freelist * 1024 + 16), d->freePages.size());
  }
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
    {"page_size_odd.db", Expect::Fails},
    {"truncated_tree.db", Expect::Fails},
    {"root_beyond_high_water.db", Expect::Fails},
    {"root_is_meta_page.db", Expect::Fails},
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
    {"freelist_flags_leaf.db", Expect::Fails},
    {"freelist_count_outside_page.db", Expect::Fails},
    {"freelist_long_count_negative.db", Expect::Fails},
    {"freelist_long_count_huge.db", Expect::Fails},
    {"freelist_lists_meta_page.db", Expect::Safe},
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
    if (!s) return "open: " + s.message();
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
