// Crash and fault tests of the store.
//
// FaultFile sits between the store and its file. It passes everything through but keeps a
// shadow of what a power loss could not take away (the content as of the last sync) and of the
// writes since. At a chosen operation it "crashes": it writes out an image that a power loss
// could leave (durable content, plus a random subset of the pending writes, some of them torn
// at sector boundaries) and fails every later call. The tests reopen that image and compare it
// with a model of what was committed. The same wrapper can instead fail one chosen operation
// with an I/O error and carry on, or check that no write lands in a page that the committed
// state or an open reader still uses.
//
// A second test kills a real writer process with SIGKILL at random moments.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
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

// Each test's files live in a folder of their own.
class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("storecrash") {}
};

constexpr size_t kSector = 512;

// What one FaultFile records; shared with the test, which outlives the store's file.
struct Shadow {
  // The plan. Operations are counted from 1 over every call but fd().
  uint64_t crashAt = 0;  // 0: never
  uint64_t errorAt = 0;  // 0: never
  uint32_t seed = 1;

  uint64_t ops = 0;
  std::string durable;
  struct Pending {
    uint64_t off;
    std::string data;
    bool isResize;
  };
  std::vector<Pending> pending;
  // With `guard`, every data write is checked against the pages that the file's current state
  // uses (decoded independently from the file itself) and against `held`, the pages of a
  // snapshot that an open reader still sees. The first offence is kept in `violation`.
  bool guard = false;
  std::set<uint64_t> held;
  std::string violation;

  bool crashed = false;
  bool injected = false;
  bool injectedIntoChange = false;  // the failed call was a write, a sync or a resize
  std::string crashImage;

  void apply(std::string& img, const Pending& p) const {
    if (p.isResize) {
      img.resize(p.off, '\0');
      return;
    }
    if (img.size() < p.off + p.data.size()) img.resize(p.off + p.data.size(), '\0');
    std::memcpy(img.data() + p.off, p.data.data(), p.data.size());
  }

  void sync() {
    for (const Pending& p : pending) apply(durable, p);
    pending.clear();
  }

  void crash() {
    crashed = true;
    std::mt19937 rng(seed);
    std::string img = durable;
    for (const Pending& p : pending) {
      switch (rng() % 3) {
        case 0:  // lost
          break;
        case 1:  // arrived whole
          apply(img, p);
          break;
        default: {  // torn: each sector on its own
          if (p.isResize) {
            apply(img, p);
            break;
          }
          uint64_t end = p.off + p.data.size();
          for (uint64_t s = p.off; s < end;) {
            uint64_t next = std::min(end, (s / kSector + 1) * kSector);
            if (rng() % 2) apply(img, {s, p.data.substr(s - p.off, next - s), false});
            s = next;
          }
        }
      }
    }
    crashImage = std::move(img);
  }
};

class FaultFile : public store::File {
 public:
  FaultFile(std::unique_ptr<store::File> real, std::shared_ptr<Shadow> sh)
      : real_(std::move(real)), sh_(std::move(sh)) {
    // Whatever the file held before the store opened it counts as durable.
    auto n = real_->size();
    if (n && *n > 0) {
      sh_->durable.assign(*n, '\0');
      auto r = real_->readAt(sh_->durable.data(), *n, 0);
      if (r) sh_->durable.resize(*r);
    }
  }

  int fd() const override { return real_->fd(); }

  Result<size_t> readAt(void* buf, size_t n, uint64_t off) override {
    if (auto r = step(nullptr, false); !r) return r.error();
    return real_->readAt(buf, n, off);
  }
  Result<void> writeAt(const void* buf, size_t n, uint64_t off) override {
    Shadow::Pending p{off, std::string(static_cast<const char*>(buf), n), false};
    if (auto r = step(&p, true); !r) return r;
    if (sh_->guard && sh_->violation.empty()) checkLive(off, n);
    if (auto r = real_->writeAt(buf, n, off); !r) return r;
    sh_->pending.push_back(std::move(p));
    return {};
  }
  Result<void> dataSync() override {
    return syncWith([&] { return real_->dataSync(); });
  }
  Result<void> fullSync() override {
    return syncWith([&] { return real_->fullSync(); });
  }
  Result<void> resize(uint64_t size) override {
    Shadow::Pending p{size, {}, true};
    if (auto r = step(&p, true); !r) return r;
    if (auto r = real_->resize(size); !r) return r;
    sh_->pending.push_back(std::move(p));
    return {};
  }
  Result<uint64_t> size() override {
    if (auto r = step(nullptr, false); !r) return r.error();
    return real_->size();
  }

