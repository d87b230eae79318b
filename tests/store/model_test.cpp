// Random transactions against a std::map model: after every commit the file must hold exactly
// the model's pairs and pass the full invariant check; reopening must change nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "invariants.hpp"
#include "store/store.hpp"

namespace qs::store {
namespace {

namespace fs = std::filesystem;
using Model = std::map<std::string, std::string>;

// keySpace must be at least 8, because the nested bucket draws from an eighth of it, and maxValue
// at least 2, because half of it is used as a modulus.
struct Shape {
  const char* name;
  uint32_t pageSize;
  uint32_t seed;
  int keySpace;     // distinct keys, so that deletes and overwrites hit
  size_t maxValue;  // most values are small; a few reach this (overflow runs)
};

class ModelTest : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/store_model_XXXXXX";
    // mkdtemp writes the final name into its argument, so the template has to be a modifiable
    // array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// The key depends on the number drawn and nothing else, so a repeated number hits the same entry.
// 77 is a multiple of both 7 and 11: it gives the byte 0xFD, then "k77", then 27 times 'z'.
std::string keyFor(std::mt19937& rng, int space) {
  int k = int(rng() % uint32_t(space));
  // Varied lengths and shared prefixes exercise the bytewise order.
  std::string key = "k" + std::to_string(k);
  if (k % 7 == 0) key += std::string(size_t(k % 50), char('a' + k % 26));
  if (k % 11 == 0) key.insert(key.begin(), char(0xF0 + k % 16));
  return key;
}

// About one value in 40 is long: for a maxValue of 3000 it has 1500 to 2999 bytes. The others have
// 0 to 119, so empty values occur too.
std::string valueFor(std::mt19937& rng, size_t maxValue) {
  size_t n = rng() % 40 == 0 ? maxValue / 2 + rng() % (maxValue / 2) : rng() % 120;
  return std::string(n, char('a' + rng() % 26));
}

// Leaves nested buckets out, so the result can be compared directly with the model of one bucket.
Result<Model> dump(Bucket b) {
  Model m;
  auto r = b.forEach([&](std::string_view k, std::optional<std::string_view> v) -> Result<void> {
    if (v) m.emplace(k, *v);
    return {};
  });
  if (!r) return r.error();
  return m;
}

// Each round applies the same random operations to the store and to a copy of the model, then
// compares the model with the raw file and with a new reader. The seed is fixed, so the order of
// the rng calls decides the whole run; adding or moving one changes everything after it.
TEST_P(ModelTest, RandomTransactionsMatchTheModel) {
  const Shape shape = GetParam();
  const std::string path = dir_ + "/model.db";
  std::mt19937 rng(shape.seed);
  Options options;
  options.pageSize = shape.pageSize;
  options.lockWait = std::chrono::milliseconds(100);
  auto opened = open(path, options);
  ASSERT_TRUE(opened.ok()) << opened.message();
  std::unique_ptr<Store> s = std::move(*opened);

  // Two buckets: "top" and "top"/"nested", which moves between inline and paged forms.
  Model top, nested;
  for (int txn = 0; txn < 120; ++txn) {
    SCOPED_TRACE("transaction " + std::to_string(txn));
    // The operations change these copies, so a transaction that is rolled back leaves the expected
    // state as it was.
    Model newTop = top, newNested = nested;
    const bool abort = rng() % 8 == 0;
    // One transaction in five may have up to 200 operations, the others up to 25, and none has
    // fewer than one.
    const int ops = 1 + int(rng() % (rng() % 5 == 0 ? 200 : 25));
    auto r = s->update([&](Tx& tx) -> Result<void> {
      auto t = tx.createBucketIfNotExists("top");
      if (!t) return t.error();
      auto n = t->createBucketIfNotExists("nested");
      if (!n) return n.error();
      for (int i = 0; i < ops; ++i) {
        const bool inNested = rng() % 4 == 0;
        Bucket& b = inNested ? *n : *t;
        Model& m = inNested ? newNested : newTop;
        const std::string key = keyFor(rng, inNested ? shape.keySpace / 8 : shape.keySpace);
        // Of the six outcomes three put, two delete and one reads.
        switch (rng() % 6) {
          case 0:
          case 1:
          case 2: {
            std::string v = valueFor(rng, shape.maxValue);
            if (auto e = b.put(key, v); !e) return e;
            m[key] = v;
            break;
          }
          case 3:
          case 4:
            if (auto e = b.del(key); !e) return e;
            m.erase(key);
            break;
          default: {
            // Reads inside the writer see its own changes.
            auto got = b.get(key);
            auto want = m.find(key);
            if (want == m.end() ? got.has_value()
                                : got != std::optional<std::string_view>(want->second)) {
              return fail("read-your-writes mismatch on " + key);
            }
          }
        }
      }
      if (rng() % 10 == 0) {
        auto all = dump(*t);
        if (!all) return all.error();
        if (*all != newTop) return fail("walk inside the writer differs from the model");
      }
      // The error makes update() roll back after all the operations have run, so the abort meets a
      // full set of pending changes.
      return abort ? fail("abort") : Result<void>();
    });
    if (abort) {
      ASSERT_EQ(r.message(), "abort");
    } else {
      ASSERT_TRUE(r.ok()) << r.message();
      top = std::move(newTop);
      nested = std::move(newNested);
    }

    // Runs after a rollback as well, where the file must still hold the state of the last commit.
    auto rep = testing::checkFile(path);
    ASSERT_TRUE(rep.ok()) << rep.message();
    ASSERT_EQ(testing::bucketPairs(*rep, "top"), top);
    Model fileNested;
    for (const auto& [p, v] : rep->entries) {
      if (p.size() == 3 && p[0] == "top" && p[1] == "nested" && v) fileNested[p[2]] = *v;
    }
    ASSERT_EQ(fileNested, nested);
    // The store's free list and the file's agree once nothing is held back for readers.
    Stats st = s->stats();
    ASSERT_EQ(st.txId, rep->txId);
    ASSERT_EQ(st.highWater, rep->highWater);

    // Reached after transactions 14, 29 and so on up to 119. The report dates from before the
    // close, so closing and reopening must leave the list of free pages alone.
    if (txn % 15 == 14) {
      ASSERT_TRUE(s->close().ok());
      auto again = open(path, options);
      ASSERT_TRUE(again.ok()) << again.message();
      s = std::move(*again);
      ASSERT_EQ(s->stats().freePages, rep->freeIds);
    }
    auto v = s->view([&](Tx& tx) -> Result<void> {
      auto t = tx.bucket("top");
      // A missing bucket is accepted just after transaction 0, which may have been rolled back
      // before "top" existed.
      if (!t) return top.empty() && txn == 0 ? Result<void>() : fail("top missing");
      auto all = dump(*t);
      if (!all) return all.error();
      if (*all != top) return fail("reader differs from the model");
      auto n = t->bucket("nested");
      if (!n) return fail("nested missing");
      auto alln = dump(*n);
      if (!alln) return alln.error();
      return *alln == nested ? Result<void>() : fail("nested reader differs from the model");
    });
    ASSERT_TRUE(v.ok()) << v.message();
  }
}

// With few_keys the nested bucket has 40 / 8 = 5 possible keys and values below 500 bytes, so its
// size moves around the inline limit of 1024 / 4 = 256 bytes.
INSTANTIATE_TEST_SUITE_P(Shapes, ModelTest,
                         ::testing::Values(Shape{"small_pages", 1024, 1, 600, 3000},
                                           Shape{"os_sized_pages", 4096, 2, 1500, 9000},
                                           Shape{"few_keys", 1024, 3, 40, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::store
