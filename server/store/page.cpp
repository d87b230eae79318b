/*
 * Checks a page image element by element before keys and values are read out of it.
 * PageView::parse decodes the header, then walks the elements once. key() and value() decode an
 * element afresh on each call and do no bounds checks of their own, so they rely on that walk and
 * on a caller that keeps i below count(). The views they return point into the parsed bytes and
 * last only as long as those do.
 */
#include "store/page.hpp"

namespace qs::store {

Error corruptPage(uint64_t id, const std::string& why) {
  return fail("corrupt page " + std::to_string(id) + ": " + why);
}

Result<PageView> PageView::parse(const uint8_t* data, size_t size, uint64_t id, uint64_t highWater,
                                 bool inlineImage) {
  if (size < kPageHeaderSize) return corruptPage(id, "too short");
  PageHeader h = readHeader(data);
  if (h.id != id) return corruptPage(id, "page id " + std::to_string(h.id));
  // Equality, not a bit test: a header with both kind bits set, or with a further bit, is refused.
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
  uint64_t elemEnd = elementOffset(v.count_);
  if (elemEnd > size) return corruptPage(id, "elements past the end");
  uint64_t used = elemEnd;
  std::string_view prev;
  for (size_t i = 0; i < v.count_; ++i) {
    const uint64_t off = elementOffset(i);
    uint64_t pos, ksize, vsize = 0;
    if (v.leaf_) {
      const LeafElement e = v.leafElement(i);
      if (e.flags > kBucketFlag || (inlineImage && e.flags != 0)) {
        return corruptPage(id, "element flags " + std::to_string(e.flags));
      }
      pos = e.pos;
      ksize = e.keySize;
      vsize = e.valueSize;
    } else {
      const BranchElement e = v.branchElement(i);
      // Pages 0 and 1 hold the meta records, so 2 is the smallest possible child.
      if (e.child < 2 || e.child >= highWater || e.child == id) {
        return corruptPage(id, "child page " + std::to_string(e.child));
      }
      pos = e.pos;
      ksize = e.keySize;
    }
    if (ksize == 0) return corruptPage(id, "empty key");
    // pos counts from the element, so off comes first: element 1 starts at 16 + 16 = 32, and with
    // pos 20, a 3-byte key and a 5-byte value its data ends at 60.
    const uint64_t end = off + pos + ksize + vsize;
    if (end > size) return corruptPage(id, "element data past the end");
    if (end > used) used = end;
    std::string_view k(reinterpret_cast<const char*>(data + off + pos), ksize);
    // The strict comparison refuses duplicates as well; binary search needs this order.
    if (i > 0 && !(prev < k)) return corruptPage(id, "keys out of order");
    prev = k;
  }
  v.used_ = size_t(used);
  return v;
}

std::string_view PageView::key(size_t i) const {
  const char* e = reinterpret_cast<const char*>(elem(i));
  if (leaf_) {
    const LeafElement l = leafElement(i);
    return {e + l.pos, l.keySize};
  }
  const BranchElement b = branchElement(i);
  return {e + b.pos, b.keySize};
}

std::string_view PageView::value(size_t i) const {
  if (!leaf_) return {};
  const LeafElement l = leafElement(i);
  return {reinterpret_cast<const char*>(elem(i)) + l.pos + l.keySize, l.valueSize};
}

}  // namespace qs::store
