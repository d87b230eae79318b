// The state behind a Tx and its Bucket handles: the snapshot, the opened trees, the pages a
// write transaction allocated, and the commit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "store/db.hpp"
#include "store/meta.hpp"
#include "store/page.hpp"
#include "store/tree.hpp"

namespace qs::store {

class TxCore {
 public:
  TxCore(Db& db, bool writable, const Meta& meta);

  Db& db() { return db_; }
  bool writable() const { return writable_; }
  bool closed() const { return closed_; }
  const Meta& meta() const { return meta_; }
  BucketState& root() { return *root_; }

  // "tx closed" after the end; "tx not writable" for writes in a reader.
  Result<void> usable() const;
  Result<void> writableCheck() const;

  // A branch or leaf page of this snapshot, checked (id, kind, run inside the file); its
  // overflow is stored when overflow is not null.
  Result<PageView> page(uint64_t id, uint32_t* overflow);
  // The mapped run that starts at page id, inside the high-water mark and the file.
  Result<const uint8_t*> run(uint64_t id, uint32_t* overflow);

  // A zeroed run of n pages for this commit: from the free list, else at the high-water mark.
  struct Run {
    uint64_t id;
    uint8_t* data;  // n pages, written out by the commit
  };
  Result<Run> allocate(uint64_t n);
  void freeRun(uint64_t id, uint32_t overflow);
  // The write transaction's memory for node contents and page buffers.
  Arena& arena() { return *arena_; }

  // Remembers the first corruption met where no error can be returned (get, bucket); the
  // transaction then ends with it.
  void noteCorrupt(const Error& e) {
    if (!corrupt_) corrupt_ = e;
  }
  const std::optional<Error>& corrupt() const { return corrupt_; }

  Result<void> commit();
  // Ends the transaction; a write transaction that did not commit drops its changes.
  void close();

 private:
  Result<void> commitSteps();
  Result<void> grow();
  Result<void> writePages();
  Result<void> writeMeta();
  void rollbackFreelist();

  std::vector<uint64_t> rebuiltFree_;  // the free pages found by a walk, when the file had no list

  Db& db_;
  bool writable_;
  bool closed_ = false;
  Meta meta_;
  uint64_t startHighWater_;
  std::unique_ptr<BucketState> root_;
  std::optional<Arena> arena_;  // write transactions only
  struct Dirty {
    uint64_t id;
    uint8_t* data;
    size_t size;
  };
  std::vector<Dirty> dirty_;  // in allocation order; written in page order
  uint32_t newFreelistOverflow_ = 0;
  // A write transaction's last checked pages: a put looks its path up and then reads the same
  // pages into nodes. Cleared when the mapping is replaced.
  struct Checked {
    uint64_t id = 0;
    uint32_t overflow = 0;
    PageView page;
  };
  static constexpr size_t kChecked = 8;
  Checked checked_[kChecked];
  size_t checkedNext_ = 0;
  std::optional<Error> corrupt_;
};

}  // namespace qs::store
