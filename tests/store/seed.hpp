// A store file as an earlier run of the service leaves it, written through the store itself.
#pragma once

#include <string>

#include "common/result.hpp"
#include "store/store.hpp"

namespace qs::testutil {

// Opens (or creates) the store at path, puts every (key, value) of records into the bucket
// "queues" in one commit and closes the store.
template <typename Records>
Result<void> seedQueues(const std::string& path, const Records& records) {
  auto db = store::open(path);
  if (!db) return db.error();
  auto r = (*db)->update([&](store::Tx& tx) -> Result<void> {
    auto b = tx.createBucketIfNotExists("queues");
    if (!b) return b.error();
    for (const auto& [k, v] : records) {
      if (auto p = b->put(k, v); !p) return p;
    }
    return {};
  });
  if (!r) return r;
  return (*db)->close();
}

}  // namespace qs::testutil
