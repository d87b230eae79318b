// The store's online copy while writers go on: the copy holds the state its read transaction
// began with, even though the writers reuse the pages that were free in that state meanwhile,
// and queue-store finds it clean.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "store/store.hpp"
#include "temp_dir.hpp"
#include "tool/tool.hpp"

namespace qs::tool {
namespace {

using namespace std::chrono_literals;
using Records = std::map<std::string, std::string>;

std::string key(int i) {
  char k[9];
  std::snprintf(k, sizeof k, "%08x", unsigned(i) * 2654435761u);
  return k;
}

std::string value(int i, const std::string& tag) {
  return "{\"id\":\"" + key(i) + "\",\"name\":\"" + tag + std::string(80, 'x') +
         "\",\"createdAt\":1,\"lastActiveAt\":2}";
}

Records contents(store::Store& db) {
  Records out;
  (void)db.view([&](store::Tx& tx) -> Result<void> {
    return tx.bucket("queues")->forEach(
        [&](std::string_view k, std::optional<std::string_view> v) -> Result<void> {
          out.emplace(std::string(k), std::string(v.value_or("")));
          return {};
        });
  });
  return out;
}

TEST(BackupCopy, HoldsItsSnapshotWhileWritersReuseFreePages) {
  testutil::TempDir tmp("qs-backup");
  auto opened = store::open(tmp.path("live.db"));
  ASSERT_TRUE(opened.ok()) << opened.message();
  store::Store& db = **opened;
  // Many records, then most of them gone: the file is large and most of its pages are free,
  // so the writers below find their pages without growing the mapping.
  ASSERT_TRUE(db.update([](store::Tx& tx) -> Result<void> {
                  auto b = tx.createBucketIfNotExists("queues");
                  for (int i = 0; i < 3000; ++i) {
                    if (auto r = b->put(key(i), value(i, "old")); !r) return r;
                  }
                  return {};
                }).ok());
  ASSERT_TRUE(db.update([](store::Tx& tx) -> Result<void> {
                  for (int i = 100; i < 3000; ++i) {
                    if (auto r = tx.bucket("queues")->del(key(i)); !r) return r;
                  }
                  return {};
                }).ok());
  const Records snapshot = contents(db);
  ASSERT_EQ(snapshot.size(), 100u);
  const store::Stats before = db.stats();
  ASSERT_GT(before.freePages.size() + before.heldPages.size(), 20u);

  // Once the copy has begun, the writers replace every record and add new ones, each commit
  // taking pages that were free when the copy's transaction began.
  constexpr int kCommits = 30;
  std::atomic<int> commits{0};
  std::thread writer;
  std::string copy;
  auto r = db.backup([&](std::string_view bytes) -> Result<void> {
    if (!writer.joinable()) {
      writer = std::thread([&] {
        for (int c = 0; c < kCommits; ++c) {
          auto w = db.update([&](store::Tx& tx) -> Result<void> {
            auto b = tx.bucket("queues");
            for (int i = c * 4; i < c * 4 + 4 && i < 100; ++i) {
              if (auto p = b->put(key(i), value(i, "new")); !p) return p;
            }
            return b->put(key(5000 + c), value(5000 + c, "added"));
          });
          if (!w) return;
          ++commits;
        }
      });
      // Generous: the writers only wait for the disk.
      for (auto until = std::chrono::steady_clock::now() + 30s;
           commits < kCommits && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
    }
    copy.append(bytes);
    return {};
  });
  writer.join();
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(commits, kCommits) << "the writers did not get through while the copy was open";
  const store::Stats after = db.stats();
  // Pages freed after the copy began are held back for it, so a file that did not grow means
  // every page the writers wrote was one that was free in the copy's state.
  EXPECT_EQ(after.highWater, before.highWater) << "the writers did not reuse the free pages";
  EXPECT_TRUE(contents(db) != snapshot);

  const std::string file = tmp.path("copy.db");
  std::ofstream(file, std::ios::binary) << copy;
  std::ostringstream out, err;
  EXPECT_EQ(run({"check", file}, out, err), 0) << out.str() << err.str();
  auto reopened = store::open(file);
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  const Records got = contents(**reopened);
  std::size_t differing = 0;
  for (const auto& [k, v] : got) differing += snapshot.count(k) == 0 || snapshot.at(k) != v;
  EXPECT_TRUE(got == snapshot) << got.size() << " records, " << differing
                               << " of them not as in the copy's state";
  EXPECT_EQ(copy.size(), before.highWater * db.pageSize());
}

}  // namespace
}  // namespace qs::tool
