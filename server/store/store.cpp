#include "store/store.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "store/db.hpp"
#include "store/lock.hpp"
#include "store/page.hpp"
#include "store/tree.hpp"
#include "store/tx_core.hpp"

namespace qs::store {

struct Store::Impl {
  Db db;
};

namespace {

uint32_t osPageSize() {
  return uint32_t(::sysconf(_SC_PAGESIZE));
}

// A new file of four pages written at once: two meta records (transaction ids 0 and 1, so that
// page 1 is current and the first commit writes page 0), an empty free list, an empty leaf.
// Returns the page size chosen: the requested one, else the system's.
Result<uint32_t> createFile(File& file, uint32_t requested) {
  const uint32_t pageSize = requested != 0 ? requested : osPageSize();
  if (!usablePageSize(pageSize)) return fail("invalid page size");
  std::vector<uint8_t> buf(4 * size_t(pageSize), 0);
  for (uint64_t txid = 0; txid < 2; ++txid) {
    Meta m;
    m.pageSize = pageSize;
    m.root = 3;
    m.freelist = 2;
    m.highWater = 4;
    m.txid = txid;
    fillMetaPage(m, buf.data() + metaSlot(txid) * pageSize);
  }
  writeHeader(buf.data() + 2 * pageSize, PageHeader{2, kFreelistPage, 0, 0});
  writeHeader(buf.data() + 3 * pageSize, PageHeader{3, kLeafPage, 0, 0});
  if (auto r = file.writeAt(buf.data(), buf.size(), 0); !r) return r.error();
  if (auto r = file.dataSync(); !r) return r.error();
  return pageSize;
}

bool recordValidates(const uint8_t* page, size_t got) {
  if (got < kMetaOffset + kMetaRecordSize) return false;
  return validateMeta(decodeMeta(page + kMetaOffset)).ok();
}

// The page size recorded in an existing file: from the first meta page, else from the second
// one at the candidate offsets 1 KiB .. 16 MiB; the system's when some read came back whole but
// no record validated (mapping then decides); "invalid database" when nothing could be read.
Result<uint32_t> learnPageSize(File& file, uint64_t fileSize) {
  std::vector<uint8_t> buf(4096);
  bool counted = false;
  auto got = file.readAt(buf.data(), buf.size(), 0);
  if (!got) return got.error();
  if (*got == buf.size()) {
    counted = true;
    if (recordValidates(buf.data(), *got)) return decodeMeta(buf.data() + kMetaOffset).pageSize;
  }
  for (int i = 0; i <= 14; ++i) {
    const int64_t off = int64_t{1024} << i;
    if (off >= int64_t(fileSize) - 1024) break;
    got = file.readAt(buf.data(), buf.size(), uint64_t(off));
    if (!got) return got.error();
    if (*got != buf.size() && uint64_t(off) + *got != fileSize) continue;
    counted = true;
    if (recordValidates(buf.data(), *got)) return decodeMeta(buf.data() + kMetaOffset).pageSize;
  }
  if (counted) return osPageSize();
  return fail("invalid database");
}

// A record of the mapped file that this store can use: it validates and fits the file.
Result<void> checkRecord(const Meta& m, uint32_t pageSize) {
  if (auto r = validateMeta(m); !r) return r;
  if (!saneMeta(m, pageSize)) return fail("invalid database");
  return {};
}

// Takes a file of size bytes as it is: its page size (pageSize, when this open just created it,
// else learnt from the file), its mapping and its two meta records, of which one must serve.
Result<void> adoptFile(Db& db, uint64_t size, uint32_t pageSize) {
  if (pageSize == 0) {
    auto learnt = learnPageSize(*db.file, size);
    if (!learnt) return fail("invalid database");
    pageSize = *learnt;
  }
  db.pageSize = pageSize;
  db.fileSize = size;
  if (size < 2 * uint64_t(pageSize)) return fail("file size too small");
  // A record can validate and still name a page size no page layout fits (0, odd, tiny).
  if (!usablePageSize(pageSize)) return fail("invalid database");
  if (auto r = db.remap(0); !r) return r;

  Result<void> checks[2];
  for (uint64_t slot = 0; slot < 2; ++slot) {
    db.metas[slot] = decodeMeta(db.mapping.data() + slot * pageSize + kMetaOffset);
    checks[slot] = checkRecord(db.metas[slot], pageSize);
    db.valid[slot] = checks[slot].ok();
  }
  if (!db.valid[0] && !db.valid[1]) return checks[0];
  return {};
}

// Loads the free list of the current state into db.freelist, after walking every tree once: a
// free list that names a page in use would hand that page out and overwrite live data, so the
// list is checked against the walk. Without a list in the file, the free pages are those that
// no tree uses; the result is then true, and a commit must write them into a list.
Result<bool> reconcileFreelist(Db& db) {
  const Meta current = db.current();
  // The map is sized by the file, never by a damaged record.
  if (current.highWater > db.fileSize / db.pageSize) return fail("invalid database");
  TxCore reader(db, false, current);
  std::vector<bool> used(current.highWater, false);
  if (auto r = tree::collectPages(reader, current.root, used); !r) return fail("invalid database");
  std::vector<uint64_t> ids;
  if (current.freelist == kNoPage) {
    for (uint64_t id = 2; id < current.highWater; ++id) {
      if (!used[id]) ids.push_back(id);
    }
  } else {
    uint32_t overflow = 0;
    auto run = reader.run(current.freelist, &overflow);
    if (!run) return fail("invalid database");
    auto listed = Freelist::read(*run, (uint64_t(overflow) + 1) * db.pageSize, current.freelist,
                                 current.highWater);
    if (!listed) return fail("invalid database");
    for (uint64_t id = current.freelist; id <= current.freelist + overflow; ++id) {
      if (used[id]) return fail("invalid database");
      used[id] = true;
    }
    for (uint64_t id : *listed) {
      if (used[id]) return fail("invalid database");
    }
    ids = std::move(*listed);
    db.freelistOverflow = overflow;
  }
  db.freelist.reset(std::move(ids));
  reader.close();
  return current.freelist == kNoPage;
}

// Runs fn and turns a stray exception into an error, so that none leaves the store.
template <class Fn>
Result<void> guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown exception");
  }
}

}  // namespace