 private:
  // Counts one operation and decides whether it crashes or fails. A write or resize that
  // crashes is still in flight, so it joins the pending ones the crash image draws from.
  Result<void> step(const Shadow::Pending* inFlight, bool changes) {
    if (sh_->crashed) return fail("crashed");
    ++sh_->ops;
    if (sh_->ops == sh_->crashAt) {
      if (inFlight) sh_->pending.push_back(*inFlight);
      sh_->crash();
      return fail("crashed");
    }
    if (sh_->ops == sh_->errorAt) {
      sh_->injected = true;
      sh_->injectedIntoChange = changes;
      return fail("injected I/O error");
    }
    return {};
  }

  Result<void> syncWith(const std::function<Result<void>()>& realSync) {
    if (auto r = step(nullptr, true); !r) return r;
    if (auto r = realSync(); !r) return r;
    sh_->sync();
    return {};
  }

  void checkLive(uint64_t off, size_t n) {
    auto size = real_->size();
    if (!size || *size == 0) return;  // the initial file
    std::string img(*size, '\0');
    auto got = real_->readAt(img.data(), img.size(), 0);
    if (!got) return;
    img.resize(*got);
    auto d = fixture::decodeFile(img);
    if (!d) {
      sh_->violation = "file unreadable before a write: " + d.message();
      return;
    }
    const uint64_t p = d->pageSize;
    if (off < 2 * p) return;  // meta pages are rewritten by design
    for (uint64_t id = off / p; id <= (off + n - 1) / p; ++id) {
      if (d->usedPages.count(id))
        sh_->violation = "write into page " + std::to_string(id) + ", used by the current state";
      else if (sh_->held.count(id))
        sh_->violation = "write into page " + std::to_string(id) + ", seen by an open reader";
      if (!sh_->violation.empty()) return;
    }
  }

  std::unique_ptr<store::File> real_;
  std::shared_ptr<Shadow> sh_;
};

store::Options faulty(const std::shared_ptr<Shadow>& sh, uint32_t pageSize = 4096) {
  store::Options o;
  o.pageSize = pageSize;
  o.lockWait = std::chrono::milliseconds(200);
  o.wrapFile = [sh](std::unique_ptr<store::File> f) -> std::unique_ptr<store::File> {
    return std::make_unique<FaultFile>(std::move(f), sh);
  };
  return o;
}

store::Options plain() {
  store::Options o;
  o.lockWait = std::chrono::milliseconds(200);
  return o;
}

// ---- the workload: short, but it splits, merges, overflows and nests ----

using Step = std::function<Result<void>(store::Tx&, Bucket&)>;

Result<void> put(store::Tx& tx, Bucket& m, const std::string& b, const std::string& k,
                 const std::string& v) {
  auto bk = tx.createBucketIfNotExists(b);
  if (!bk) return bk.error();
  m.child(b).put(k, v);
  return bk->put(k, v);
}

std::string rec(int i) {
  char key[9];
  std::snprintf(key, sizeof key, "%08x", 0x0a000000 + i * 977);
  return key;
}

