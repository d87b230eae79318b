// queue-store check on damaged files, one fault each: files the store still opens (where only
// the full check sees the fault) and the store's own damaged fixtures (which it refuses); each
// fault must be named, with its page.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "registry/registry.hpp"
#include "store/fixture_writer.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"
#include "tool/check.hpp"
#include "tool/tool.hpp"

namespace qs::tool {
namespace {

namespace fs = std::filesystem;
using fixture::FileImage;
using Elem = FileImage::LeafElem;

// Page size of the hand-built files. A byte offset in the patches below is page number * P plus
// the offset within the page.
constexpr uint32_t P = 4096;

// A record as the registry encodes it, so that it decodes in the check; the name is derived from
// the id.
std::string rec(const std::string& id) {
  return registry::encodeMeta({id, "q" + id, 1, 2});
}
// Key and encoded id agree, as the check expects of a record; flags 0 makes it a plain value
// rather than a bucket.
Elem R(const std::string& id) {
  return {id, rec(id), 0};
}

// Finishes a file whose "queues" tree is at queuesRoot: the top-level leaf, a free list of free
// and both meta records (transactions 2 and 3, page 1 current).
void seal(FileImage& img, uint64_t queuesRoot, const std::vector<uint64_t>& free = {},
          std::vector<Elem> top = {}) {
  // A bucket value of 16 bytes whose first eight are the root page. With flags 1 on its element it
  // is read as a bucket, not as plain data.
  std::string qv(16, '\0');
  fixture::putU64(qv, 0, queuesRoot);
  top.push_back({"queues", qv, 1});
  // Keys out of order would be a second fault in the file, so extra elements such as "motd" are
  // sorted in with "queues".
  std::sort(top.begin(), top.end(), [](const Elem& a, const Elem& b) { return a.key < b.key; });
  const uint64_t root = img.addLeaf(top);
  const uint64_t fl = img.addFreelist(free);
  for (uint64_t tx : {2, 3}) {
    fixture::Meta m;
    m.mt_root = root;
    m.mt_freelist = fl;
    // Taken once the top-level leaf and the free list have their pages, so the mark covers them. A
    // page allocated after seal lies beyond it until the mark is patched.
    m.mt_highWater = img.pages();
    m.mt_txid = tx;
    // A transaction's record goes to the meta page of its parity: 2 to page 0 and 3 to page 1.
    // Both name the same tree, so the file keeps its records when either one is damaged.
    img.setMeta(int(tx % 2), m);
  }
}

// Two leaves of records under one branch, whose keys are the leaves' first keys.
FileImage twoLeaves(const std::vector<Elem>& a, const std::vector<Elem>& b,
                    std::vector<uint64_t> free = {}) {
  FileImage img(P);
  // Neither leaf may be empty, because the branch takes its keys from their front elements. Keys
  // are passed on as given, so a caller can build leaves that are out of order with one another.
  const uint64_t la = img.addLeaf(a), lb = img.addLeaf(b);
  seal(img, img.addBranch({{a.front().key, la}, {b.front().key, lb}}), free);
  return img;
}

// Pages are handed out in order of the calls: 0 and 1 meta, 2 and 3 the leaves, 4 the branch, 5
// the top-level leaf, 6 the free list. The page numbers in the patches and the expected findings
// rest on this layout.
FileImage good() {
  return twoLeaves({R("00000001"), R("00000002")}, {R("00000005"), R("00000006")});
}

// Rewrites the checksum of meta page slot so that it no longer validates.
void spoilMeta(FileImage& img, int slot) {
  // The checksum follows the 16-byte page header and the 56 record bytes it covers: 16 + 56 = 72.
  img.patchU64(uint64_t(slot) * P + 72, 12345);
}

// What one run of the tool left behind: exit status and both output streams.
struct Ran {
  int status;
  std::string out, err;
};

// Goes through the tool's own entry point with command-line arguments, so the tests see the status
// and text a user would get.
Ran check(const std::string& file) {
  std::ostringstream out, err;
  int status = run({"check", file}, out, err);
  return {status, out.str(), err.str()};
}

class CheckTest : public ::testing::Test {
 protected:
  // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
  // function that returns a string.
  std::string write(const FileImage& img, const std::string& name) {
    const std::string path = tmp_.path(name);
    EXPECT_TRUE(img.writeTo(path).ok());
    return path;
  }
  // googletest makes a new fixture object for each test, so files of the same name in two tests do
  // not meet.
  testutil::TempDir tmp_{"qs-check"};
};

// The fault cases below start from this shape and count output lines. If it drew a finding of its
// own, those counts would be off.
TEST_F(CheckTest, TheBaseFileIsGood) {
  const std::string file = write(good(), "good.db");
  Ran r = check(file);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, file + ": ok, 4 record(s)\n");
}

// Whatever shape the store's own commits give a file, check finds nothing in it: puts and
// deletes in random batches over small pages (deep trees, splits, merges, reused pages), with
// a large value now and then (overflow runs), checked after every few commits.
TEST_F(CheckTest, FilesTheStoreWritesAreGood) {
  const std::string file = tmp_.path("churn.db");
  store::Options o;
  o.pageSize = 1024;
  // A fixed seed, so that a failure in some round comes back on the next run.
  std::mt19937 rng(25);
  // The ids that should be in the file, kept in step with the puts and deletes; its size is the
  // record count that check must print.
  std::set<std::string> live;
  for (int round = 0; round < 40; ++round) {
    {
      // The store lives in this inner block, so it is closed before check reads the file and
      // opened again in the next round.
      auto db = store::open(file, o);
      ASSERT_TRUE(db.ok()) << db.message();
      for (int commit = 0; commit < 5; ++commit) {
        // live changes inside the transaction, before the commit is known to have worked. That
        // holds because a failed update ends the test below.
        auto r = db.value()->update([&](store::Tx& tx) -> Result<void> {
          auto b = tx.createBucketIfNotExists("queues");
          if (!b) return b.error();
          for (int i = 0; i < 60; ++i) {
            char id[9];
            // Just 4000 different ids for 12000 operations, so puts often replace an existing
            // record and deletes find something to remove.
            std::snprintf(id, sizeof id, "%08x", unsigned(rng() % 4000));
            // A delete needs both a one-in-three draw and an id that is present; otherwise the
            // same id is put.
            if (rng() % 3 == 0 && live.count(id)) {
              if (auto d = b->del(id); !d) return d;
              live.erase(id);
              continue;
            }
            std::string value = rec(id);
            // A name of 3000 characters does not fit in a 1024-byte page, so the value needs an
            // overflow run.
            if (rng() % 50 == 0) value = registry::encodeMeta({id, std::string(3000, 'x'), 1, 2});
            if (auto put = b->put(id, value); !put) return put;
            live.insert(id);
          }
          return {};
        });
        ASSERT_TRUE(r.ok()) << r.message();
      }
    }
    Ran r = check(file);
    ASSERT_EQ(r.status, 0) << "after round " << round << "\n" << r.out << r.err;
    // The whole output is compared, so a warning fails the test as well as a wrong count.
    EXPECT_EQ(r.out, file + ": ok, " + std::to_string(live.size()) + " record(s)\n");
  }
}

// Bytes flipped at random in a good file: the check never trips over them (the sanitizers watch),
// and whenever the store refuses the file, the check has found a fault that it refuses it for.
TEST_F(CheckTest, RandomDamageIsAlwaysFound) {
  const std::string bytes = good().bytes();
  std::mt19937 rng(7);
  // The pages that hold something: both meta records and the tree and free-list pages.
  const uint64_t used = 7 * P;
  int refusedByStore = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string damaged = bytes;
    // One to three flips. Two may hit the same bit and cancel out, or land in bytes nobody reads;
    // the store then opens the file and the check is asked for nothing.
    for (int flips = 1 + int(rng() % 3); flips > 0; --flips) {
      damaged[rng() % used] ^= char(1 << (rng() % 8));
    }
    const std::string file = tmp_.path("random.db");
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged; }
    auto checked = checkFile(file);
    // Damage has to come back as findings in a successful result, not as an error of the check
    // itself.
    ASSERT_TRUE(checked.ok()) << checked.message();
    // Any finding would not do: the check must have one marked as a fault the store refuses the
    // file for.
    const bool refusedSeen = std::any_of(checked->findings.begin(), checked->findings.end(),
                                         [](const Finding& f) { return f.refused; });
    auto db = store::open(file);
    if (!db) {
      ++refusedByStore;
      EXPECT_TRUE(refusedSeen) << "the store says " << db.message()
                               << "; the check found none of that";
    }
  }
  // If the store had refused none of the files, the comparison in the loop would never have run
  // and the test would prove nothing.
  EXPECT_GT(refusedByStore, 0);
}

