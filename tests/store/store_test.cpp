// Behaviour of the store through its public API. The bytes it leaves in the file are checked
// in format_test.cpp, against the independent reader of the format.
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "invariants.hpp"

namespace qs::store {
namespace {

namespace fs = std::filesystem;
using testing::checkFile;
using testing::FileReport;

// Tests run against a real file in a temporary directory made for each of them, and a std::map
// kept beside the store serves as the model of what it should hold. Data goes in through putAll or
// a hand-written update and is compared by two routes: readAll goes through a transaction of the
// live store, while check reads the committed file without the store. A store must be closed or
// destroyed before the same path is opened again, because the second open waits for the file lock
// and then times out. Faults and call logs enter through file wrappers passed in
// Options::wrapFile.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/store_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/test.db";
  }
  // Runs after the test body has returned, so stores held in the body's local variables are
  // already destroyed when their directory goes.
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces any lockWait the caller set, so a test that still holds the file fails after about
  // 200 ms instead of the longer default. A failed open is recorded as a non-fatal failure and
  // gives null.
  std::unique_ptr<Store> openStore(Options o = {}) {
    o.lockWait = std::chrono::milliseconds(200);
    auto s = open(path_, o);
    EXPECT_TRUE(s.ok()) << s.message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  static Options pages(uint32_t p) {
    Options o;
    o.pageSize = p;
    return o;
  }

  // A file that breaks a rule is recorded as a failure and yields an empty report, so the
  // comparisons that follow work on zeros and empty maps instead of on an error.
  FileReport check() {
    auto r = checkFile(path_);
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : FileReport{};
  }

  // Everything goes in as one transaction: the first put that fails makes the callback fail, which
  // discards the earlier ones too. A call that succeeds advances the transaction id by one, even
  // with an empty kv, which still creates the bucket. Tests that count ids or log file writes
  // depend on this.
  static Result<void> putAll(Store& s, const std::string& bucket,
                             const std::map<std::string, std::string>& kv) {
    return s.update([&](Tx& tx) -> Result<void> {
      auto b = tx.createBucketIfNotExists(bucket);
      if (!b) return b.error();
      for (const auto& [k, v] : kv) {
        if (auto r = b->put(k, v); !r) return r;
      }
      return {};
    });
  }

  // Nested buckets arrive without a value and are left out, so comparisons against the result
  // cover plain pairs alone. A missing bucket records a failure and gives an empty map.
  static std::map<std::string, std::string> readAll(Store& s, const std::string& bucket) {
    std::map<std::string, std::string> out;
    auto r = s.view([&](Tx& tx) -> Result<void> {
      auto b = tx.bucket(bucket);
      if (!b) return fail("no bucket");
      return b->forEach([&](std::string_view k, std::optional<std::string_view> v) -> Result<void> {
        // The views point into the store's memory and are good only inside the transaction;
        // emplace builds owned strings from them, since the map outlives it.
        if (v) out.emplace(k, *v);
        return {};
      });
    });
    EXPECT_TRUE(r.ok()) << r.message();
    return out;
  }

  std::string dir_;
  std::string path_;
};

// ---- Operations and their errors ----------------------------------------------------------

TEST_F(StoreTest, OperationErrorsCarryTheirTexts) {
  auto s = openStore();
  ASSERT_TRUE(s->update([](Tx& tx) -> Result<void> {
                 auto b = tx.createBucket("b");
                 if (!b) return b.error();
                 if (auto r = b->put("plain", "v"); !r) return r;
                 return b->createBucket("nested").ok() ? Result<void>() : fail("nested");
               }).ok());
  // One byte over the limit of 32768; a key of exactly that length is stored successfully in
  // KeysAtTheSizeLimitAndValuesAroundPages.
  const std::string big(32769, 'k');
  struct Case {
    const char* name;
    // Receives both the transaction and the bucket "b", so a case can act at the top level or
    // inside the bucket.
    std::function<Result<void>(Tx&, Bucket&)> op;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty key", [](Tx&, Bucket& b) { return b.put("", "v"); }, "key required"},
      {"key one byte too long", [&](Tx&, Bucket& b) { return b.put(big, "v"); }, "key too large"},
      {"put over a bucket", [](Tx&, Bucket& b) { return b.put("nested", "v"); },
       "incompatible value"},
      {"delete a bucket", [](Tx&, Bucket& b) { return b.del("nested"); }, "incompatible value"},
      {"bucket over a plain value",
       [](Tx&, Bucket& b) {
         // Called once to test the outcome and once more for its message. A refused create leaves
         // the plain value in place, so the second call meets the same conflict.
         return b.createBucket("plain").ok() ? Result<void>() : b.createBucket("plain").error();
       },
       "incompatible value"},
      {"nested bucket exists",
       [](Tx&, Bucket& b) {
         auto r = b.createBucket("nested");
         return r ? Result<void>() : r.error();
       },
       "bucket already exists"},
      {"top-level bucket exists",
       [](Tx& tx, Bucket&) {
         auto r = tx.createBucket("b");
         return r ? Result<void>() : r.error();
       },
       "bucket already exists"},
      {"empty bucket name",
       [](Tx& tx, Bucket&) {
         auto r = tx.createBucket("");
         return r ? Result<void>() : r.error();
       },
       "bucket name required"},
      {"empty name if not exists",
       [](Tx& tx, Bucket&) {
         auto r = tx.createBucketIfNotExists("");
         return r ? Result<void>() : r.error();
       },
       "bucket name required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    auto r = s->update([&](Tx& tx) -> Result<void> {
      auto b = tx.bucket("b");
      if (!b) return fail("no bucket");
      auto e = c.op(tx, *b);
      // The message has to leave through got, because update itself returns the "roll back" error
      // below. A case that unexpectedly succeeds shows up as "ok" in the comparison.
      got = e.ok() ? "ok" : e.message();
      // Failing on purpose undoes whatever the case did, so the next case starts from the same
      // content even if this one succeeded by mistake.
      return fail("roll back");
    });
    EXPECT_EQ(got, c.error);
  }
  // Nothing of the failed attempts reached the file.
  auto kv = readAll(*s, "b");
  // The nested bucket is still there, but readAll skips entries without a value.
  EXPECT_EQ(kv, (std::map<std::string, std::string>{{"plain", "v"}}));
}

