// The shared state of an open store: the file, its mapping, the two meta records, the free
// list, the open readers and the locks that order transactions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "store/file.hpp"
#include "store/freelist.hpp"
#include "store/mapping.hpp"
#include "store/meta.hpp"

namespace qs::store {

struct Db {
  std::unique_ptr<File> file;
  uint32_t pageSize = 0;
  double fill = 0.5;

  // Read transactions hold mapLock shared for their whole life; replacing the mapping takes it
  // exclusively, so no reader ever sees the mapping move under it.
  std::shared_mutex mapLock;
  Mapping mapping;
  // The file's size as far as pages may be read: the store only ever grows the file.
  std::atomic<uint64_t> fileSize{0};
  // The size the store last gave the file: four pages after creating it, 0 after opening an
  // existing one (so that the first growth after an open always applies).
  uint64_t lastSize = 0;

  // Held by the single read-write transaction from begin to end.
  std::mutex writer;

  // Guards metas, valid, readers and open.
  mutable std::mutex mu;
  Meta metas[2];
  bool valid[2] = {false, false};
  std::multiset<uint64_t> readers;  // snapshot txids of open read transactions
  bool open = false;

  // Used only by the writer (and by stats(), which takes the writer lock).
  Freelist freelist;
  // The first memory of every write transaction's arena: most commits need no more.
  std::vector<std::byte> writerScratch = std::vector<std::byte>(size_t{256} << 10);
  // A zeroed page that commits fill with the meta page they write.
  std::vector<uint8_t> metaBuffer;
  uint32_t freelistOverflow = 0;  // of the current free-list run

  // The current meta record (caller holds mu); the records are kept valid while open.
  const Meta& current() const { return metas[chooseMeta(metas, valid)]; }

  // Replaces the mapping with one of the size computed for max(file size, minSize).
  Result<void> remap(uint64_t minSize);
};

}  // namespace qs::store
