// The in-memory node of a tree: a branch or leaf read from its page so that a write
// transaction can change it, split it to fit pages, merge it and write it out.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string_view>
#include <utility>
#include <vector>

#include "store/page.hpp"

namespace qs::store {

// Memory of one write transaction: the keys and values of its nodes and its page buffers, all
// given back at once when it ends. Nothing in it points into the mapping, which a commit may
// replace.
class Arena {
 public:
  Arena() : mem_(std::pmr::new_delete_resource()) {}
  Arena(void* initial, size_t size) : mem_(initial, size, std::pmr::new_delete_resource()) {}

  uint8_t* allocate(size_t n) { return static_cast<uint8_t*>(mem_.allocate(n ? n : 1, 8)); }
  std::string_view copy(std::string_view s) {
    if (s.empty()) return {};
    auto* p = static_cast<char*>(mem_.allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  void release() { mem_.release(); }

 private:
  std::pmr::monotonic_buffer_resource mem_;
};

// Keys and values live in the transaction's arena, so elements copy and move as plain values.
struct Inode {
  uint32_t flags = 0;  // leaf: kBucketFlag for a bucket value
  uint64_t child = 0;  // branch: the child page
  std::string_view key;
  std::string_view value;  // leaf only
};

struct Node {
  bool leaf = true;
  uint64_t pgid = 0;      // the page it was read from; 0 for a new node or an inline root
  uint32_t overflow = 0;  // of that page's run
  Node* parent = nullptr;
  bool unbalanced = false;  // lost keys in this transaction
  bool detached = false;    // merged away or spilled; no longer part of the tree
  std::vector<Inode> inodes;
  // Branch: the children materialised under it. An entry whose parent is no longer this node
  // (or that was detached) is stale and skipped.
  std::vector<Node*> children;

  // The page's elements, their bytes copied into arena.
  static Node fromPage(const PageView& page, uint64_t pgid, uint32_t overflow, Arena& arena);

  // First inode whose key is not less than key.
  size_t lowerBound(std::string_view key) const;
  // The child to descend into for key: the last whose key is not greater, else the first.
  size_t childIndex(std::string_view key) const;

  size_t elementSize(size_t i) const {
    return kElementSize + inodes[i].key.size() + (leaf ? inodes[i].value.size() : 0);
  }
  // Bytes the elements [begin, end) take on a page, header included.
  uint64_t size(size_t begin, size_t end) const;
  uint64_t size() const { return size(0, inodes.size()); }

  // Pieces [begin, end) that each fit one page run after splitting. A node is split only when it
  // has more than twice the minimum of elements and its size reaches pageSize; a piece is
  // closed before the element, from its third on, that would take it above pageSize × fill,
  // and at the element limit of a page.
  std::vector<std::pair<size_t, size_t>> split(uint32_t pageSize, double fill) const;

  // Writes the elements [begin, end) as a page (header id/overflow given) into a zeroed buffer
  // of at least size(begin, end) bytes.
  void write(uint8_t* buf, uint64_t id, uint32_t overflow, size_t begin, size_t end) const;
};

}  // namespace qs::store