const std::vector<Step>& workload() {
  static const std::vector<Step> steps = {
      [](store::Tx& tx, Bucket& m) -> Result<void> {
        for (int i = 0; i < 2; ++i)
          if (auto r = put(tx, m, "queues", rec(i), "{\"id\":\"" + rec(i) + "\"}"); !r) return r;
        return {};
      },
      [](store::Tx& tx, Bucket& m) -> Result<void> {  // "queues" leaves its inline form
        for (int i = 2; i < 14; ++i)
          if (auto r = put(tx, m, "queues", rec(i), std::string(90, 'q')); !r) return r;
        return {};
      },
      [](store::Tx& tx, Bucket& m) -> Result<void> {  // several leaves under a branch
        for (int i = 0; i < 300; ++i)
          if (auto r = put(tx, m, "many", "r" + std::to_string(i), std::string(40, 'm')); !r)
            return r;
        return {};
      },
      [](store::Tx& tx, Bucket& m) -> Result<void> {  // an overflow run
        return put(tx, m, "many", "huge", std::string(9000, 'h'));
      },
      [](store::Tx& tx, Bucket& m) -> Result<void> {  // merges
        auto b = tx.bucket("many");
        if (!b) return fail("no many");
        for (int i = 0; i < 300; ++i) {
          if (i % 6 == 0) continue;
          std::string k = "r" + std::to_string(i);
          m.child("many").items.erase(k);
          if (auto r = b->del(k); !r) return r;
        }
        return {};
      },
      [](store::Tx& tx, Bucket& m) -> Result<void> {
        auto b = tx.bucket("many");
        if (!b) return fail("no many");
        auto n = b->createBucketIfNotExists("nested");
        if (!n) return n.error();
        m.child("many").child("nested").put("a", "1");
        return n->put("a", "1");
      },
      [](store::Tx&, Bucket&) -> Result<void> { return {}; },  // changes nothing
      [](store::Tx& tx, Bucket& m) -> Result<void> {
        return put(tx, m, "queues", rec(3), "replaced");
      },
  };
  return steps;
}

const std::vector<std::string> kNames = {"queues", "many"};

using testutil::readBucket;
Result<Bucket> readAll(store::Store& s) {
  return testutil::readStore(s, kNames);
}

// Both checkers find the file at path sound.
void expectSoundFile(const std::string& path, const std::string& where) {
  auto report = store::testing::checkFile(path);
  EXPECT_TRUE(report.ok()) << where << ": " << report.message();
  auto bytes = fixture::readWholeFile(path);
  ASSERT_TRUE(bytes.ok());
  auto d = fixture::decodeFile(*bytes);
  EXPECT_TRUE(d.ok()) << where << ": " << d.message();
}