Store::Store() : impl_(std::make_unique<Impl>()) {}

Store::~Store() {
  (void)close();
}

Result<std::unique_ptr<Store>> open(const std::string& path, const Options& options) {
  auto opened = openFile(path, options.mode);
  if (!opened) return opened.error();
  std::unique_ptr<File> file = std::move(*opened);
  if (options.wrapFile) file = options.wrapFile(std::move(file));

  // Dropping store on any failure below unmaps, unlocks and closes: nothing stays open.
  std::unique_ptr<Store> store(new Store());
  Db& db = store->impl_->db;
  db.file = std::move(file);
  db.fill = std::clamp(options.fillPercent, 0.1, 1.0);

  if (auto r = lockFile(db.file->fd(), options.lockWait); !r) return r.error();
  // From here on the lock is ours; closing the descriptor releases it.

  auto size = db.file->size();
  if (!size) return size.error();
  uint32_t pageSize = 0;  // learnt from the file, unless this open creates it
  if (*size == 0) {
    auto created = createFile(*db.file, options.pageSize);
    if (!created) return created.error();
    pageSize = *created;
    db.lastSize = 4 * uint64_t(pageSize);
    *size = db.lastSize;
  } else {
    db.lastSize = 0;  // so that the first growth after an open always applies
  }
  if (auto r = adoptFile(db, *size, pageSize); !r) return r.error();
  store->pageSize_ = db.pageSize;

  auto rebuilt = reconcileFreelist(db);
  if (!rebuilt) return rebuilt.error();
  db.open = true;
  if (*rebuilt) {
    if (auto r = store->update([](Tx&) -> Result<void> { return {}; }); !r) return r.error();
  }
  return store;
}

Result<void> Store::update(const std::function<Result<void>(Tx&)>& fn) {
  Db& db = impl_->db;
  std::unique_lock writer(db.writer);
  Meta meta;
  uint64_t oldestReader = kNoPage;
  {
    std::lock_guard lock(db.mu);
    if (!db.open) return fail("database not open");
    if (db.mapping.data() == nullptr) return fail("database isn't correctly mapped");
    meta = db.current();
    if (!db.readers.empty()) oldestReader = *db.readers.begin();
  }
  meta.txid += 1;
  // Pages freed by transaction w were last used by the state before w; a reader whose snapshot
  // is w or newer never reads them.
  db.freelist.release(std::min(oldestReader, meta.txid - 1));

  auto core = std::make_shared<TxCore>(db, true, meta);
  Result<void> result = guarded([&]() -> Result<void> {
    Tx tx(core);
    if (auto r = fn(tx); !r) return r;
    return core->commit();
  });
  core->close();
  return result;
}

Result<void> Store::view(const std::function<Result<void>(Tx&)>& fn) {
  Db& db = impl_->db;
  std::shared_lock mapHold(db.mapLock);
  Meta meta;
  {
    std::lock_guard lock(db.mu);
    if (!db.open) return fail("database not open");
    if (db.mapping.data() == nullptr) return fail("database isn't correctly mapped");
    meta = db.current();
    db.readers.insert(meta.txid);
  }
  auto core = std::make_shared<TxCore>(db, false, meta);
  Result<void> result = guarded([&]() -> Result<void> {
    Tx tx(core);
    if (auto r = fn(tx); !r) return r;
    if (core->corrupt()) return *core->corrupt();
    return {};
  });
  core->close();
  {
    std::lock_guard lock(db.mu);
    db.readers.erase(db.readers.find(meta.txid));
  }
  return result;
}

Result<void> Store::close() {
  Db& db = impl_->db;
  std::lock_guard writer(db.writer);
  std::unique_lock mapHold(db.mapLock);
  {
    std::lock_guard lock(db.mu);
    if (!db.open && !db.file) return {};
    db.open = false;
  }
  auto r = db.mapping.unmap();
  if (db.file) {
    unlockFile(db.file->fd());
    db.file.reset();
  }
  return r;
}

void Store::releaseResident() {
  std::shared_lock hold(impl_->db.mapLock);
  impl_->db.mapping.releaseResident();
}

Stats Store::stats() const {
  Db& db = impl_->db;
  std::lock_guard writer(db.writer);
  std::lock_guard lock(db.mu);
  Stats s;
  if (!db.open) return s;
  const Meta& m = db.current();
  s.txId = m.txid;
  s.highWater = m.highWater;
  s.root = m.root;
  s.freeListPage = m.freelist;
  s.freePages = db.freelist.reusable();
  s.heldPages = db.freelist.held();
  s.fileSize = db.fileSize.load();
  s.mapSize = db.mapping.size();
  s.openReaders = db.readers.size();
  return s;
}

}  // namespace qs::store