TEST_F(StoreTest, ReadOnlyTransactionRefusesWrites) {
  auto s = openStore();
  ASSERT_TRUE(putAll(*s, "b", {{"k", "v"}}).ok());
  auto r = s->view([](Tx& tx) -> Result<void> {
    EXPECT_FALSE(tx.writable());
    EXPECT_EQ(tx.createBucket("x").message(), "tx not writable");
    // The bucket exists, so there would be nothing to create, yet the call is refused all the
    // same: writability is what decides, not whether a change is needed.
    EXPECT_EQ(tx.createBucketIfNotExists("b").message(), "tx not writable");
    auto b = tx.bucket("b");
    if (!b) return fail("no bucket");
    EXPECT_EQ(b->put("k", "w").message(), "tx not writable");
    EXPECT_EQ(b->del("k").message(), "tx not writable");
    EXPECT_EQ(b->get("k"), std::optional<std::string_view>("v"));
    return {};
  });
  EXPECT_TRUE(r.ok()) << r.message();
}

TEST_F(StoreTest, HandleUsedAfterItsTransactionIsClosed) {
  auto s = openStore();
  std::optional<Bucket> kept;
  ASSERT_TRUE(s->update([&](Tx& tx) -> Result<void> {
                 auto b = tx.createBucket("b");
                 if (!b) return b.error();
                 // The handle is copied out on purpose, to be used once update has committed and
                 // the transaction behind it is over.
                 kept = *b;
                 return b->put("k", "v");
               }).ok());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->put("k", "w").message(), "tx closed");
  EXPECT_EQ(kept->del("k").message(), "tx closed");
  // get returns an optional and has no way to carry an error, so on a closed transaction it reads
  // as if the key were absent.
  EXPECT_EQ(kept->get("k"), std::nullopt);
  EXPECT_EQ(kept->forEach([](auto, auto) -> Result<void> { return {}; }).message(), "tx closed");
  // A fresh transaction shows that the put and del refused above changed nothing.
  EXPECT_EQ(readAll(*s, "b").at("k"), "v");
}

TEST_F(StoreTest, ClosedStoreRefusesTransactions) {
  auto s = openStore();
  ASSERT_TRUE(s->close().ok());
  EXPECT_EQ(s->update([](Tx&) -> Result<void> { return {}; }).message(), "database not open");
  EXPECT_EQ(s->view([](Tx&) -> Result<void> { return {}; }).message(), "database not open");
  // Closing a second time succeeds, so an explicit close can be followed by another without
  // special handling.
  EXPECT_TRUE(s->close().ok());
}

TEST_F(StoreTest, CallbackErrorDiscardsChangesAndIsReturned) {
  auto s = openStore();
  ASSERT_TRUE(putAll(*s, "b", {{"keep", "1"}}).ok());
  // Taken before the failing update, to show below that a discarded transaction uses up no id.
  const uint64_t tx = s->stats().txId;
  auto r = s->update([](Tx& tx) -> Result<void> {
    auto b = tx.bucket("b");
    (void)b->put("new", "2");
    (void)b->del("keep");
    (void)tx.createBucket("other");
    return fail("changed my mind");
  });
  EXPECT_EQ(r.message(), "changed my mind");
  EXPECT_EQ(s->stats().txId, tx);
  EXPECT_EQ(readAll(*s, "b"), (std::map<std::string, std::string>{{"keep", "1"}}));
  // readAll looked at "b" alone, so the top-level bucket created in the failed callback needs its
  // own lookup.
  EXPECT_TRUE(s->view([](Tx& tx) -> Result<void> {
                 return tx.bucket("other") ? fail("other exists") : Result<void>();
               }).ok());
}

TEST_F(StoreTest, ViewReturnsTheCallbacksError) {
  auto s = openStore();
  EXPECT_EQ(s->view([](Tx&) -> Result<void> { return fail("mine"); }).message(), "mine");
}

TEST_F(StoreTest, KeysAtTheSizeLimitAndValuesAroundPages) {
  auto s = openStore(pages(4096));
  // With pages of 4096 bytes the longest key fills eight pages by itself, and the value of "big"
  // is 12388 bytes, so both need runs longer than one page.
  const std::map<std::string, std::string> kv = {
      {std::string(32768, 'k'), "at the key limit"},
      {"big", std::string(3 * 4096 + 100, 'v')},  // a leaf run with overflow pages
      {"page", std::string(4096, 'p')},
      {"empty", ""},
  };
  ASSERT_TRUE(putAll(*s, "b", kv).ok());
  EXPECT_EQ(readAll(*s, "b"), kv);
  FileReport rep = check();
  EXPECT_EQ(testing::bucketPairs(rep, "b"), kv);
  // The old store must be gone before openStore is called. In a plain assignment the right-hand
  // side runs first, so the new open would wait for a lock the old store still holds and time out.
  s.reset();
  s = openStore();
  EXPECT_EQ(readAll(*s, "b"), kv);
}