// Puts the bytes that a crash left on the disk at path, to be opened as after a restart.
void writeImage(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Runs the workload against a store opened with `sh`, keeping `committed` at the state of the
// last acknowledged commit and `attempted` at the state the first failing commit would have
// made. `opened` is false when the store could not even be opened.
struct RunResult {
  bool opened = false;
  bool failed = false;  // some update returned an error
  std::string firstError;
  std::string inconsistent;  // set when the store showed neither state after a failure
  Bucket committed, attempted;
};

RunResult runWorkload(const std::string& path, const std::shared_ptr<Shadow>& sh,
                      bool stopAtFailure, uint32_t pageSize = 4096) {
  RunResult rr;
  auto s = store::open(path, faulty(sh, pageSize));
  if (!s) {
    rr.firstError = s.message();
    return rr;
  }
  rr.opened = true;
  for (const Step& step : workload()) {
    Bucket next = rr.committed;
    auto r = (*s)->update([&](store::Tx& tx) { return step(tx, next); });
    if (r) {
      rr.committed = next;
      continue;
    }
    if (!rr.failed) {
      rr.failed = true;
      rr.firstError = r.message();
      rr.attempted = next;
    }
    if (stopAtFailure) break;
    // Without a crash the store goes on, serving either the state before the failed commit
    // or, when only the last sync failed, the state that commit wrote.
    auto now = readAll(**s);
    if (!now) {
      if (rr.inconsistent.empty()) rr.inconsistent = "read after the failure: " + now.message();
    } else if (*now == next) {
      rr.committed = next;
    } else if (!(*now == rr.committed) && rr.inconsistent.empty()) {
      rr.inconsistent = "after a failed commit:\n" + fixture::describe(*now);
    }
  }
  if (auto c = (*s)->close(); !c && !rr.failed) {
    rr.failed = true;
    rr.firstError = c.message();
    rr.attempted = rr.committed;
  }
  return rr;
}

uint64_t countOps(const std::string& path, uint32_t pageSize = 4096) {
  auto sh = std::make_shared<Shadow>();
  RunResult rr = runWorkload(path, sh, true, pageSize);
  EXPECT_TRUE(rr.opened && !rr.failed) << rr.firstError;
  return sh->ops;
}

// With 1024-byte pages the same workload makes deeper trees and longer overflow runs, and a
// page spans two sectors, so a torn write can leave half a page.
class CrashImages : public testing::TestWithParam<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(PageSizes, CrashImages, testing::Values(4096u, 1024u));

TEST_P(CrashImages, EveryOperationOfAShortWorkload) {
  const uint32_t pageSize = GetParam();
  TempDir dir;
  const uint64_t total = countOps(dir.path("count.db"), pageSize);
  ASSERT_GT(total, 20u);
  for (uint64_t n = 1; n <= total; ++n) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message()
                   << "crash at operation " << n << " of " << total << ", seed " << seed);
      TempDir d;
      auto sh = std::make_shared<Shadow>();
      sh->crashAt = n;
      sh->seed = seed;
      RunResult rr = runWorkload(d.path("live.db"), sh, true, pageSize);
      ASSERT_TRUE(sh->crashed) << "the workload ended before operation " << n;

      const std::string image = d.path("image.db");
      ASSERT_NO_FATAL_FAILURE(writeImage(image, sh->crashImage));
      auto s = store::open(image, plain());
      if (!rr.opened) {
        // The crash hit the creation of the file: nothing was ever committed. Whatever opens
        // must be an empty store; a half-written first file may refuse to open.
        if (!s) continue;
      } else {
        ASSERT_TRUE(s.ok()) << "committed data became unreadable: " << s.message();
      }
      auto got = readAll(**s);
      ASSERT_TRUE(got.ok()) << got.message();
      bool isCommitted = *got == rr.committed;
      bool isAttempted = rr.failed && *got == rr.attempted;
      EXPECT_TRUE(isCommitted || isAttempted) << "recovered:\n"
                                              << fixture::describe(*got) << "last committed:\n"
                                              << fixture::describe(rr.committed);

      // The recovered store takes a new commit and keeps it.
      Bucket model = *got;
      auto r = (*s)->update([&](store::Tx& tx) { return put(tx, model, "queues", "after", "x"); });
      EXPECT_TRUE(r.ok()) << r.message();
      ASSERT_TRUE((*s)->close().ok());
      expectSoundFile(image, "after recovery");
      auto again = store::open(image, plain());
      ASSERT_TRUE(again.ok()) << again.message();
      auto reread = readAll(**again);
      ASSERT_TRUE(reread.ok()) << reread.message();
      EXPECT_TRUE(*reread == model);
      if (HasFailure()) return;  // one broken case is enough
    }
  }
}

