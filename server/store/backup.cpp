// The online backup: a copy of the file as one read-only transaction sees it.
//
// What the copy needs is the state of one committed meta record: the pages reachable from it
// (the trees and the free-list run), which no writer overwrites while the reader is open
// (pages that later commits free are held back for it), and a meta page that names them. The
// pages that were already free in that state are another matter: writers may be reusing them
// while we copy, so their bytes mean nothing and are written as zeros. Both meta pages of the
// copy describe the same state, so that either one serves when the other is damaged.
#include <algorithm>
#include <cstring>
#include <vector>

#include "store/freelist.hpp"
#include "store/meta.hpp"
#include "store/page.hpp"
#include "store/store.hpp"
#include "store/tx_core.hpp"

namespace qs::store {

namespace {

// Pages handed to the sink at once: large enough that a big file is few calls.
constexpr uint64_t kPiecePages = 64;

}  // namespace

Result<void> Store::backup(const std::function<Result<void>(std::string_view)>& write) {
  return view([&](Tx& tx) -> Result<void> {
    TxCore& core = *tx.core_;
    const Db& db = core.db();
    const Meta snapshot = core.meta();
    const uint64_t pageSize = db.pageSize;
    const uint64_t pages = snapshot.highWater;
    if (pages < 4 || pages > std::min(db.fileSize.load(), db.mapping.size()) / pageSize) {
      return fail("invalid database");
    }

    // The free pages of this state, from its own free-list run.
    std::vector<bool> free(pages, false);
    if (snapshot.freelist != kNoPage) {
      uint32_t overflow = 0;
      auto run = core.run(snapshot.freelist, &overflow);
      if (!run) return run.error();
      auto ids =
          Freelist::read(*run, (uint64_t(overflow) + 1) * pageSize, snapshot.freelist, pages);
      if (!ids) return ids.error();
      for (uint64_t id : *ids) free[id] = true;
    }

    // Meta page metaSlot(t) holds transaction t; the other page gets the same state under t − 1,
    // which is what it would hold had the previous commit changed nothing.
    Meta current = snapshot;
    Meta other = snapshot;
    other.txid = snapshot.txid == 0 ? 1 : snapshot.txid - 1;
    std::vector<uint8_t> metas(2 * pageSize, 0);
    fillMetaPage(current, metas.data() + metaSlot(current.txid) * pageSize);
    if (metaSlot(other.txid) != metaSlot(current.txid)) {
      fillMetaPage(other, metas.data() + metaSlot(other.txid) * pageSize);
    }
    if (auto r = write(std::string_view(reinterpret_cast<const char*>(metas.data()), metas.size()));
        !r) {
      return r;
    }

    const std::vector<char> zeros(kPiecePages * pageSize, 0);
    const char* mapped = reinterpret_cast<const char*>(db.mapping.data());
    for (uint64_t id = 2; id < pages;) {
      // The longest piece of pages that are all free or all in use.
      const bool isFree = free[id];
      uint64_t end = id + 1;
      while (end < pages && end - id < kPiecePages && free[end] == isFree) ++end;
      const std::size_t n = std::size_t((end - id) * pageSize);
      std::string_view piece =
          isFree ? std::string_view(zeros.data(), n) : std::string_view(mapped + id * pageSize, n);
      if (auto r = write(piece); !r) return r;
      id = end;
    }
    return {};
  });
}

}  // namespace qs::store