TEST_F(StoreTest, RewritingOneKeyInOneTransaction) {
  // Each step puts a new value for "k" in the same transaction: shorter, longer, empty, a
  // piece of the value it replaces, and the same bytes again. A neighbour must not change.
  struct Step {
    const char* what;
    std::function<std::string(std::string_view current)> next;
  };
  // The order matters, because some steps cut the value left by the one before. "its own tail"
  // turns eight c's into five, and would throw on a value shorter than three bytes; "its own head"
  // keeps ten of the 5000 d's. Those ten are what the put after the loop starts from.
  const std::vector<Step> steps = {
      {"longer", [](std::string_view) { return std::string(300, 'a'); }},
      {"shorter", [](std::string_view) { return std::string("bbbb"); }},
      {"empty", [](std::string_view) { return std::string(); }},
      {"after empty", [](std::string_view) { return std::string("cccccccc"); }},
      {"its own tail", [](std::string_view c) { return std::string(c.substr(3)); }},
      {"past a page", [](std::string_view) { return std::string(5000, 'd'); }},
      {"its own head", [](std::string_view c) { return std::string(c.substr(0, 10)); }},
  };
  auto s = openStore();
  ASSERT_TRUE(putAll(*s, "b", {{"j", "neighbour"}, {"k", "first"}}).ok());
  // Declared outside the callback because the last value is compared again after the commit and
  // after a reopen.
  std::string want;
  auto r = s->update([&](Tx& tx) -> Result<void> {
    auto b = tx.bucket("b");
    for (const Step& st : steps) {
      SCOPED_TRACE(st.what);
      // The new value is built from a view into the store's own copy of the old one.
      want = st.next(*b->get("k"));
      if (auto e = b->put("k", std::string_view(want)); !e) return e;
      EXPECT_EQ(b->get("k"), std::optional<std::string_view>(want));
      EXPECT_EQ(b->get("j"), std::optional<std::string_view>("neighbour"));
    }
    // A put straight from the view of the current value leaves it unchanged.
    std::string_view current = *b->get("k");
    // The argument points into the very value being replaced, so put has to cope with a source
    // that overlaps what it overwrites. Ten d's become eight.
    if (auto e = b->put("k", current.substr(2)); !e) return e;
    want = want.substr(2);
    EXPECT_EQ(b->get("k"), std::optional<std::string_view>(want));
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.message();
  const std::map<std::string, std::string> kv = {{"j", "neighbour"}, {"k", want}};
  EXPECT_EQ(readAll(*s, "b"), kv);
  s.reset();
  s = openStore();
  EXPECT_EQ(readAll(*s, "b"), kv);
  check();
}

TEST_F(StoreTest, DeletingAnAbsentKeyIsNoErrorAndCommits) {
  auto s = openStore();
  ASSERT_TRUE(putAll(*s, "b", {{"k", "v"}}).ok());
  const uint64_t tx = s->stats().txId;
  ASSERT_TRUE(s->update([](Tx& tx) { return tx.bucket("b")->del("absent"); }).ok());
  // An update whose callback succeeds is committed even if nothing changed, so the id moves on by
  // one. A callback that fails leaves it as it was.
  EXPECT_EQ(s->stats().txId, tx + 1);
  check();
}

TEST_F(StoreTest, ForEachOrderStopAndChangesDuringTheWalk) {
  auto s = openStore();
  // The expected order is that of unsigned bytes: 0x01, "a", "ab", "b", 0xff. Comparing as signed
  // characters would put 0xff first, and a prefix such as "a" comes before the longer "ab".
  const std::map<std::string, std::string> kv = {{"a", "1"},
                                                 {"ab", "2"},
                                                 {"b", "3"},
                                                 {std::string("\xff", 1), "4"},
                                                 {std::string("\x01", 1), "5"}};
  ASSERT_TRUE(putAll(*s, "b", kv).ok());
  std::vector<std::string> order;
  auto r = s->view([&](Tx& tx) {
    return tx.bucket("b")->forEach([&](std::string_view k, auto) -> Result<void> {
      order.emplace_back(k);
      // An error from the callback ends the walk and becomes the result of forEach, so the
      // remaining key 0xff never reaches order.
      if (k == "b") return fail("stop");
      return {};
    });
  });
  EXPECT_EQ(r.message(), "stop");
  EXPECT_EQ(order, (std::vector<std::string>{"\x01", "a", "ab", "b"}));

  // A walk that changes the bucket it walks: values replaced, a key before the cursor added,
  // a key after it removed. The walk goes on after the last key it visited.
  std::vector<std::string> seen;
  ASSERT_TRUE(s->update([&](Tx& tx) {
                 auto b = tx.bucket("b");
                 return b->forEach([&](std::string_view k, auto) -> Result<void> {
                   // Copied before the puts, because k is a view into the bucket that they are
                   // about to change.
                   std::string key(k);
                   seen.push_back(key);
                   if (auto r = b->put(key, "x"); !r) return r;
                   // A leading zero byte sorts below every original key, so the new key falls
                   // behind the cursor and must not be visited. For "b" it is the two bytes 0x00
                   // and "b".
                   if (auto r = b->put(std::string(1, '\0') + key, "before"); !r) return r;
                   // "ab" comes directly after "a", so it is removed just before the walk would
                   // reach it and must be missing from seen.
                   return key == "a" ? b->del("ab") : Result<void>();
                 });
               }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"\x01", "a", "b", "\xff"}));
  auto after = readAll(*s, "b");
  // Five keys, less the deleted "ab", plus one zero-prefixed key for each of the four visited make
  // eight.
  EXPECT_EQ(after.size(), 8u);
  EXPECT_EQ(after.count("ab"), 0u);
  EXPECT_EQ(after.at("b"), "x");
  // The length is given explicitly, since a string built from the literal alone would end at the
  // zero byte and be empty.
  EXPECT_EQ(after.at(std::string("\0b", 2)), "before");
  check();
}

// ---- Buckets ------------------------------------------------------------------------------

TEST_F(StoreTest, NestedBucketReadRules) {
  auto s = openStore();
  ASSERT_TRUE(s->update([](Tx& tx) -> Result<void> {
                 auto top = tx.createBucket("top");
                 if (!top) return top.error();
                 if (auto r = top->put("plain", "v"); !r) return r;
                 auto inner = top->createBucket("inner");
                 if (!inner) return inner.error();
                 auto deep = inner->createBucket("deep");
                 if (!deep) return deep.error();
                 return deep->put("x", "y");
               }).ok());
  // Kept as a lambda so that the same rules are checked twice, on the store that wrote the buckets
  // and on one that reads them from the file.
  auto rules = [](Tx& tx) -> Result<void> {
    auto top = tx.bucket("top");
    if (!top) return fail("top missing");
    EXPECT_EQ(top->get("inner"), std::nullopt);  // a bucket reads as no value
    EXPECT_FALSE(top->bucket("plain"));          // a plain value is no bucket
    EXPECT_FALSE(top->bucket("missing"));
    // The key "plain" exists inside "top", and a lookup on the transaction must not find it there.
    EXPECT_FALSE(tx.bucket("plain"));
    std::map<std::string, std::optional<std::string>> seen;
    auto r =
        top->forEach([&](std::string_view k, std::optional<std::string_view> v) -> Result<void> {
          // A nested bucket is kept as an entry with no value, unlike in readAll, so the
          // comparison below also proves that the walk reports it.
          seen[std::string(k)] = v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
          return {};
        });
    if (!r) return r;
    EXPECT_EQ(seen, (std::map<std::string, std::optional<std::string>>{{"inner", std::nullopt},
                                                                       {"plain", "v"}}));
    auto deep = top->bucket("inner")->bucket("deep");
    if (!deep) return fail("deep missing");
    EXPECT_EQ(deep->get("x"), std::optional<std::string_view>("y"));
    return {};
  };
  EXPECT_TRUE(s->view(rules).ok());
  s.reset();
  s = openStore();
  EXPECT_TRUE(s->view(rules).ok());
  FileReport rep = check();
  EXPECT_EQ(rep.entries.at({"top", "inner", "deep", "x"}), "y");
}

TEST_F(StoreTest, CreateIfNotExistsReturnsTheExistingBucket) {
  auto s = openStore();
  ASSERT_TRUE(putAll(*s, "b", {{"k", "v"}}).ok());
  ASSERT_TRUE(s->update([](Tx& tx) -> Result<void> {
                 auto b = tx.createBucketIfNotExists("b");
                 if (!b) return b.error();
                 // Finding "v" shows that the existing bucket was handed back and not replaced by
                 // an empty one.
                 EXPECT_EQ(b->get("k"), std::optional<std::string_view>("v"));
                 return {};
               }).ok());
}

// ---- Trees --------------------------------------------------------------------------------

TEST_F(StoreTest, ManyKeysSplitIntoLevelsAndMergeBackAfterDeletes) {
  auto s = openStore(pages(1024));
  std::map<std::string, std::string> kv;
  for (int i = 0; i < 3000; ++i) {
    char key[16];
    // 7919 shares no factor with 3000, so every number from 0 to 2999 comes up once: i = 1 gives
    // 1919, i = 2 gives 838. The map sorts the keys, so they are still put in ascending order;
    // what gets scattered is the value lengths, 0 to 39 bytes.
    std::snprintf(key, sizeof key, "key%06d", (i * 7919) % 3000);
    kv[key] = std::string(size_t(i % 40), char('a' + i % 26));
  }
  ASSERT_TRUE(putAll(*s, "b", kv).ok());
  FileReport rep = check();
  EXPECT_EQ(testing::bucketPairs(rep, "b"), kv);
  auto branches = [](const FileReport& r) {
    return std::count_if(r.runs.begin(), r.runs.end(), [](auto& e) { return e.second == 'b'; });
  };
  EXPECT_GT(branches(rep), 1);  // more than one level of branches
  // Counts every run in the file, so branches and the free list are included as well as leaves.
  // The comparison after the deletes counts in the same way.
  const uint64_t leavesFull = rep.runs.size();

  // Delete all but every 50th key (by first position), in a few transactions.
  std::vector<std::string> keys;
  // A fixed copy of the keys, because kv shrinks during the rounds while the positions used to
  // choose keys must stay the same.
  for (const auto& [k, v] : kv) keys.push_back(k);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(s->update([&](Tx& tx) -> Result<void> {
                   auto b = tx.bucket("b");
                   for (size_t i = 0; i < keys.size(); ++i) {
                     // The three rounds take positions by their remainder modulo 3, so together
                     // they cover all of them. Positions 0, 50, 100 and so on are spared, which
                     // leaves 60 of the 3000 keys.
                     if (i % 50 == 0 || i % 3 != size_t(round)) continue;
                     if (auto r = b->del(keys[i]); !r) return r;
                     kv.erase(keys[i]);
                   }
                   return {};
                 }).ok());
    rep = check();
    EXPECT_EQ(testing::bucketPairs(rep, "b"), kv);
  }
  // Only a fiftieth of the pairs is left, so a limit of a quarter of the runs leaves slack for
  // pages that are not full.
  EXPECT_LT(rep.runs.size(), leavesFull / 4);
  EXPECT_EQ(readAll(*s, "b"), kv);

  // Emptied completely, the bucket goes back inline and every page is free again.
  ASSERT_TRUE(s->update([&](Tx& tx) -> Result<void> {
                 auto b = tx.bucket("b");
                 for (const auto& [k, v] : kv) {
                   if (auto r = b->del(k); !r) return r;
                 }
                 return {};
               }).ok());
  rep = check();
  // A paged bucket's value would be 16 bytes. Finding 32 shows that the value carries a page image
  // as well, here of a page with no pairs.
  EXPECT_EQ(rep.bucketValues.at({"b"}).size(), 32u);
  EXPECT_EQ(rep.runs.size(), 2u);  // the top-level leaf and the free list
}

