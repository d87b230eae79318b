#include "store/tx.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "store/freelist.hpp"
#include "store/tx_core.hpp"

namespace qs::store {

TxCore::TxCore(Db& db, bool writable, const Meta& meta)
    : db_(db), writable_(writable), meta_(meta), startHighWater_(meta.highWater) {
  root_ = std::make_unique<BucketState>();
  root_->tx = this;
  root_->root = meta.root;
  if (writable) {
    // Write transactions run one at a time, so they can share the store's scratch memory.
    arena_.emplace(db.writerScratch.data(), db.writerScratch.size());
    dirty_.reserve(8);
    if (meta.freelist == kNoPage) rebuiltFree_ = db.freelist.reusable();
  }
}

Result<void> TxCore::usable() const {
  if (closed_) return fail("tx closed");
  return {};
}

Result<void> TxCore::writableCheck() const {
  if (closed_) return fail("tx closed");
  if (!writable_) return fail("tx not writable");
  return {};
}

Result<const uint8_t*> TxCore::run(uint64_t id, uint32_t* overflow) {
  const uint64_t pageSize = db_.pageSize;
  // Pages of this snapshot lie below its own high-water mark, and inside what is really
  // there to read: the mapping and the file.
  const uint64_t limit =
      std::min({startHighWater_, db_.fileSize.load() / pageSize, db_.mapping.size() / pageSize});
  if (id < 2 || id >= limit) return corruptPage(id, "outside the file");
  const uint8_t* p = db_.mapping.data() + id * pageSize;
  uint32_t ov = readHeader(p).overflow;
  if (ov >= limit - id) return corruptPage(id, "overflow past the end");
  if (overflow != nullptr) *overflow = ov;
  return p;
}

Result<PageView> TxCore::page(uint64_t id, uint32_t* overflow) {
  if (writable_) {
    for (const Checked& c : checked_) {
      if (c.id == id) {
        if (overflow != nullptr) *overflow = c.overflow;
        return c.page;
      }
    }
  }
  uint32_t ov = 0;
  auto p = run(id, &ov);
  if (!p) return p.error();
  if (overflow != nullptr) *overflow = ov;
  auto view = PageView::parse(*p, (uint64_t(ov) + 1) * db_.pageSize, id, startHighWater_, false);
  if (view && writable_) {
    checked_[checkedNext_] = Checked{id, ov, *view};
    checkedNext_ = (checkedNext_ + 1) % kChecked;
  }
  return view;
}

Result<TxCore::Run> TxCore::allocate(uint64_t n) {
  const uint64_t pageSize = db_.pageSize;
  uint64_t id = db_.freelist.allocate(n);
  if (id == 0) {
    id = meta_.highWater;
    uint64_t minSize = (id + n + 1) * pageSize;
    if (minSize >= db_.mapping.size()) {
      std::fill(std::begin(checked_), std::end(checked_), Checked{});
      if (auto r = db_.remap(minSize); !r) return fail("mmap allocate error: " + r.message());
    }
    meta_.highWater += n;
  }
  const size_t size = n * pageSize;
  uint8_t* data = arena_->allocate(size);
  std::memset(data, 0, size);
  dirty_.push_back(Dirty{id, data, size});
  return Run{id, data};
}

void TxCore::freeRun(uint64_t id, uint32_t overflow) {
  db_.freelist.free(meta_.txid, id, overflow);
}

Result<void> TxCore::commit() {
  if (auto r = writableCheck(); !r) return r;
  Result<void> r;
  try {
    r = commitSteps();
  } catch (const std::exception& e) {
    // Out of memory for a page buffer, say: the free list must still be put right.
    r = fail(e.what());
  }
  if (!r) rollbackFreelist();
  return r;
}

Result<void> TxCore::commitSteps() {
  if (corrupt_) return *corrupt_;
  // 1-3: merge, write out the changed trees, and take the top-level tree's new root.
  if (auto r = tree::rebalance(*root_); !r) return r;
  if (auto r = tree::spill(*root_); !r) return r;
  meta_.root = root_->root;

  // 4-5: the previous free-list run is freed (and so listed), then the new list gets a run.
  // Its size is taken before the allocation, which can only shorten the list.
  if (meta_.freelist != kNoPage) freeRun(meta_.freelist, db_.freelistOverflow);
  uint64_t pages = Freelist::runPages(db_.freelist.count(), db_.pageSize);
  auto run = allocate(pages);
  if (!run) return run.error();
  Freelist::write(run->data, run->id, uint32_t(pages - 1), db_.freelist.all());
  meta_.freelist = run->id;
  newFreelistOverflow_ = uint32_t(pages - 1);

  // 6-8: grow the file, write the pages, then the meta page that makes them current.
  if (meta_.highWater > startHighWater_) {
    if (auto r = grow(); !r) return r;
  }
  if (auto r = writePages(); !r) return r;
  if (auto r = writeMeta(); !r) return r;

  std::lock_guard lock(db_.mu);
  const uint64_t slot = metaSlot(meta_.txid);
  db_.metas[slot] = meta_;
  db_.metas[slot].checksum = meta_.sum();
  db_.valid[slot] = true;
  db_.freelistOverflow = newFreelistOverflow_;
  return {};
}

Result<void> TxCore::grow() {
  constexpr uint64_t kStep = uint64_t{16} << 20;
  const uint64_t needed = (meta_.highWater + 1) * db_.pageSize;
  if (needed <= db_.lastSize) return {};
  // Ahead of use: to the mapping size while that is small, then in 16 MiB steps, so that most
  // commits do not change the file's size.
  const uint64_t mapSize = db_.mapping.size();
  const uint64_t size = mapSize <= kStep ? mapSize : needed + kStep;
  if (auto r = db_.file->resize(size); !r) return fail("file resize error: " + r.message());
  if (auto r = db_.file->fullSync(); !r) return fail("file sync error: " + r.message());
  db_.lastSize = size;
  db_.fileSize = size;
  return {};
}

Result<void> TxCore::writePages() {
  const uint64_t pageSize = db_.pageSize;
  std::sort(dirty_.begin(), dirty_.end(),
            [](const Dirty& a, const Dirty& b) { return a.id < b.id; });
  for (const Dirty& run : dirty_) {
    // One positional write per run; only runs over 2 GiB need more than one.
    for (size_t done = 0; done < run.size;) {
      size_t n = std::min(run.size - done, kMaxWriteChunk);
      if (auto r = db_.file->writeAt(run.data + done, n, run.id * pageSize + done); !r) return r;
      done += n;
    }
  }
  return db_.file->dataSync();
}

Result<void> TxCore::writeMeta() {
  if (meta_.root >= meta_.highWater ||
      (meta_.freelist != kNoPage && meta_.freelist >= meta_.highWater)) {
    return fail("refusing to write a meta record that points past the high-water mark");
  }
  std::vector<uint8_t>& page = db_.metaBuffer;
  if (page.size() != db_.pageSize) page.assign(db_.pageSize, 0);
  fillMetaPage(meta_, page.data());
  if (auto r = db_.file->writeAt(page.data(), page.size(), metaSlot(meta_.txid) * db_.pageSize);
      !r) {
    return r;
  }
  return db_.file->dataSync();
}

void TxCore::rollbackFreelist() {
  db_.freelist.rollback(meta_.txid);
  Meta current;
  {
    std::lock_guard lock(db_.mu);
    current = db_.current();
  }
  if (current.freelist == kNoPage) {
    db_.freelist.reload(rebuiltFree_);
    return;
  }
  // The pages this transaction took from the list are free again: read it from the file.
  uint32_t overflow = 0;
  auto p = run(current.freelist, &overflow);
  if (p) {
    auto ids = Freelist::read(*p, (uint64_t(overflow) + 1) * db_.pageSize, current.freelist,
                              current.highWater);
    if (ids) {
      db_.freelist.reload(*ids);
      return;
    }
  }
  // Unreadable now: lose the free pages rather than risk handing out a used one.
  db_.freelist.reload({});
}

void TxCore::close() {
  closed_ = true;
  // Handles check closed_ before they touch any state, so the trees can go now.
  root_.reset();
  dirty_.clear();
  if (arena_) arena_->release();
}

Result<Bucket> Tx::createBucket(std::string_view name) {
  if (auto r = core_->writableCheck(); !r) return r.error();
  return Bucket(core_, &core_->root()).createBucket(name);
}

Result<Bucket> Tx::createBucketIfNotExists(std::string_view name) {
  if (auto r = core_->writableCheck(); !r) return r.error();
  return Bucket(core_, &core_->root()).createBucketIfNotExists(name);
}

std::optional<Bucket> Tx::bucket(std::string_view name) {
  if (core_->closed()) return std::nullopt;
  return Bucket(core_, &core_->root()).bucket(name);
}

bool Tx::writable() const {
  return core_->writable();
}

uint64_t Tx::id() const {
  return core_->meta().txid;
}

}  // namespace qs::store
