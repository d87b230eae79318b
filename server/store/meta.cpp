/*
 * Encodes, checks and chooses between the records that describe the store's state. encodeMeta()
 * seals a record with its checksum, validateMeta() tests its marks and that checksum, saneMeta()
 * tests its page size and page ids, and chooseMeta() picks one of the two slots.
 */
#include "store/meta.hpp"

namespace qs::store {

uint64_t fnv1a(const uint8_t* data, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Stops the build if the field list and the record size drift apart.
static_assert(layoutSize<Meta>() == kMetaRecordSize);

Meta decodeMeta(const uint8_t* r) {
  return decode<Meta>(r);
}

uint64_t Meta::sum() const {
  uint8_t r[kMetaRecordSize] = {};
  encode(*this, r);
  return fnv1a(r, kMetaSummed);
}

void encodeMeta(const Meta& m, uint8_t* r) {
  Meta sealed = m;
  // The sum leaves out the checksum field, so an old value in m does not affect it.
  sealed.checksum = m.sum();
  encode(sealed, r);
}

Result<void> validateMeta(const Meta& m) {
  if (m.magic != kMagic) return fail("invalid database");
  if (m.version != kVersion) return fail("version mismatch");
  if (m.checksum != m.sum()) return fail("checksum error");
  return {};
}

bool usablePageSize(uint64_t p) {
  return p >= 1024 && p <= (uint64_t{1} << 24) && (p & (p - 1)) == 0;
}

bool saneMeta(const Meta& m, uint32_t pageSize) {
  if (m.pageSize != pageSize) return false;
  if (m.highWater < 4) return false;  // two meta pages, a free list or root, a root
  if (m.root < 2 || m.root >= m.highWater) return false;
  if (m.freelist != kNoPage && (m.freelist < 2 || m.freelist >= m.highWater)) return false;
  return true;
}

int chooseMeta(const Meta metas[2], const bool valid[2]) {
  // With txids 8 in slot 0 and 7 in slot 1, slot 0 is tried first and slot 1 serves if 8 is not
  // valid.
  int first = metas[1].txid > metas[0].txid ? 1 : 0;
  if (valid[first]) return first;
  if (valid[1 - first]) return 1 - first;
  return -1;
}

void fillMetaPage(const Meta& m, uint8_t* page) {
  writeHeader(page, PageHeader{metaSlot(m.txid), kMetaPage, 0, 0});
  encodeMeta(m, page + kMetaOffset);
}

}  // namespace qs::store
