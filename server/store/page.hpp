// Page layout: the 16-byte page header, branch and leaf elements, little-endian accessors,
// and a checked view of a branch or leaf page that never reads outside its run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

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

// One little-endian field of a fixed layout, by the width of its type.
template <class T>
T getLe(const uint8_t* p) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 2) return T(get16(p));
  if constexpr (sizeof(T) == 4) return T(get32(p));
  if constexpr (sizeof(T) == 8) return T(get64(p));
}
template <class T>
void putLe(uint8_t* p, T v) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 2) put16(p, uint16_t(v));
  if constexpr (sizeof(T) == 4) put32(p, uint32_t(v));
  if constexpr (sizeof(T) == 8) put64(p, uint64_t(v));
}

// The fixed layouts of the file (page header, elements, bucket header, meta record) are plain
// structs whose static fields(s, visit) calls visit(offset, field) for every field in file
// order. That list is the only place a field's offset is written, so the decoder and the
// encoder below cannot drift apart.
template <class Layout>
Layout decode(const uint8_t* p) {
  Layout out;
  Layout::fields(out, [p](size_t at, auto& field) {
    field = getLe<std::remove_reference_t<decltype(field)>>(p + at);
  });
  return out;
}
template <class Layout>
void encode(const Layout& in, uint8_t* p) {
  Layout::fields(in, [p](size_t at, const auto& field) { putLe(p + at, field); });
}

// The first 16 bytes of every page and of an inline bucket's page image.
struct PageHeader {
  uint64_t id = 0;
  uint16_t flags = 0;
  uint16_t count = 0;     // elements, or free-list ids (0xFFFF: an 8-byte count follows)
  uint32_t overflow = 0;  // further pages of the run

  template <class H, class Visit>
  static constexpr void fields(H& h, Visit&& visit) {
    visit(0, h.id);
    visit(8, h.flags);
    visit(10, h.count);
    visit(12, h.overflow);
  }
};

// A leaf element. pos counts from the element's own first byte to its key; the value follows
// the key directly.
struct LeafElement {
  uint32_t flags = 0;  // kBucketFlag: the value is a bucket value
  uint32_t pos = 0;
  uint32_t keySize = 0;
  uint32_t valueSize = 0;

  template <class E, class Visit>
  static constexpr void fields(E& e, Visit&& visit) {
    visit(0, e.flags);
    visit(4, e.pos);
    visit(8, e.keySize);
    visit(12, e.valueSize);
  }
};

// A branch element: its key (the child's first key) at pos from the element, and the child.
struct BranchElement {
  uint32_t pos = 0;
  uint32_t keySize = 0;
  uint64_t child = 0;

  template <class E, class Visit>
  static constexpr void fields(E& e, Visit&& visit) {
    visit(0, e.pos);
    visit(4, e.keySize);
    visit(8, e.child);
  }
};

// The first 16 bytes of a bucket value; an inline bucket (root 0) has its page image behind.
struct BucketHeader {
  uint64_t root = 0;
  uint64_t sequence = 0;  // always 0 in this system's files

  template <class B, class Visit>
  static constexpr void fields(B& b, Visit&& visit) {
    visit(0, b.root);
    visit(8, b.sequence);
  }
};

// The bytes a layout covers when each field begins where the one before it ends, else 0: every
// layout must fill exactly the room the format gives it, without a gap or an overlap.
template <class Layout>
constexpr size_t layoutSize() {
  Layout l{};
  size_t end = 0;
  bool packed = true;
  Layout::fields(l, [&end, &packed](size_t at, auto& field) {
    packed = packed && at == end;
    end = at + sizeof(field);
  });
  return packed ? end : 0;
}
static_assert(layoutSize<PageHeader>() == kPageHeaderSize);
static_assert(layoutSize<LeafElement>() == kElementSize);
static_assert(layoutSize<BranchElement>() == kElementSize);
static_assert(layoutSize<BucketHeader>() == kBucketHeaderSize);

// Where element i of a branch or leaf page (or page image) begins.
inline constexpr uint64_t elementOffset(uint64_t i) {
  return kPageHeaderSize + kElementSize * i;
}

inline PageHeader readHeader(const uint8_t* p) {
  return decode<PageHeader>(p);
}
inline void writeHeader(uint8_t* p, const PageHeader& h) {
  encode(h, p);
}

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
  uint32_t flags(size_t i) const { return leaf_ ? leafElement(i).flags : 0; }
  std::string_view key(size_t i) const;
  std::string_view value(size_t i) const;
  uint64_t child(size_t i) const { return branchElement(i).child; }

 private:
  const uint8_t* elem(size_t i) const { return data_ + elementOffset(i); }
  LeafElement leafElement(size_t i) const { return decode<LeafElement>(elem(i)); }
  BranchElement branchElement(size_t i) const { return decode<BranchElement>(elem(i)); }
  const uint8_t* data_ = nullptr;
  size_t used_ = 0;
  bool leaf_ = true;
  size_t count_ = 0;
};

}  // namespace qs::store