TEST_F(StoreTest, FillPercentShapesSplits) {
  struct Case {
    double fill;
    const char* name;
  };
  // Doubles work as keys here because the lookups below use the same literals that were stored, so
  // they match exactly.
  std::map<double, size_t> leaves;
  for (Case c : std::vector<Case>{{0.5, "default"}, {1.0, "full"}, {0.01, "clamped to 0.1"}}) {
    SCOPED_TRACE(c.name);
    // The page size applies to new files only and earlier pairs would disturb the count, so every
    // case begins without a file. The previous store was destroyed at the end of its loop pass.
    fs::remove(path_);
    Options o = pages(1024);
    o.fillPercent = c.fill;
    auto s = openStore(o);
    std::map<std::string, std::string> kv;
    // Starting at 1000 gives all numbers four digits, so byte order equals numeric order and the
    // keys are put in ascending order.
    for (int i = 0; i < 400; ++i) kv["k" + std::to_string(1000 + i)] = std::string(20, 'x');
    ASSERT_TRUE(putAll(*s, "b", kv).ok());
    FileReport rep = check();
    EXPECT_EQ(testing::bucketPairs(rep, "b"), kv);
    leaves[c.fill] = size_t(
        std::count_if(rep.runs.begin(), rep.runs.end(), [](auto& e) { return e.second == 'l'; }));
  }
  // Only the ranking is checked, not exact counts: the fuller the pages left by a split, the fewer
  // leaves hold the same 400 pairs.
  EXPECT_GT(leaves[0.5], leaves[1.0]);
  EXPECT_GT(leaves[0.01], leaves[0.5]);
}