// Faults the store does not see when it opens a file: the file serves, and only check tells.
TEST_F(CheckTest, FaultsInFilesThatOpen) {
  struct Case {
    const char* name;
    // A function rather than a ready image, so that each file is built when its case runs.
    std::function<FileImage()> make;
    // Starts with "warning: " for a lesser finding. If it ends in a space, just the beginning of
    // the line is compared.
    std::string finding;  // the line check writes after "FILE: "
  } cases[] = {
      {"keys descend across leaves",
       [] {
         // Each leaf is in order by itself and the branch keys 1 and 3 ascend. The fault shows
         // only when the end of page 2 is held against the start of page 3.
         return twoLeaves({R("00000001"), R("00000005")}, {R("00000003"), R("00000007")});
       },
       "page 2: its last key \"00000005\" is not below \"00000003\", the first key of the next "
       "page under page 4"},
      {"a branch key that is not its child's first key",
       [] {
         FileImage img(P);
         const uint64_t la = img.addLeaf({R("00000001"), R("00000002")});
         const uint64_t lb = img.addLeaf({R("00000005"), R("00000006")});
         // Key 4 lies between the 2 that ends the first leaf and the 5 that begins the second, so
         // the order still holds and the mismatch is the one fault.
         seal(img, img.addBranch({{"00000001", la}, {"00000004", lb}}));
         return img;
       },
       "page 3 begins with key \"00000005\", but its parent page 4 gives its first key as "
       "\"00000004\""},
      {"leaves at two levels",
       [] {
         FileImage img(P);
         const uint64_t la = img.addLeaf({R("00000001"), R("00000002")});
         const uint64_t lb = img.addLeaf({R("00000005"), R("00000006")});
         const uint64_t inner = img.addBranch({{"00000005", lb}});
         // The root branch, page 5, has leaf 2 at level 1 and branch 4 beside it, which puts leaf
         // 3 at level 2.
         seal(img, img.addBranch({{"00000001", la}, {"00000005", inner}}));
         return img;
       },
       "page 3 is a leaf at level 2, but the other leaves of bucket \"queues\" are at level 1"},
      {"a page neither in use nor free",
       [] {
         FileImage img(P);
         const uint64_t la = img.addLeaf({R("00000001"), R("00000002")});
         img.allocate();  // page 3: nobody's
         const uint64_t lb = img.addLeaf({R("00000005"), R("00000006")});
         seal(img, img.addBranch({{"00000001", la}, {"00000005", lb}}));
         return img;
       },
       "warning: page 3 is neither in use nor listed free (lost; compact leaves them out)"},
      {"free-list ids out of order",
       [] {
         FileImage img(P);
         const uint64_t a = img.allocate(), b = img.allocate();
         const uint64_t la = img.addLeaf({R("00000001"), R("00000002")});
         const uint64_t lb = img.addLeaf({R("00000005"), R("00000006")});
         // The two allocated pages are 2 and 3, which pushes the free list to page 8. They are
         // listed as 3, 2; Freelist::read sorts what it reads, so the store still opens the file.
         seal(img, img.addBranch({{"00000001", la}, {"00000005", lb}}), {b, a});
         return img;
       },
       "free-list page 8: the ids are not in ascending order (2 after 3)"},
      {"a free-list run longer than its ids need",
       [] {
         FileImage img = good();
         img.allocate();                 // page 7, behind the free list at 6
         // Byte 12 of the page header is the overflow count, the number of pages behind the first.
         img.patchU32(6 * P + 12, 1);    // the list's overflow takes it in
         for (uint64_t slot : {0, 1}) {  // and the high-water mark covers it
           img.patchU64(slot * P + 56, 8);
           std::string r = img.read(slot * P + 16, 56);
           // The high-water mark at byte 56 is among the 56 covered bytes, so the checksum is
           // computed after the patch. With a stale one both meta pages would be invalid and the
           // store would not open the file.
           img.patchU64(slot * P + 72, fixture::fnv1a(r.data(), r.size()));
         }
         return img;
       },
       "warning: free-list page 6: a run of 2 pages, where 0 ids take 1"},
      {"a record that does not decode",
       [] {
         // The expected line ends in a space because what follows is the decoder's own message,
         // which this test does not pin down.
         return twoLeaves({R("00000001"), {"00000002", "not json", 0}},
                          {R("00000005"), R("00000006")});
       },
       "record \"00000002\" does not decode: "},
      {"a record under another id",
       [] {
         // The value decodes, but names another id than its key, which gives a warning and not
         // damage.
         return twoLeaves({R("00000001"), {"00000002", rec("0000000f"), 0}},
                          {R("00000005"), R("00000006")});
       },
       "warning: record \"00000002\": its id is \"0000000f\""},
      {"a nested bucket among the records",
       [] {
         // The probe image serves just to make the value of an empty inline bucket; flag 1 then
         // turns the element into a bucket.
         FileImage probe(P);
         return twoLeaves({R("00000001"), {"00000002", probe.inlineValue({}), 1}},
                          {R("00000005"), R("00000006")});
       },
       "record \"00000002\": a nested bucket, not a record (page 2)"},
      {"the newer meta page damaged",
       [] {
         FileImage img = good();
         // Page 1 holds transaction 3, so the store falls back to transaction 2 and the finding
         // must say that a commit is lost.
         spoilMeta(img, 1);
         return img;
       },
       "warning: meta page 1 is damaged: checksum error; meta page 0 (transaction 2) serves, and "
       "the newer commit "
       "that page 1 names (transaction 3) is lost"},
      {"the older meta page damaged",
       [] {
         FileImage img = good();
         // Here the newer record survives, so the message ends without speaking of a lost commit.
         spoilMeta(img, 0);
         return img;
       },
       "warning: meta page 0 is damaged: checksum error; meta page 1 (transaction 3) serves"},
      {"a meta record in the other transaction's page",
       [] {
         FileImage img = good();
         // Byte 64 holds the transaction id. 5 is odd and belongs in page 1; the checksum is
         // renewed below, so that the misplaced transaction is the one fault.
         img.patchU64(0 * P + 64, 5);
         std::string r = img.read(16, 56);
         img.patchU64(72, fixture::fnv1a(r.data(), r.size()));
         return img;
       },
       "warning: meta page 0 holds transaction 5, whose record belongs in meta page 1"},
      {"a plain value in the top-level tree",
       [] {
         FileImage img(P);
         const uint64_t l = img.addLeaf({R("00000001")});
         // "queues" points straight at the leaf on page 2 here, without a branch, so the top-level
         // leaf comes out as page 3.
         seal(img, l, {}, {{"motd", "hello", 0}});
         return img;
       },
       "the top-level tree holds a plain value under \"motd\" (page 3)"},
      {"no bucket for the queues",
       [] {
         FileImage img(P);
         // Built by hand, because seal would add the "queues" bucket that has to be absent.
         const uint64_t root = img.addLeaf({{"other", img.inlineValue({}), 1}});
         const uint64_t fl = img.addFreelist({});
         for (uint64_t tx : {2, 3}) {
           fixture::Meta m;
           m.mt_root = root;
           m.mt_freelist = fl;
           m.mt_highWater = img.pages();
           m.mt_txid = tx;
           img.setMeta(int(tx % 2), m);
         }
         return img;
       },
       "no bucket \"queues\" in the top-level tree"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write(c.make(), "fault" + std::to_string(++n) + ".db");
    // rfind from position 0 tests for a prefix.
    const bool isWarning = c.finding.rfind("warning: ", 0) == 0;
    Ran r = check(file);
    // A warning alone gives status 1 too.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The line break is part of the search, so that extra text after the finding fails the case,
    // except where just its beginning is given.
    EXPECT_NE(r.out.find(file + ": " + c.finding + (c.finding.back() == ' ' ? "" : "\n")),
              std::string::npos)
        << r.out;
    // One fault: nothing else is reported besides it and the summary.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), isWarning ? 2 : 3) << r.out;
    // A fault adds a line that says the file is damaged, hence three lines against two for a
    // warning.
    if (!isWarning) {
      EXPECT_NE(r.out.find("\n" + file + " is damaged: "), std::string::npos) << r.out;
    }
    // The store itself opens every one of them.
    auto db = store::open(file);
    EXPECT_TRUE(db.ok()) << db.message();
  }
}

// The store's damaged fixtures, which it refuses to open: check names each fault and its page,
// and its last line is the one the server logs when the store does not open.
TEST_F(CheckTest, FaultsTheStoreRefuses) {
  // Each value is a piece of the output that must occur, often the beginning of a line. The range
  // "pages 2..7" follows from a high-water mark of 8: the two meta pages are left out and the last
  // page is the mark less one. In the same way 65534 ids cannot fit in one page of 4096 bytes,
  // which has room for (4096 - 16) / 8 = 510.
  const std::map<std::string, std::string> expected = {
      {"bad_checksum.db",
       "no valid meta page (meta page 0: checksum error; meta page 1: checksum error)"},
      {"bad_magic.db", "no meta record anywhere: this is not a store file"},
      {"bad_version.db",
       "no valid meta page (meta page 0: format version 3, not 2; meta page 1: format version 3"},
      {"branch_child_beyond_high_water.db",
       "page 5 element 0: child page 1000 is outside pages 2..7"},
      {"branch_child_is_itself.db", "page 5 is reached twice (from page 6 and from page 5)"},
      {"branch_cycle_to_root.db", "page 8 is reached twice (from page 9 and from page 6)"},
      {"branch_empty.db", "page 5 is a branch page without elements"},
      {"branch_key_size_outside_page.db",
       "page 5 element 1: its key or value runs past the end of the page"},
      {"bucket_cycle_to_top.db", "page 6 is reached twice (from the meta record and from page 5)"},
      {"bucket_value_long_with_root.db",
       "page 6 element 1 (bucket \"queues\"): a bucket value with both a root page"},
      {"bucket_value_short.db", "page 6 element 1 (bucket \"queues\"): a bucket value of 10 bytes"},
      {"freelist_beyond_high_water.db", "meta page 1: free-list page 100 outside pages 2..7"},
      {"freelist_count_outside_page.db",
       "free-list page 7: its 65534 ids do not fit in its run of 1 page"},
      {"freelist_flags_leaf.db", "page 7 is not a free-list page (a leaf page)"},
      {"freelist_lists_beyond_high_water.db", "the free list names page 500, outside pages 2..7"},
      {"freelist_lists_meta_page.db", "the free list names page 1, outside pages 2..7"},
      {"freelist_lists_page_in_use.db", "page 3 is listed free but in use (reached from page 5)"},
      {"freelist_long_count_huge.db", "free-list page 7: its 1099511627776 ids do not fit"},
      {"freelist_long_count_negative.db",
       "free-list page 7: its count 9223372036854775808 does not fit"},
      {"freelist_page_id_mismatch.db", "free-list page 7 has page id 3 in its header"},
      {"high_water_beyond_file.db",
       "meta page 1 (transaction 3) names 1000 pages, but the file holds 8"},
      {"inline_count_outside_value.db",
       "the inline bucket \"other\" in page 6: its 200 elements do not fit"},
      {"inline_holds_bucket.db", "the inline bucket \"other\" in page 6 element 0: flags 0x1"},
      {"inline_position_outside_value.db",
       "the inline bucket \"other\" in page 6 element 0: its key or value runs past"},
      {"keys_out_of_order.db",
       "page 3: keys out of order at element 1 (\"9a1b2c3d\" before \"1b2c3d4e\")"},
      {"leaf_count_outside_page.db", "page 3: its 1000 elements do not fit in its 4096 bytes"},
      {"leaf_key_size_past_page.db",
       "page 3 element 0: its key or value runs past the end of the page"},
      {"leaf_overflow_huge.db",
       "page 3: its run of 16777216 pages goes past the high-water mark 8"},
      {"leaf_position_outside_page.db",
       "page 3 element 1: its key or value runs past the end of the page"},
      {"leaf_value_size_huge.db",
       "page 4 element 0: its key or value runs past the end of the page"},
      {"meta0_version_meta1_checksum.db",
       "no valid meta page (meta page 0: format version 7, not 2;"},
      {"nested_flags_meta.db", "page 4 is not a tree page (a meta page)"},
      {"nested_page_id_mismatch.db", "page 3 has page id 4 in its header"},
      {"nested_root_is_meta_page.db",
       "page 6 element 1 (bucket \"queues\"): root page 1 is outside pages 2..7"},
      {"page_size_huge.db", "the meta record names page size 2147483648, which no store file has"},
      {"page_size_odd.db", "the meta record names page size 3000, which no store file has"},
      {"page_size_zero.db", "the meta record names page size 0, which no store file has"},
      {"root_beyond_high_water.db", "meta page 0: root page 50 outside pages 2..7"},
      {"root_flags_two_kinds.db", "page 6 is not a tree page (flags 0x3)"},
      {"root_is_freelist.db", "page 7 is not a tree page (a free-list page)"},
      {"root_is_meta_page.db", "meta page 0: root page 1 outside pages 2..7"},
      {"root_page_id_mismatch.db", "page 6 has page id 9 in its header"},
      {"size_100.db", "the file is 100 bytes, shorter than its two meta pages of 4096 bytes"},
      {"truncated_one_and_a_half_pages.db",
       "the file is 6144 bytes, shorter than its two meta pages"},
      {"truncated_tree.db", "meta page 1 (transaction 3) names 8 pages, but the file holds 5"},
      {"zeros_one_page.db", "no meta record anywhere: this is not a store file"},
  };
  // The folder drives the loop, not the map, so a fixture added there without an entry above fails
  // the test.
  for (const auto& entry : fs::directory_iterator(QS_STORE_FIXTURES)) {
    if (entry.path().extension() != ".db") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    auto want = expected.find(name);
    ASSERT_NE(want, expected.end()) << "a new fixture needs its expected finding here";
    const std::string file = entry.path().string();
    Ran r = check(file);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(want->second), std::string::npos) << r.out;
    // The server's words for the same file end the report.
    auto copy = tmp_.path(name);
    // The store is given a copy, so whatever opening does to a file, the fixture stays as it is.
    fs::copy_file(file, copy);
    auto refused = store::open(copy);
    ASSERT_FALSE(refused.ok());
    // The line is made with the fixture's path, not the copy's, since it has to equal the one
    // check printed for the fixture.
    const std::string line = openFailure(file, refused.message(), copy);
    // These are the two endings a refused file can have here; a failure to open for some other
    // reason, such as a missing file, must not pass as damage.
    EXPECT_TRUE(line.find(" is damaged: ") != std::string::npos ||
                line.ends_with(" is not a store file"))
        << line;
    // The leading line break makes this the whole last line and requires at least one line of
    // findings before it.
    EXPECT_TRUE(r.out.ends_with("\n" + line + "\n")) << r.out << "\nserver: " << line;
  }
}

}  // namespace
}  // namespace qs::tool
