#include "store/meta.hpp"

#include "store/page.hpp"

namespace qs::store {

uint64_t fnv1a(const uint8_t* data, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

Meta decodeMeta(const uint8_t* r) {
  Meta m;
  m.magic = get32(r);
  m.version = get32(r + 4);
  m.pageSize = get32(r + 8);
  m.flags = get32(r + 12);
  m.root = get64(r + 16);
  m.sequence = get64(r + 24);
  m.freelist = get64(r + 32);
  m.highWater = get64(r + 40);
  m.txid = get64(r + 48);
  m.checksum = get64(r + 56);
  return m;
}

static void encodeBody(const Meta& m, uint8_t* r) {
  put32(r, m.magic);
  put32(r + 4, m.version);
  put32(r + 8, m.pageSize);
  put32(r + 12, m.flags);
  put64(r + 16, m.root);
  put64(r + 24, m.sequence);
  put64(r + 32, m.freelist);
  put64(r + 40, m.highWater);
  put64(r + 48, m.txid);
}

uint64_t Meta::sum() const {
  uint8_t r[kMetaRecordSize] = {};
  encodeBody(*this, r);
  return fnv1a(r, 56);
}

void encodeMeta(const Meta& m, uint8_t* r) {
  encodeBody(m, r);
  put64(r + 56, fnv1a(r, 56));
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
  int first = metas[1].txid > metas[0].txid ? 1 : 0;
  if (valid[first]) return first;
  if (valid[1 - first]) return 1 - first;
  return -1;
}

void fillMetaPage(const Meta& m, uint8_t* page) {
  writeHeader(page, PageHeader{m.txid % 2, kMetaPage, 0, 0});
  encodeMeta(m, page + kMetaOffset);
}

std::vector<uint8_t> metaPage(const Meta& m, uint32_t pageSize) {
  std::vector<uint8_t> page(pageSize, 0);
  fillMetaPage(m, page.data());
  return page;
}

}  // namespace qs::store
