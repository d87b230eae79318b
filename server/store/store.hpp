// The single-file transactional key-value store: open, lock, map, transactions, close.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "store/bucket.hpp"
#include "store/file.hpp"
#include "store/tx.hpp"

namespace qs::store {

struct Options {
  mode_t mode = 0600;
  std::chrono::milliseconds lockWait{2000};  // 0 = retry for ever
  uint32_t pageSize = 0;                     // for a NEW file; 0 = the OS page size
  // When set, wraps the opened file (tests inject faults); receives the real file.
  std::function<std::unique_ptr<File>(std::unique_ptr<File>)> wrapFile;
  double fillPercent = 0.5;
};

// A view of the store's bookkeeping, for tests and diagnostics.
struct Stats {
  uint64_t txId = 0;                // of the current meta record
  uint64_t highWater = 0;           // pages in use
  uint64_t root = 0;                // root page of the top-level tree
  uint64_t freeListPage = 0;        // first page of the free-list run
  std::vector<uint64_t> freePages;  // reusable now, ascending
  std::vector<uint64_t> heldPages;  // freed but held back for readers, ascending
  uint64_t fileSize = 0;
  uint64_t mapSize = 0;
  size_t openReaders = 0;
};

class Store;
class TxCore;

Result<std::unique_ptr<Store>> open(const std::string& path, const Options& = {});

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // One writer at a time, others wait. An error from fn discards every change and is
  // returned; otherwise the changes are committed durably and the commit's error returned.
  Result<void> update(const std::function<Result<void>(Tx&)>& fn);
  // A consistent committed snapshot; fn's error is returned.
  Result<void> view(const std::function<Result<void>(Tx&)>& fn);
  // Releases the mapping, the lock and the file; later operations fail with "database not open".
  Result<void> close();
  uint32_t pageSize() const { return pageSize_; }
  // Waits for a running read-write transaction; not to be called inside a transaction.
  Stats stats() const;
  // After a read of much of the file (a scan at start): the mapped pages it brought in are no
  // longer counted as the process's resident memory; they stay in the page cache, and later
  // reads map what they need again. Any thread, outside a transaction of its own.
  void releaseResident();

  // A consistent copy of the file, taken inside one read-only transaction while writers go on:
  // the committed state at its start, as a file of high-water-mark pages whose two meta records
  // both describe that state and whose free pages are zero. The copy is handed to write in
  // pieces, in file order; write's error ends the copy and is returned.
  Result<void> backup(const std::function<Result<void>(std::string_view)>& write);

 private:
  friend Result<std::unique_ptr<Store>> open(const std::string& path, const Options& options);
  friend class TxCore;
  Store();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint32_t pageSize_ = 0;
};

}  // namespace qs::store