// A file without a free list makes the store rebuild one and commit it while opening. A crash
// anywhere in that open, or in the first commit after it, must leave the data as it was.
TEST(CrashImagesAtOpen, DuringTheFreeListRebuild) {
  Bucket content;
  for (int i = 0; i < 40; ++i) content.child("queues").put(rec(i), std::string(70, 'z'));
  content.child("many").put("a", "b");
  fixture::BuildOptions bo;
  bo.freePages = 6;
  bo.freelistAllOnes = true;
  const fixture::FileImage original = fixture::buildFile(content, bo);

  auto run = [&](const std::string& path, const std::shared_ptr<Shadow>& sh, Bucket& committed) {
    committed = content;
    auto s = store::open(path, faulty(sh));
    if (!s) return;
    Bucket next = committed;
    auto r = (*s)->update([&](store::Tx& tx) { return put(tx, next, "queues", "new", "v"); });
    if (r) committed = next;
    (void)(*s)->close();
  };

  TempDir dir;
  ASSERT_TRUE(original.writeTo(dir.path("count.db")).ok());
  auto counter = std::make_shared<Shadow>();
  Bucket ignored;
  run(dir.path("count.db"), counter, ignored);
  const uint64_t total = counter->ops;
  ASSERT_GT(total, 5u);
  for (uint64_t n = 1; n <= total; ++n) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message()
                   << "crash at operation " << n << " of " << total << ", seed " << seed);
      TempDir d;
      ASSERT_TRUE(original.writeTo(d.path("live.db")).ok());
      auto sh = std::make_shared<Shadow>();
      sh->crashAt = n;
      sh->seed = seed;
      Bucket committed;
      run(d.path("live.db"), sh, committed);
      ASSERT_TRUE(sh->crashed);
      const std::string image = d.path("image.db");
      ASSERT_NO_FATAL_FAILURE(writeImage(image, sh->crashImage));
      auto s = store::open(image, plain());
      ASSERT_TRUE(s.ok()) << s.message();
      auto got = readAll(**s);
      ASSERT_TRUE(got.ok()) << got.message();
      Bucket withNew = content;
      withNew.child("queues").put("new", "v");
      EXPECT_TRUE(*got == committed || *got == withNew) << fixture::describe(*got);
      ASSERT_TRUE((*s)->close().ok());
      expectSoundFile(image, "after recovery");
      if (HasFailure()) return;
    }
  }
}

TEST(IoErrors, EveryOperationOfAShortWorkload) {
  TempDir dir;
  const uint64_t total = countOps(dir.path("count.db"));
  for (uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(testing::Message() << "I/O error at operation " << n << " of " << total);
    TempDir d;
    const std::string path = d.path("live.db");
    auto sh = std::make_shared<Shadow>();
    sh->errorAt = n;
    RunResult rr = runWorkload(path, sh, false);
    ASSERT_TRUE(sh->injected);
    // A failed write, sync or resize is reported, carrying the system's text. A failed read
    // or size query may be survived some other way.
    if (sh->injectedIntoChange || rr.failed || !rr.opened) {
      ASSERT_TRUE(rr.failed || !rr.opened) << "an injected error went unreported";
      EXPECT_NE(rr.firstError.find("injected I/O error"), std::string::npos) << rr.firstError;
    }

    // Reopened without faults, the file holds what the run last saw committed.
    auto s = store::open(path, plain());
    ASSERT_TRUE(s.ok()) << s.message();
    auto got = readAll(**s);
    ASSERT_TRUE(got.ok()) << got.message();
    if (rr.opened) {
      EXPECT_TRUE(rr.inconsistent.empty()) << rr.inconsistent;
      // A commit whose last sync failed may or may not have reached the file.
      EXPECT_TRUE(*got == rr.committed || *got == rr.attempted)
          << "reopened:\n"
          << fixture::describe(*got) << "committed:\n"
          << fixture::describe(rr.committed);
    }
    ASSERT_TRUE((*s)->close().ok());
    expectSoundFile(path, "after the run");
    if (HasFailure()) return;
  }
}

// After one failed commit the same store goes on: every later step of the workload commits.
TEST(IoErrors, StoreKeepsWorkingAfterAFailedCommit) {
  TempDir dir;
  const uint64_t total = countOps(dir.path("count.db"));
  for (uint64_t n = total / 2; n <= total; n += 3) {
    SCOPED_TRACE(testing::Message() << "I/O error at operation " << n);
    TempDir d;
    const std::string path = d.path("live.db");
    auto sh = std::make_shared<Shadow>();
    sh->errorAt = n;
    auto s = store::open(path, faulty(sh));
    ASSERT_TRUE(s.ok()) << s.message();
    Bucket committed;
    int failures = 0;
    for (const Step& step : workload()) {
      Bucket next = committed;
      auto r = (*s)->update([&](store::Tx& tx) { return step(tx, next); });
      if (r) {
        committed = next;
      } else {
        ++failures;
        // The failed commit left the previous state in place, or, when only its last sync
        // failed, the state it wrote.
        auto now = readAll(**s);
        ASSERT_TRUE(now.ok()) << now.message();
        EXPECT_TRUE(*now == committed || *now == next) << "after the failed commit:\n"
                                                       << fixture::describe(*now);
        // Trying the same step again succeeds.
        next = committed;
        auto again = (*s)->update([&](store::Tx& tx) { return step(tx, next); });
        ASSERT_TRUE(again.ok()) << again.message();
        committed = next;
      }
    }
    EXPECT_LE(failures, 1);
    auto now = readAll(**s);
    ASSERT_TRUE(now.ok());
    EXPECT_TRUE(*now == committed);
    ASSERT_TRUE((*s)->close().ok());
    expectSoundFile(path, "at the end");
  }
}

