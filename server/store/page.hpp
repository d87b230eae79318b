// Page layout: the 16-byte page header, branch and leaf elements, little-endian accessors,
// and a checked view of a branch or leaf page that never reads outside its run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qs::store {

// Page kinds (the header's flags field); a written page has exactly one of them.
inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;

// Leaf element flag: the value is a bucket value.
inline constexpr uint32_t kBucketFlag = 0x01;

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;
inline constexpr size_t kBucketHeaderSize = 16;  // root page id + sequence
inline constexpr uint64_t kNoPage = ~uint64_t{0};

inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = 2147483646;
inline constexpr size_t kMaxElements = 65534;  // a count of 0xFFFF is never written
inline constexpr size_t kMinKeys = 2;
inline constexpr size_t kMaxWriteChunk = 2147483646;
// Deeper than any tree that minimum fill allows below 2^48 pages; a deeper descent is a cycle.
inline constexpr int kMaxDepth = 64;

inline uint16_t get16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get64(const uint8_t* p) {
  return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32;
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

struct PageHeader {
  uint64_t id = 0;
  uint16_t flags = 0;
  uint16_t count = 0;
  uint32_t overflow = 0;
};

PageHeader readHeader(const uint8_t* p);
void writeHeader(uint8_t* p, const PageHeader& h);

Error corruptPage(uint64_t id, const std::string& why);

// A branch or leaf page (or the page image of an inline bucket) whose header and elements were
// checked: every key and value lies inside the run, keys ascend strictly, children are in range.
class PageView {
 public:
  PageView() = default;

  // data/size: the whole run. id: the id the page was reached by (0 for an inline image).
  // highWater bounds the child ids of a branch.
  static Result<PageView> parse(const uint8_t* data, size_t size, uint64_t id, uint64_t highWater,
                                bool inlineImage);

  bool leaf() const { return leaf_; }
  size_t count() const { return count_; }
  // The run (or image) that was checked, and how much of it its elements use: the header, the
  // elements and every key and value lie in the first used() bytes.
  const uint8_t* data() const { return data_; }
  size_t used() const { return used_; }
  uint32_t flags(size_t i) const { return leaf_ ? get32(elem(i)) : 0; }
  std::string_view key(size_t i) const;
  std::string_view value(size_t i) const;
  uint64_t child(size_t i) const { return get64(elem(i) + 8); }

 private:
  const uint8_t* elem(size_t i) const { return data_ + kPageHeaderSize + kElementSize * i; }
  const uint8_t* data_ = nullptr;
  size_t used_ = 0;
  bool leaf_ = true;
  size_t count_ = 0;
};

}  // namespace qs::store
