/*
 * Turns a page into a node that can be edited, and back into pages. fromPage() copies the page's
 * bytes into the arena and points the inodes at that copy, split() divides the inodes into ranges,
 * and write() encodes one range as a page. lowerBound() and childIndex() search by bisection, so
 * inodes must stay in ascending key order.
 */
#include "store/node.hpp"

#include <algorithm>

namespace qs::store {

Node Node::fromPage(const PageView& page, uint64_t pgid, uint32_t overflow, Arena& arena) {
  Node n;
  n.leaf = page.leaf();
  n.pgid = pgid;
  n.overflow = overflow;
  const size_t count = page.count();
  n.inodes.resize(count);
  // One copy of the part of the run that holds the elements, keys and values.
  const uint8_t* from = page.data();
  uint8_t* buf = arena.allocate(page.used());
  std::memcpy(buf, from, page.used());
  const char* copy = reinterpret_cast<const char*>(buf);
  auto moved = [&](std::string_view s) {
    // Moves a view to the same offset in the copy: a key 100 bytes into the page is found 100
    // bytes into buf.
    return std::string_view(copy + (reinterpret_cast<const uint8_t*>(s.data()) - from), s.size());
  };
  for (size_t i = 0; i < count; ++i) {
    Inode& in = n.inodes[i];
    in.key = moved(page.key(i));
    if (n.leaf) {
      in.flags = page.flags(i);
      in.value = moved(page.value(i));
    } else {
      in.child = page.child(i);
    }
  }
  return n;
}

size_t Node::lowerBound(std::string_view key) const {
  auto it = std::lower_bound(inodes.begin(), inodes.end(), key,
                             [](const Inode& in, std::string_view k) { return in.key < k; });
  return size_t(it - inodes.begin());
}

size_t Node::childIndex(std::string_view key) const {
  auto it = std::upper_bound(inodes.begin(), inodes.end(), key,
                             [](std::string_view k, const Inode& in) { return k < in.key; });
  size_t i = size_t(it - inodes.begin());
  // With keys b, f and m, g finds m at 2 and so descends into child 1, under f. A key below b
  // finds 0 and stays with the first child.
  return i == 0 ? 0 : i - 1;
}

uint64_t Node::size(size_t begin, size_t end) const {
  uint64_t sz = kPageHeaderSize;
  for (size_t i = begin; i < end; ++i) sz += elementSize(i);
  return sz;
}

std::vector<std::pair<size_t, size_t>> Node::split(uint32_t pageSize, double fill) const {
  std::vector<std::pair<size_t, size_t>> pieces;
  const double threshold = double(pageSize) * fill;
  size_t begin = 0;
  const size_t end = inodes.size();
  for (;;) {
    size_t left = end - begin;
    // A node with few elements stays whole however large they are, so its page run may need
    // overflow pages.
    bool fits = left <= kMaxElements && (left <= 2 * kMinKeys || size(begin, end) < pageSize);
    if (fits) break;
    // Close the piece before the element that would take it past the threshold, but never
    // leave fewer than the minimum on either side.
    uint64_t sz = kPageHeaderSize;
    size_t i = begin;
    for (; i < end - kMinKeys; ++i) {
      uint64_t el = elementSize(i);
      // With 4096-byte pages and a fill of 0.5 the threshold is 2048: once a piece has its minimum
      // and holds 1900 bytes, an element of 200 goes to the next piece.
      if (i - begin >= kMinKeys && (double(sz + el) > threshold || i - begin == kMaxElements)) {
        break;
      }
      sz += el;
    }
    // If nothing closed the piece earlier, i is end − kMinKeys here, and the rest is just the
    // minimum.
    pieces.emplace_back(begin, i);
    begin = i;
  }
  pieces.emplace_back(begin, end);
  return pieces;
}

void Node::write(uint8_t* buf, uint64_t id, uint32_t overflow, size_t begin, size_t end) const {
  size_t n = end - begin;
  writeHeader(buf, PageHeader{id, leaf ? kLeafPage : kBranchPage, uint16_t(n), overflow});
  // Keys and values follow the element array in element order, without gaps.
  uint64_t data = elementOffset(n);
  for (size_t j = 0; j < n; ++j) {
    const Inode& in = inodes[begin + j];
    uint8_t* e = buf + elementOffset(j);
    // The position counts from the element's own start, not the page's: data at 100 for an element
    // at 32 is stored as 68.
    const uint32_t pos = uint32_t(data - elementOffset(j));
    const uint32_t keySize = uint32_t(in.key.size());
    if (leaf) {
      encode(LeafElement{in.flags, pos, keySize, uint32_t(in.value.size())}, e);
    } else {
      encode(BranchElement{pos, keySize, in.child}, e);
    }
    // Empty views may have no address at all.
    if (!in.key.empty()) std::memcpy(buf + data, in.key.data(), in.key.size());
    data += in.key.size();
    if (leaf && !in.value.empty()) {
      std::memcpy(buf + data, in.value.data(), in.value.size());
      data += in.value.size();
    }
  }
}

}  // namespace qs::store