// ---- pages in use are never written ----

TEST(LivePages, NoWriteTouchesTheCommittedState) {
  TempDir dir;
  auto sh = std::make_shared<Shadow>();
  sh->guard = true;
  RunResult rr = runWorkload(dir.path("guarded.db"), sh, true);
  ASSERT_TRUE(rr.opened && !rr.failed) << rr.firstError;
  EXPECT_TRUE(sh->violation.empty()) << sh->violation;
}

// A reader that stays open across many commits keeps seeing its snapshot, and no commit writes
// into a page of that snapshot, even after the pages were freed.
TEST(LivePages, AnOpenReaderKeepsItsSnapshot) {
  TempDir dir;
  const std::string path = dir.path("reader.db");
  auto sh = std::make_shared<Shadow>();
  sh->guard = true;
  auto s = store::open(path, faulty(sh));
  ASSERT_TRUE(s.ok()) << s.message();
  Bucket model;
  for (size_t i = 0; i < 5; ++i) {
    Bucket next = model;
    auto r = (*s)->update([&](store::Tx& tx) { return workload()[i](tx, next); });
    ASSERT_TRUE(r.ok()) << r.message();
    model = next;
  }
  // Grow the file well ahead, so that the commits below never need a larger mapping (which
  // would have to wait for the reader).
  Bucket ignored;
  ASSERT_TRUE((*s)->update([&](store::Tx& tx) {
                    return put(tx, ignored, "scratch", "big", std::string(400000, 'b'));
                  })
                  .ok());
  ASSERT_TRUE((*s)->update([&](store::Tx& tx) -> Result<void> {
                    auto b = tx.bucket("scratch");
                    if (!b) return fail("no scratch");
                    return b->del("big");
                  })
                  .ok());
  {
    auto img = fixture::readWholeFile(path);
    ASSERT_TRUE(img.ok());
    auto d = fixture::decodeFile(*img);
    ASSERT_TRUE(d.ok()) << d.message();
    sh->held = d->usedPages;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  Bucket seenFirst, seenLast;
  auto reader = std::async(std::launch::async, [&]() -> Result<void> {
    return (*s)->view([&](store::Tx& tx) -> Result<void> {
      Bucket first;
      for (const auto& n : kNames)
        if (auto b = tx.bucket(n))
          if (auto r = readBucket(*b, first.child(n)); !r) return r;
      std::unique_lock lock(mu);
      seenFirst = first;
      started = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
      lock.unlock();
      Bucket last;
      for (const auto& n : kNames)
        if (auto b = tx.bucket(n))
          if (auto r = readBucket(*b, last.child(n)); !r) return r;
      seenLast = last;
      return {};
    });
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return started; }));
  }
  // Rewrite everything the reader sees, several times over, while it stays open.
  auto writer = std::async(std::launch::async, [&]() -> std::string {
    Bucket m = model;
    for (int round = 0; round < 6; ++round) {
      auto r = (*s)->update([&](store::Tx& tx) -> Result<void> {
        for (int i = 0; i < 14; ++i)
          if (auto rr = put(tx, m, "queues", rec(i), "round " + std::to_string(round)); !rr)
            return rr;
        auto many = tx.bucket("many");
        if (!many) return fail("no many");
        for (int i = 0; i < 300; i += 6) {
          std::string k = "r" + std::to_string(i);
          m.child("many").items.erase(k);
          if (auto rr = many->del(k); !rr) return rr;
          if (auto rr = put(tx, m, "many", k + "x", std::string(60, 'n')); !rr) return rr;
        }
        return {};
      });
      if (!r) return r.message();
    }
    return {};
  });
  bool writerDone = writer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(writerDone) << "the commits waited for the open reader";
  std::string werr = writer.get();
  EXPECT_EQ(werr, "");
  auto rres = reader.get();
  ASSERT_TRUE(rres.ok()) << rres.message();
  EXPECT_TRUE(seenFirst == model);
  EXPECT_TRUE(seenLast == model) << "the reader's snapshot changed under it:\n"
                                 << fixture::describe(seenLast);
  EXPECT_TRUE(sh->violation.empty()) << sh->violation;
  ASSERT_TRUE((*s)->close().ok());
  expectSoundFile(path, "at the end");
}