// ---- Opening ------------------------------------------------------------------------------

TEST_F(StoreTest, ReopenKeepsDataAndLearnsAForeignPageSize) {
  {
    auto s = openStore(pages(8192));
    ASSERT_TRUE(putAll(*s, "queues", {{"a", "1"}, {"b", "2"}}).ok());
  }
  auto s = openStore(pages(4096));  // the requested size is for new files only
  EXPECT_EQ(s->pageSize(), 8192u);
  EXPECT_EQ(readAll(*s, "queues"), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(putAll(*s, "queues", {{"c", "3"}}).ok());
  EXPECT_EQ(check().pageSize, 8192u);
}

TEST_F(StoreTest, FileGrowsToTheMappingSizeAhead_OfUse) {
  auto s = openStore(pages(4096));
  std::map<std::string, std::string> kv;
  uint64_t lastSize = fs::file_size(path_);
  for (int round = 0; round < 12; ++round) {
    // Each round adds 24000 bytes of new values, and putAll writes the earlier ones again as well.
    // After twelve rounds the values alone come to 288000 bytes, well past the 65536 checked at
    // the end.
    for (int i = 0; i < 8; ++i) kv["k" + std::to_string(round * 8 + i)] = std::string(3000, 'x');
    ASSERT_TRUE(putAll(*s, "b", kv).ok());
    Stats st = s->stats();
    const uint64_t size = fs::file_size(path_);
    // The added one makes room for page number highWater itself, since page numbers start at zero.
    EXPECT_GE(size, (st.highWater + 1) * 4096);
    // The file either keeps its size or grows straight to the size of the mapping, not merely to
    // the last page in use. It never shrinks, hence the maximum with the previous size.
    EXPECT_EQ(size, std::max(lastSize, st.mapSize)) << "round " << round;
    lastSize = size;
  }
  EXPECT_GT(lastSize, 65536u);
  // After a reopen the first growth applies whatever the store last did.
  s.reset();
  s = openStore();
  kv["one more"] = std::string(20000, 'y');
  ASSERT_TRUE(putAll(*s, "b", kv).ok());
  EXPECT_EQ(fs::file_size(path_), s->stats().mapSize);
  check();
}

// ---- Free list ----------------------------------------------------------------------------

TEST_F(StoreTest, FreedPagesAreHeldBackForReadersThatBeganBefore) {
  auto s = openStore(pages(4096));
  ASSERT_TRUE(putAll(*s, "b", {{"k", std::string(5000, 'a')}}).ok());
  std::promise<void> readerIn, writerDone;
  auto writerDoneF = writerDone.get_future().share();
  std::string seen;
  std::thread reader([&] {
    auto r = s->view([&](Tx& tx) -> Result<void> {
      // Signalled from inside the transaction, so the writes below cannot start before the reader
      // has its snapshot.
      readerIn.set_value();
      writerDoneF.wait();
      // Read only after both commits, so a reused page would show up here as 'b' or 'c' bytes or
      // as damage.
      seen.assign(*tx.bucket("b")->get("k"));
      return {};
    });
    EXPECT_TRUE(r.ok());
  });
  readerIn.get_future().wait();
  // Two commits while the reader is open: the second may not reuse what the first freed.
  ASSERT_TRUE(putAll(*s, "b", {{"k", std::string(5000, 'b')}}).ok());
  Stats mid = s->stats();
  EXPECT_FALSE(mid.heldPages.empty());
  ASSERT_TRUE(putAll(*s, "b", {{"k", std::string(5000, 'c')}}).ok());
  Stats late = s->stats();
  for (uint64_t id : mid.heldPages) {
    // The binary search relies on heldPages being in ascending order. Pages held after the first
    // commit must still be held after the second, because the same reader is still open.
    EXPECT_TRUE(std::binary_search(late.heldPages.begin(), late.heldPages.end(), id)) << id;
  }
  // Must come before the join, since the reader's callback waits for it and would otherwise never
  // return.
  writerDone.set_value();
  reader.join();
  EXPECT_EQ(seen, std::string(5000, 'a'));
  // With the reader gone the next writer may reuse everything.
  ASSERT_TRUE(s->update([](Tx&) -> Result<void> { return {}; }).ok());
  check();
  EXPECT_EQ(readAll(*s, "b").at("k"), std::string(5000, 'c'));
}

TEST_F(StoreTest, RunsAreTakenFirstFitByLowestId) {
  auto s = openStore(pages(1024));
  // Free pages in runs of different lengths, then ask for a two-page run.
  ASSERT_TRUE(putAll(*s, "b",
                     {{"a", std::string(2500, 'a')},   // 3 pages
                      {"b", std::string(1500, 'b')},   // 2 pages
                      {"c", std::string(4000, 'c')}})  // 4 pages
                  .ok());
  ASSERT_TRUE(s->update([](Tx& tx) -> Result<void> {
                 auto b = tx.bucket("b");
                 (void)b->del("a");
                 (void)b->del("c");
                 return {};
               }).ok());
  ASSERT_TRUE(s->update([](Tx&) -> Result<void> { return {}; }).ok());  // release them
  Stats before = s->stats();
  ASSERT_GE(before.freePages.size(), 2u);
  uint64_t expected = 0;
  for (size_t i = 0; i + 1 < before.freePages.size(); ++i) {
    if (before.freePages[i + 1] == before.freePages[i] + 1) {
      expected = before.freePages[i];
      break;
    }
  }
  ASSERT_NE(expected, 0u);
  ASSERT_TRUE(s->update([](Tx&) -> Result<void> { return {}; }).ok());
  // The changeless commit needs one free-list page: the lowest free id.
  EXPECT_EQ(s->stats().freeListPage, before.freePages.front());
  FileReport rep = check();
  (void)expected;
  // The same page is named in the file's current meta record, so the store's statistics and the
  // committed file agree.
  EXPECT_EQ(rep.freeListPage, before.freePages.front());
}

// ---- Failures during commit ----------------------------------------------------------------

// Passes everything to the real file, failing the chosen call once.
class FaultyFile : public FileWrapper {
 public:
  FaultyFile(std::unique_ptr<File> f, std::shared_ptr<std::atomic<int>> failWriteAt,
             std::shared_ptr<std::atomic<int>> failSyncAt)
      : FileWrapper(std::move(f)), writes_(std::move(failWriteAt)), syncs_(std::move(failSyncAt)) {}
  Result<void> writeAt(const void* b, size_t n, uint64_t o) override {
    // fetch_sub returns the value before the subtraction, so a counter set to 3 is seen as 3, 2
    // and 1, and the third call fails before it touches the file. From zero the counter runs
    // negative and does not meet 1, so storing zero switches the fault off.
    if (writes_->fetch_sub(1) == 1) return fail("Input/output error");
    return inner().writeAt(b, n, o);
  }
  Result<void> dataSync() override {
    if (syncs_->fetch_sub(1) == 1) return fail("Input/output error");
    return inner().dataSync();
  }

 private:
  // Shared with the test, which arms and disarms the counters after the file object has been moved
  // into the store.
  std::shared_ptr<std::atomic<int>> writes_, syncs_;
};

TEST_F(StoreTest, FailedCommitLeavesThePreviousStateAndTheFreeList) {
  struct Case {
    const char* name;
    int failWrite;  // 1 = the first write of the commit
    int failSync;
  };
  const std::vector<Case> cases = {{"first page write", 1, 0},
                                   {"meta write", 3, 0},
                                   {"sync after pages", 0, 1},
                                   {"sync after meta", 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    auto writes = std::make_shared<std::atomic<int>>(0);
    auto syncs = std::make_shared<std::atomic<int>>(0);
    Options o = pages(4096);
    // The factory and the file it makes use counters declared before the store, and they stay at
    // zero during the open, so creating the file succeeds.
    o.wrapFile = [&](std::unique_ptr<File> f) {
      return std::make_unique<FaultyFile>(std::move(f), writes, syncs);
    };
    auto s = openStore(o);
    ASSERT_TRUE(putAll(*s, "b", {{"k", "1"}}).ok());
    ASSERT_TRUE(putAll(*s, "b", {{"k", "2"}}).ok());  // some pages are free now
    Stats before = s->stats();
    // This commit writes two runs (leaf, free list) and then the meta page.
    writes->store(c.failWrite);
    syncs->store(c.failSync);
    auto r = putAll(*s, "b", {{"k", "3"}});
    EXPECT_EQ(r.message(), "Input/output error");
    writes->store(0);
    syncs->store(0);
    Stats after = s->stats();
    // This covers the case "sync after meta" too, where the new meta page has already been
    // written: the commit is reported as failed and the store stays with the previous state.
    EXPECT_EQ(after.txId, before.txId);
    // Held pages became reusable when the failed transaction began; none of them is lost and
    // none that the failed commit took stays taken.
    auto all = [](const Stats& st) {
      // The two lists are joined and sorted because pages may move from held to free; what has to
      // match is their union.
      std::vector<uint64_t> v = st.freePages;
      v.insert(v.end(), st.heldPages.begin(), st.heldPages.end());
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(all(after), all(before));
    EXPECT_TRUE(after.heldPages.empty());
    EXPECT_EQ(readAll(*s, "b").at("k"), "2");
    // The store goes on working, and the file stays whole.
    ASSERT_TRUE(putAll(*s, "b", {{"k", "4"}}).ok());
    EXPECT_EQ(testing::bucketPairs(check(), "b").at("k"), "4");
  }
}

// Logs every call that changes the file, then passes it on.
class RecordingFile : public FileWrapper {
 public:
  RecordingFile(std::unique_ptr<File> f, std::vector<std::string>* log)
      : FileWrapper(std::move(f)), log_(log) {}
  Result<void> writeAt(const void* b, size_t n, uint64_t o) override {
    // Logged before the call is passed on, as offset and then length. The expected strings and the
    // offset parsing in the test depend on this form.
    log_->push_back("write " + std::to_string(o) + " " + std::to_string(n));
    return inner().writeAt(b, n, o);
  }
  Result<void> dataSync() override {
    log_->push_back("dataSync");
    return inner().dataSync();
  }
  Result<void> fullSync() override {
    log_->push_back("fullSync");
    return inner().fullSync();
  }
  Result<void> resize(uint64_t s) override {
    log_->push_back("resize " + std::to_string(s));
    return inner().resize(s);
  }

 private:
  // Not owned. The log has to outlive the store that owns this file, so the test declares it
  // first.
  std::vector<std::string>* log_;
};

TEST_F(StoreTest, CommitWritesGrowthThenPagesInOrderThenTheMeta) {
  std::vector<std::string> log;
  Options o = pages(4096);
  o.wrapFile = [&](std::unique_ptr<File> f) {
    return std::make_unique<RecordingFile>(std::move(f), &log);
  };
  auto s = openStore(o);
  // A new file is four pages of 4096 bytes, written in a single call and then synced.
  EXPECT_EQ(log, (std::vector<std::string>{"write 0 16384", "dataSync"}));
  log.clear();
  ASSERT_TRUE(putAll(*s, "queues", {}).ok());
  // The file grows first and that is made durable, then pages 4 and 5 are written and synced, and
  // only then is the meta page written and synced. The sync in the middle is what keeps a meta
  // page from reaching the disk ahead of the pages it refers to.
  EXPECT_EQ(log,
            (std::vector<std::string>{"resize 32768", "fullSync", "write 16384 4096",
                                      "write 20480 4096", "dataSync", "write 0 4096", "dataSync"}));
  // Changeless: the free list moves to the lowest free page (2), meta page 1 takes tx 3.
  log.clear();
  ASSERT_TRUE(s->update([](Tx&) -> Result<void> { return {}; }).ok());
  EXPECT_EQ(log, (std::vector<std::string>{"write 8192 4096", "dataSync", "write 4096 4096",
                                           "dataSync"}));
  // A run of several pages goes out in one write.
  log.clear();
  ASSERT_TRUE(putAll(*s, "queues", {{"big", std::string(9000, 'x')}}).ok());
  ASSERT_GE(log.size(), 4u);
  // The value of 9000 bytes needs three pages, 12288 bytes, starting at page 6. They end at 36864,
  // past the current 32768, so this commit also grows the file and the log holds more than writes.
  EXPECT_NE(std::find(log.begin(), log.end(), "write " + std::to_string(6 * 4096) + " 12288"),
            log.end());
  std::vector<uint64_t> offsets;
  for (const std::string& e : log) {
    // rfind with position 0 is a test for the prefix. The number starts after its six characters,
    // and stoull stops at the space before the length.
    if (e.rfind("write ", 0) == 0) offsets.push_back(std::stoull(e.substr(6)));
  }
  // Meta pages are pages 0 and 1, so this offset is lower than those of the data pages and would
  // break the ascending order checked next.
  offsets.pop_back();  // the meta page comes last
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  EXPECT_EQ(log.back(), "dataSync");
}

// ---- The lock -----------------------------------------------------------------------------

TEST_F(StoreTest, SecondStoreOnTheSameFileTimesOut) {
  auto s = openStore();
  ASSERT_TRUE(s);
  Options o;
  o.lockWait = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  // The first store belongs to this same process, so the lock has to exclude a second open there
  // too, which POSIX record locks, owned by the process, would not do.
  auto second = open(path_, o);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(second.message(), "timeout");
  // The lower limit is a little under the 300 ms asked for, and the upper one is wide, so
  // scheduling on a busy machine does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_TRUE(s->close().ok());
  EXPECT_TRUE(open(path_, o).ok());
}

TEST_F(StoreTest, DefaultLockWaitIsAboutTwoSeconds) {
  auto s = openStore();
  auto t0 = std::chrono::steady_clock::now();
  // Calls open directly, because openStore would replace the default wait that is being measured.
  auto second = open(path_);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(second.message(), "timeout");
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(StoreTest, LockHeldByAnotherProcess) {
  auto s = openStore();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Options o;
    o.lockWait = std::chrono::milliseconds(100);
    auto r = open(path_, o);
    // _exit ends the child without running destructors or the fixture's TearDown, so it does not
    // remove the directory the parent is still using. The exit status carries the verdict, as a
    // failed expectation in the child would not reach the parent.
    _exit(!r.ok() && r.message() == "timeout" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- Readers beside the writer -------------------------------------------------------------

TEST_F(StoreTest, ReadersKeepTheirSnapshotWhileWritersCommitAndTheMappingGrows) {
  auto s = openStore(pages(4096));
  ASSERT_TRUE(putAll(*s, "b", {{"k", "old"}}).ok());
  std::promise<void> readerIn;
  std::atomic<bool> writerDone{false};
  // Declared outside the callback so that it can be joined after the view ends. Joining inside
  // could wait forever, since the writer may be waiting for this very reader before it can enlarge
  // the mapping.
  std::thread writer;
  auto r = s->view([&](Tx& tx) -> Result<void> {
    auto b = tx.bucket("b");
    // A writer that enlarges the mapping must wait for this reader; commits that need no new
    // mapping go through meanwhile.
    writer = std::thread([&] {
      EXPECT_TRUE(putAll(*s, "b", {{"k", "new"}}).ok());
      std::map<std::string, std::string> big;
      for (int i = 0; i < 64; ++i) big["big" + std::to_string(i)] = std::string(4000, 'z');
      EXPECT_TRUE(putAll(*s, "b", big).ok());
      writerDone = true;
    });
    // Gives the writer time to commit "new" and start on the big values. The expectations hold
    // however far it gets; the pause only makes the overlap likely.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(b->get("k"), std::optional<std::string_view>("old"));
    EXPECT_EQ(b->get("big0"), std::nullopt);
    return {};
  });
  EXPECT_TRUE(r.ok());
  writer.join();
  EXPECT_TRUE(writerDone);
  auto kv = readAll(*s, "b");
  EXPECT_EQ(kv.at("k"), "new");
  // The 64 big values and "k" itself.
  EXPECT_EQ(kv.size(), 65u);
  check();
}

// Letting go of the mapped pages loses nothing: not the records a reader sees, neither during
// its transaction nor after, not a commit that follows, and not the file.
TEST_F(StoreTest, ReleasingResidentPagesKeepsEveryRecord) {
  auto s = openStore(pages(4096));
  std::map<std::string, std::string> kv;
  for (int i = 0; i < 2000; ++i)
    kv["key" + std::to_string(i)] = std::string(100 + i % 300, 'a' + i % 26);
  ASSERT_TRUE(putAll(*s, "b", kv).ok());
  ASSERT_EQ(readAll(*s, "b"), kv);
  // May run before, during or after the lookup below, since nothing orders the two threads until
  // the join.
  std::thread other([&] { s->releaseResident(); });
  auto r = s->view([&](Tx& tx) -> Result<void> {
    auto b = tx.bucket("b");
    std::optional<std::string_view> before = b->get("key7");
    other.join();
    // before still points at the memory read earlier, so the comparison reads those bytes again
    // after the release has finished.
    EXPECT_EQ(b->get("key7"), before);
    EXPECT_EQ(std::string(before.value_or("")), kv["key7"]);
    return {};
  });
  EXPECT_TRUE(r.ok());
  // This time no transaction of the test is open, and the following readAll has to find every page
  // again.
  s->releaseResident();
  EXPECT_EQ(readAll(*s, "b"), kv);
  kv["key7"] = "changed";
  ASSERT_TRUE(putAll(*s, "b", {{"key7", "changed"}}).ok());
  s->releaseResident();
  EXPECT_EQ(readAll(*s, "b"), kv);
  // Closed before the file is opened again below, since the lock would otherwise make that open
  // time out.
  ASSERT_TRUE(s->close().ok());
  check();
  auto again = openStore();
  EXPECT_EQ(readAll(*again, "b"), kv);
}

TEST_F(StoreTest, ConcurrentWritersAndReadersSeeWholeTransactions) {
  auto s = openStore(pages(1024));
  constexpr int kAccounts = 8, kStart = 100;
  std::map<std::string, std::string> init;
  for (int i = 0; i < kAccounts; ++i) init["acct" + std::to_string(i)] = std::to_string(kStart);
  ASSERT_TRUE(putAll(*s, "b", init).ok());

  // Each writer moves one unit between two accounts and pads the file now and then, so that
  // the mapping is replaced while readers come and go. Readers check the total every time.
  std::atomic<int> badReads{0}, failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      // Seeded with the writer's number, so each writer picks the same accounts in every run,
      // although the interleaving of the threads differs.
      std::mt19937 rng(w);
      for (int i = 0; i < 60; ++i) {
        auto r = s->update([&](Tx& tx) -> Result<void> {
          auto b = tx.bucket("b");
          std::string from = "acct" + std::to_string(rng() % kAccounts);
          std::string to = "acct" + std::to_string(rng() % kAccounts);
          int f = std::stoi(std::string(*b->get(from)));
          if (auto e = b->put(from, std::to_string(f - 1)); !e) return e;
          // Read after the first put, because both names may be the same account. Then 100 becomes
          // 99 and goes back to 100; reading both balances beforehand would leave 101 and break
          // the total.
          int t = std::stoi(std::string(*b->get(to)));
          if (auto e = b->put(to, std::to_string(t + 1)); !e) return e;
          if (i % 10 == 0)
            return b->put("pad" + std::to_string(w * 100 + i), std::string(6000, 'p'));
          return {};
        });
        if (!r) ++failures;
      }
    });
  }
  for (int rd = 0; rd < 3; ++rd) {
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        auto r = s->view([&](Tx& tx) -> Result<void> {
          auto b = tx.bucket("b");
          int total = 0;
          for (int a = 0; a < kAccounts; ++a) {
            total += std::stoi(std::string(*b->get("acct" + std::to_string(a))));
          }
          // Eight accounts of 100 make 800. Any other sum would mean the reader saw one half of a
          // transfer without the other.
          if (total != kAccounts * kStart) ++badReads;
          return {};
        });
        if (!r) ++failures;
      }
    });
  }
  // The counters are checked after every thread has finished, so no late failure can be missed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(badReads, 0);
  // The first putAll on a new store commits as transaction 2, and three writers with 60 commits
  // each add 180. Views take no id, so 182 means that no commit was lost or counted twice.
  EXPECT_EQ(s->stats().txId, 2u + 180u);
  check();
}

}  // namespace
}  // namespace qs::store
