#include "store/page.hpp"

namespace qs::store {

PageHeader readHeader(const uint8_t* p) {
  return PageHeader{get64(p), get16(p + 8), get16(p + 10), get32(p + 12)};
}

void writeHeader(uint8_t* p, const PageHeader& h) {
  put64(p, h.id);
  put16(p + 8, h.flags);
  put16(p + 10, h.count);
  put32(p + 12, h.overflow);
}

Error corruptPage(uint64_t id, const std::string& why) {
  return fail("corrupt page " + std::to_string(id) + ": " + why);
}

Result<PageView> PageView::parse(const uint8_t* data, size_t size, uint64_t id, uint64_t highWater,
                                 bool inlineImage) {
  if (size < kPageHeaderSize) return corruptPage(id, "too short");
  PageHeader h = readHeader(data);
  if (h.id != id) return corruptPage(id, "page id " + std::to_string(h.id));
  if (h.flags != kBranchPage && h.flags != kLeafPage)
    return corruptPage(id, "not a branch or leaf");
  if (inlineImage && (h.flags != kLeafPage || h.overflow != 0)) {
    return corruptPage(id, "inline bucket is not a single leaf");
  }
  PageView v;
  v.data_ = data;
  v.leaf_ = h.flags == kLeafPage;
  v.count_ = h.count;
  if (v.count_ == 0xFFFF) return corruptPage(id, "element count 0xFFFF");
  if (!v.leaf_ && v.count_ == 0) return corruptPage(id, "empty branch");
  // 64-bit sums below cannot wrap: every term is at most 2^32 and the run is far smaller.
  uint64_t elemEnd = kPageHeaderSize + uint64_t(kElementSize) * v.count_;
  if (elemEnd > size) return corruptPage(id, "elements past the end");
  uint64_t used = elemEnd;
  std::string_view prev;
  for (size_t i = 0; i < v.count_; ++i) {
    const uint8_t* e = v.elem(i);
    uint64_t off = kPageHeaderSize + uint64_t(kElementSize) * i;
    uint64_t pos, ksize, vsize = 0;
    if (v.leaf_) {
      uint32_t flags = get32(e);
      if (flags > kBucketFlag || (inlineImage && flags != 0)) {
        return corruptPage(id, "element flags " + std::to_string(flags));
      }
      pos = get32(e + 4);
      ksize = get32(e + 8);
      vsize = get32(e + 12);
    } else {
      pos = get32(e);
      ksize = get32(e + 4);
      uint64_t child = get64(e + 8);
      if (child < 2 || child >= highWater || child == id) {
        return corruptPage(id, "child page " + std::to_string(child));
      }
    }
    if (ksize == 0) return corruptPage(id, "empty key");
    const uint64_t end = off + pos + ksize + vsize;
    if (end > size) return corruptPage(id, "element data past the end");
    if (end > used) used = end;
    std::string_view k(reinterpret_cast<const char*>(data + off + pos), ksize);
    if (i > 0 && !(prev < k)) return corruptPage(id, "keys out of order");
    prev = k;
  }
  v.used_ = size_t(used);
  return v;
}

std::string_view PageView::key(size_t i) const {
  const uint8_t* e = elem(i);
  uint32_t pos = leaf_ ? get32(e + 4) : get32(e);
  uint32_t ksize = leaf_ ? get32(e + 8) : get32(e + 4);
  return {reinterpret_cast<const char*>(e + pos), ksize};
}

std::string_view PageView::value(size_t i) const {
  if (!leaf_) return {};
  const uint8_t* e = elem(i);
  return {reinterpret_cast<const char*>(e + get32(e + 4) + get32(e + 8)), get32(e + 12)};
}

}  // namespace qs::store