// ---- a real writer process, killed ----

std::string recordKey(uint32_t i) {
  char key[16];
  std::snprintf(key, sizeof key, "%08u", i);
  return key;
}

[[noreturn]] void writerChild(const std::string& path, int ackFd) {
  auto s = store::open(path, plain());
  if (!s) ::_exit(3);
  uint32_t next = 0;
  auto counted = (*s)->view([&](store::Tx& tx) -> Result<void> {
    auto b = tx.bucket("records");
    if (!b) return {};
    return b->forEach([&](std::string_view, std::optional<std::string_view>) -> Result<void> {
      ++next;
      return {};
    });
  });
  if (!counted) ::_exit(4);
  for (uint32_t i = next; i < next + 100000; ++i) {
    auto r = (*s)->update([&](store::Tx& tx) -> Result<void> {
      auto b = tx.createBucketIfNotExists("records");
      if (!b) return b.error();
      // Every tenth record is large, so kills also land in overflow writes and file growth.
      return b->put(recordKey(i), std::string(i % 10 == 0 ? 6000 : 80, 'a' + i % 26));
    });
    if (!r) ::_exit(5);
    if (::write(ackFd, &i, sizeof i) != sizeof i) ::_exit(6);
  }
  ::_exit(0);
}

TEST(KilledWriter, AcknowledgedRecordsSurvive) {
  TempDir dir;
  const std::string path = dir.path("killed.db");
  std::mt19937 rng(20261221);
  int64_t acked = -1;  // highest acknowledged record so far, over all rounds
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      writerChild(path, fds[1]);
    }
    ::close(fds[1]);
    // Wait for a random number of acknowledgements, then a random moment more, then kill.
    const int wantAcks = static_cast<int>(rng() % 40);
    for (int got = 0; got < wantAcks; ++got) {
      uint32_t i;
      if (::read(fds[0], &i, sizeof i) != sizeof i) break;
      EXPECT_EQ(static_cast<int64_t>(i), acked + 1);
      acked = i;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;
    // Acknowledgements already in the pipe count too.
    uint32_t i;
    while (::read(fds[0], &i, sizeof i) == sizeof i) acked = i;
    ::close(fds[0]);

    auto s = store::open(path, plain());
    ASSERT_TRUE(s.ok()) << s.message();
    int64_t count = 0;
    auto r = (*s)->view([&](store::Tx& tx) -> Result<void> {
      auto b = tx.bucket("records");
      if (!b) return {};
      return b->forEach([&](std::string_view k, std::optional<std::string_view> v) -> Result<void> {
        if (k != recordKey(static_cast<uint32_t>(count)))
          return fail("gap before " + std::string(k));
        if (!v || v->size() != (count % 10 == 0 ? 6000u : 80u)) return fail("bad value");
        ++count;
        return {};
      });
    });
    ASSERT_TRUE(r.ok()) << r.message();
    // Every acknowledged record is there; at most the one in flight beyond it.
    EXPECT_GE(count, acked + 1);
    EXPECT_LE(count, acked + 2);
    acked = count - 1;
    ASSERT_TRUE((*s)->close().ok());
    expectSoundFile(path, "after the kill");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qs
