// The meta record: its 64-byte layout, FNV-1a checksum, validation and the choice of the
// current record of the two meta pages.
#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "store/page.hpp"

namespace qs::store {

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kMetaRecordSize = 64;
inline constexpr size_t kMetaOffset = 16;  // of the record within its page
inline constexpr size_t kMetaSummed = 56;  // the checksum covers the bytes before it

// The meta page a transaction's record goes to. The two pages alternate, so a commit never
// overwrites the record of the state it builds on: a torn write leaves the previous one whole.
inline constexpr uint64_t metaSlot(uint64_t txid) {
  return txid % 2;
}

struct Meta {
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint32_t pageSize = 0;
  uint32_t flags = 0;
  uint64_t root = 0;
  uint64_t sequence = 0;
  uint64_t freelist = 0;
  uint64_t highWater = 0;
  uint64_t txid = 0;
  uint64_t checksum = 0;

  // FNV-1a over record bytes 0..55, as encoded.
  uint64_t sum() const;

  // The record's fields in file order, for decode() and encode() (page.hpp).
  template <class M, class Visit>
  static constexpr void fields(M& m, Visit&& visit) {
    visit(0, m.magic);
    visit(4, m.version);
    visit(8, m.pageSize);
    visit(12, m.flags);
    visit(16, m.root);
    visit(24, m.sequence);
    visit(32, m.freelist);
    visit(40, m.highWater);
    visit(48, m.txid);
    visit(kMetaSummed, m.checksum);
  }
};

uint64_t fnv1a(const uint8_t* data, size_t n);

Meta decodeMeta(const uint8_t* record);
// Writes the 64-byte record with a fresh checksum.
void encodeMeta(const Meta& m, uint8_t* record);

// "invalid database", "version mismatch" or "checksum error", in that order of tests.
Result<void> validateMeta(const Meta& m);

// A page size this store can work with: a power of two from 1 KiB to 16 MiB.
bool usablePageSize(uint64_t p);

// The ids and sizes that must hold before a record is used or written: page size P, root and
// free list (unless none) inside 2..high-water mark − 1.
bool saneMeta(const Meta& m, uint32_t pageSize);

// Index (0 or 1) of the current record: the greater transaction id that validates (page 0 on a
// tie), else the other when it validates; -1 when neither does.
int chooseMeta(const Meta metas[2], const bool valid[2]);

// Writes the header (page id: the slot of m's transaction id) and the record of meta page m into
// page, whose other bytes stay as they are (zero in a buffer kept for meta pages).
void fillMetaPage(const Meta& m, uint8_t* page);

}  // namespace qs::store
