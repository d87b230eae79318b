// The store's building blocks on their own: the free list, node splitting, mapping sizes and
// the meta record.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/fixture_writer.hpp"
#include "store/freelist.hpp"
#include "store/mapping.hpp"
#include "store/meta.hpp"
#include "store/node.hpp"
#include "store/page.hpp"

namespace qs::store {
namespace {

using Ids = std::vector<uint64_t>;

// An allocation wants n consecutive ids. In {2, 4, 5, 6, 9, 10} with n = 2, page 2 has no
// neighbour, so 4 and 5 go out and 6 stays behind: a longer run is cut from its front. A request
// that finds no run must leave the list as it was, which the rows with first 0 check.
TEST(FreelistTest, AllocateTakesTheFirstRunByLowestId) {
  struct Case {
    // The row's own __LINE__, so that a failure in the loop below points at the row.
    int line;
    Ids ids;
    uint64_t n;
    // 0 can stand for "none" because page 0 is a meta page and is refused as a free id.
    uint64_t first;  // 0: none
    Ids left;
  };
  const std::vector<Case> cases = {
      {__LINE__, {}, 1, 0, {}},
      {__LINE__, {5}, 1, 5, {}},
      {__LINE__, {3, 4, 7, 8, 9}, 3, 7, {3, 4}},
      {__LINE__, {3, 4, 7, 8, 9}, 2, 3, {7, 8, 9}},
      {__LINE__, {3, 5, 7}, 2, 0, {3, 5, 7}},
      {__LINE__, {2, 4, 5, 6, 9, 10}, 2, 4, {2, 6, 9, 10}},
      {__LINE__, {10, 11, 12, 13}, 4, 10, {}},
      {__LINE__, {10, 11, 12, 13}, 5, 0, {10, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Freelist f;
    f.reset(c.ids);
    EXPECT_EQ(f.allocate(c.n), c.first);
    EXPECT_EQ(f.reusable(), c.left);
  }
}

TEST(FreelistTest, FreedPagesWaitForRelease) {
  Freelist f;
  f.reset({10});
  // The last argument counts the pages that follow the first one, so 2 frees three pages and 0
  // frees one.
  f.free(5, 20, 2);  // 20, 21, 22 freed by tx 5
  f.free(6, 4, 0);   // 4 freed by tx 6
  EXPECT_EQ(f.held(), (Ids{4, 20, 21, 22}));
  EXPECT_EQ(f.all(), (Ids{4, 10, 20, 21, 22}));
  EXPECT_EQ(f.count(), 5u);
  // Of the five pages in all(), just 10 is reusable here; 20 to 22 would make the run of three if
  // held pages counted.
  EXPECT_EQ(f.allocate(3), 0u);  // held pages are not handed out
  // Releasing up to tx 5 moves that transaction's pages into the reusable list in id order and
  // leaves page 4, freed by tx 6, held.
  f.release(5);
  EXPECT_EQ(f.reusable(), (Ids{10, 20, 21, 22}));
  EXPECT_EQ(f.held(), (Ids{4}));
  f.rollback(6);
  EXPECT_TRUE(f.held().empty());
  // Reloading from a file keeps what is still held back out of the reusable list.
  f.free(7, 30, 0);
  // The reload replaces the reusable list, so 20 to 22 are gone from it. 30 is in the file's list
  // too, but tx 7 still holds it back; 31 comes in as new.
  f.reload({10, 30, 31});
  EXPECT_EQ(f.reusable(), (Ids{10, 31}));
  EXPECT_EQ(f.held(), (Ids{30}));
}

TEST(FreelistTest, RunLengthAndLongCountForm) {
  struct Case {
    uint64_t n;
    uint32_t pageSize;
    uint64_t pages;
  };
  // The run takes (16 + 8 * slots) / pageSize + 1 pages, so an exact fit costs one page more: 126
  // ids in 1024-byte pages fill 16 + 1008 = 1024 bytes and take 2. From 0xFFFF ids on, the real
  // count takes a slot of its own ahead of the ids, hence 0x10000 slots for 0xFFFF ids.
  for (Case c : std::vector<Case>{{0, 4096, 1},
                                  {2, 4096, 1},
                                  {510, 4096, 2},  // 16 + 8 * 510 = 4096: one page longer
                                  {509, 4096, 1},
                                  {0xFFFE, 4096, (16 + 8 * 0xFFFEull) / 4096 + 1},
                                  {0xFFFF, 4096, (16 + 8 * 0x10000ull) / 4096 + 1},
                                  {126, 1024, 2}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Freelist::runPages(c.n, c.pageSize), c.pages);
  }
  for (uint64_t n :
       {uint64_t{0}, uint64_t{3}, uint64_t{0xFFFE}, uint64_t{0xFFFF}, uint64_t{70000}}) {
    SCOPED_TRACE(n);
    Ids ids(n);
    // Ids begin at 2, behind the two meta pages, and end at n + 1. The mark of n + 2 passed to
    // read below is therefore the lowest that admits them all.
    for (uint64_t i = 0; i < n; ++i) ids[i] = 2 + i;
    const uint64_t pages = Freelist::runPages(n, 4096);
    std::vector<uint8_t> run(pages * 4096, 0);
    Freelist::write(run.data(), 9, uint32_t(pages - 1), ids);
    // The run is decoded by the fixture code as well as by Freelist::read, so a layout mistake
    // made alike in write and read can still show.
    auto page = fixture::decodePageAt(std::string(run.begin(), run.end()), 0, 4096);
    ASSERT_TRUE(page.ok()) << page.message();
    EXPECT_EQ(page->id, 9u);
    // The header's count has 16 bits. 0xFFFF there means that the first slot holds the count, so
    // even exactly 0xFFFF ids need the long form.
    EXPECT_EQ(page->count, n >= 0xFFFF ? 0xFFFF : n);
    EXPECT_EQ(page->longCount, n >= 0xFFFF ? std::optional<uint64_t>(n) : std::nullopt);
    EXPECT_EQ(page->overflow, pages - 1);
    EXPECT_EQ(page->ids, ids);
    auto back = Freelist::read(run.data(), run.size(), 9, n + 2);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, ids);
  }
}

TEST(FreelistTest, ReadRefusesDamage) {
  // The count is given apart from the ids, so that a page can claim more than it holds. The page
  // has id 2 and room for (1024 - 16) / 8 = 126 ids.
  auto page = [](std::vector<uint64_t> ids, uint16_t count) {
    std::vector<uint8_t> p(1024, 0);
    writeHeader(p.data(), PageHeader{2, kFreelistPage, count, 0});
    for (size_t i = 0; i < ids.size(); ++i) put64(p.data() + 16 + 8 * i, ids[i]);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Read below with page id 2 and high-water mark 100, so valid ids run from 2 to 99. With count
  // 0xFFFF the first slot is taken as the count: 5000 is more than the page can hold, and all bits
  // set does not fit a signed 64-bit number.
  std::vector<Case> cases = {
      {"id 0", page({0}, 1)},
      {"id 1", page({1}, 1)},
      {"id at hwm", page({100}, 1)},
      {"twice", page({5, 5}, 2)},
      {"count past the page", page({}, 200)},
      {"long count past the page", page({5000}, 0xFFFF)},
      {"long count beyond int64", page({~uint64_t{0}}, 0xFFFF)},
  };
  auto wrongKind = page({5}, 1);
  // The page kind sits behind the 8-byte page id. The rest of this page is valid, so the refusal
  // can come from the kind alone.
  put16(wrongKind.data() + 8, kLeafPage);
  cases.push_back({"not a free-list page", wrongKind});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Freelist::read(c.bytes.data(), c.bytes.size(), 2, 100).ok());
  }
  // Order is no ground for refusal: read sorts. The page is a temporary that is gone after this
  // statement, so the result must own its ids.
  auto shuffled = Freelist::read(page({9, 3, 7}, 3).data(), 1024, 2, 100);
  ASSERT_TRUE(shuffled.ok());
  EXPECT_EQ(*shuffled, (Ids{3, 7, 9}));
}

// A leaf of elements with the given value sizes; the bytes live in arena.
Node leafOf(const std::vector<size_t>& valueSizes, Arena& arena) {
  Node n;
  for (size_t i = 0; i < valueSizes.size(); ++i) {
    char key[24];
    // Zero-padded to six characters, so the keys ascend with i as a leaf requires and have the
    // length the size sums in the tests count on.
    std::snprintf(key, sizeof key, "k%05zu", i);
    // The inode refers to bytes in the arena, since the key buffer and the value string end with
    // this pass. The arena must outlive the node.
    n.inodes.push_back(Inode{0, 0, arena.copy(key), arena.copy(std::string(valueSizes[i], 'v'))});
  }
  return n;
}

// A node splits when it has more than four elements and reaches the page size. The same rule holds
// for what is left after a cut: of six 1022-byte elements the last four stay together, although 16
// + 4 * 1022 = 4104 is more than a page.
TEST(NodeTest, SplitRules) {
  using Pieces = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    int line;
    std::vector<size_t> values;  // each element is 16 + 6 + value bytes
    double fill;
    // Half-open index ranges, first element and one past the last.
    Pieces pieces;
  };
  const std::vector<Case> cases = {
      // Four elements never split, however large.
      {__LINE__, {2000, 2000, 2000, 2000}, 0.5, {{0, 4}}},
      // Five elements below the page size do not split.
      {__LINE__, {100, 100, 100, 100, 100}, 0.5, {{0, 5}}},
      // 16 + 5 * 1022 = 5126 >= 4096: pieces close past 2048, never with fewer than two.
      {__LINE__, {1000, 1000, 1000, 1000, 1000}, 0.5, {{0, 2}, {2, 5}}},
      {__LINE__, {1000, 1000, 1000, 1000, 1000, 1000}, 0.5, {{0, 2}, {2, 6}}},
      // With fill 1.0 a piece takes elements while it stays within the page: 16 + 3 * 1022.
      {__LINE__, {1000, 1000, 1000, 1000, 1000, 1000}, 1.0, {{0, 3}, {3, 6}}},
      // A huge element in third place closes the piece before it.
      {__LINE__, {10, 10, 5000, 10, 10, 10}, 0.5, {{0, 2}, {2, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Arena arena;
    EXPECT_EQ(leafOf(c.values, arena).split(4096, c.fill), c.pieces);
  }
}

TEST(NodeTest, WriteThenReadBack) {
  Arena arena;
  Node n = leafOf({0, 5, 3000}, arena);
  // Just the middle element is flagged, so flags that slip to a neighbour show up.
  n.inodes[1].flags = kBucketFlag;
  const uint64_t size = n.size();
  ASSERT_EQ(size, 16u + 3 * 22 + 5 + 3000);
  std::vector<uint8_t> page(4096, 0);
  n.write(page.data(), 7, 0, 0, 3);
  auto view = PageView::parse(page.data(), page.size(), 7, 10, false);
  ASSERT_TRUE(view.ok()) << view.message();
  // Read back into another arena, and the page wiped: the node keeps its own copy.
  Arena other;
  Node back = Node::fromPage(*view, 7, 0, other);
  // A key or value that still pointed into the page would now read as 0xEE bytes.
  std::fill(page.begin(), page.end(), uint8_t{0xEE});
  ASSERT_EQ(back.inodes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.inodes[i].key, n.inodes[i].key);
    EXPECT_EQ(back.inodes[i].value, n.inodes[i].value);
    EXPECT_EQ(back.inodes[i].flags, n.inodes[i].flags);
  }
  // Positions count from each element to its key, data packed behind the element array.
  std::vector<uint8_t> again(4096, 0);
  back.write(again.data(), 7, 0, 0, 3);
  auto written = fixture::decodePageAt(std::string(again.begin(), again.end()), 0, 4096);
  ASSERT_TRUE(written.ok()) << written.message();
  ASSERT_EQ(written->elements.size(), 3u);
  // The element array starts at 16 and the data behind it at 16 + 3 * 16 = 64, so the first key is
  // 64 - 16 = 48 bytes on. The second element sits at 32 and its key at 64 + 6, as the first value
  // is empty: 38 bytes on.
  EXPECT_EQ(written->elements[0].pos, 48u);
  EXPECT_EQ(written->elements[1].pos, 32u + n.inodes[0].key.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(written->elements[i].key, n.inodes[i].key);
    EXPECT_EQ(written->elements[i].value, n.inodes[i].value);
    EXPECT_EQ(written->elements[i].flags, n.inodes[i].flags);
  }
}

TEST(MappingTest, SizeForNeededBytes) {
  struct Case {
    uint64_t needed;
    uint64_t size;
  };
  const uint64_t gib = uint64_t{1} << 30;
  // Sizes double from 32 KiB up to 1 GiB, so 33000 gives 65536; above that they go up in whole
  // GiB, so 1 GiB + 1 gives 2 GiB.
  for (Case c : std::vector<Case>{{0, 32768},
                                  {32768, 32768},
                                  {33000, 65536},
                                  {(uint64_t{1} << 20) + 1, uint64_t{1} << 21},
                                  {gib, gib},
                                  {gib + 1, 2 * gib},
                                  {5 * gib - 3, 5 * gib}}) {
    SCOPED_TRACE(c.needed);
    auto r = mappingSize(c.needed, 4096);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.size);
  }
  // Rounding this up to a whole GiB would give 2^48, past the limit, so the result is capped at
  // the limit itself. One byte more is refused.
  EXPECT_EQ(mappingSize((uint64_t{1} << 48) - 1, 4096).value(), (uint64_t{1} << 48) - 1);
  EXPECT_EQ(mappingSize(uint64_t{1} << 48, 4096).message(), "mmap too large");
}

TEST(MetaTest, ValidationOrderAndChoice) {
  Meta m;
  m.pageSize = 4096;
  m.root = 3;
  m.freelist = 2;
  m.highWater = 4;
  m.txid = 7;
  uint8_t rec[64];
  encodeMeta(m, rec);
  // The checksum comes with the encoded record, so the decoded copy, not m, is the valid base for
  // the damage below.
  Meta good = decodeMeta(rec);
  EXPECT_TRUE(validateMeta(good).ok());
  struct Case {
    const char* name;
    void (*damage)(Meta&);
    const char* error;
  };
  // The earlier rows carry several faults at once, and the message shows which check ran first.
  // The last row changes a field and leaves the checksum stale.
  const std::vector<Case> cases = {
      {"magic first", [](Meta& x) { x.magic = 1, x.version = 3, x.checksum = 0; },
       "invalid database"},
      {"then version", [](Meta& x) { x.version = 3, x.checksum = 0; }, "version mismatch"},
      {"then checksum", [](Meta& x) { x.checksum ^= 1; }, "checksum error"},
      {"any field is covered", [](Meta& x) { x.highWater += 1; }, "checksum error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meta bad = good;
    c.damage(bad);
    EXPECT_EQ(validateMeta(bad).message(), c.error);
  }
  Meta pair[2] = {good, good};
  struct Choice {
    uint64_t tx0, tx1;
    bool valid0, valid1;
    int chosen;
  };
  // The higher transaction wins among the valid records, a tie goes to record 0, and -1 means
  // neither is valid. The last row needs an unsigned comparison: read as signed, all bits set
  // would be -1 and lose to 1.
  for (Choice c : std::vector<Choice>{{4, 5, true, true, 1},
                                      {6, 5, true, true, 0},
                                      {5, 5, true, true, 0},
                                      {4, 5, true, false, 0},
                                      {6, 5, false, true, 1},
                                      {6, 5, false, false, -1},
                                      {~uint64_t{0}, 1, true, true, 0}}) {
    pair[0].txid = c.tx0;
    pair[1].txid = c.tx1;
    // Validity is passed in separately, so the changed txids need no new checksums.
    const bool valid[2] = {c.valid0, c.valid1};
    EXPECT_EQ(chooseMeta(pair, valid), c.chosen) << c.tx0 << " " << c.tx1;
  }
}

}  // namespace
}  // namespace qs::store
