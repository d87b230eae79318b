// Trees of one transaction: the state of each bucket that the transaction opened, lookups that
// read nodes or checked pages, and the changes, merges and splits of a write transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "store/node.hpp"
#include "store/page.hpp"

namespace qs::store {

class TxCore;

struct BucketState {
  TxCore* tx = nullptr;
  BucketState* parent = nullptr;
  std::string name;
  uint64_t root = 0;  // 0 for an inline bucket
  // The page image of an inline bucket. A write transaction copies it, since the mapping may be
  // replaced during its commit.
  std::string imageOwned;
  std::string_view image;

  // Nodes a write transaction materialised, by the page they were read from.
  Node* rootNode = nullptr;
  std::unordered_map<uint64_t, Node*> nodes;
  std::vector<std::unique_ptr<Node>> owned;

  std::map<std::string, std::unique_ptr<BucketState>, std::less<>> children;
  bool changed = false;  // a put, a removal or a created bucket here or below
  uint64_t mods = 0;     // bumped on every change of this tree, for walks in progress
};

// One level of a tree as a reader sees it: a materialised node or a checked page.
struct Ref {
  const Node* node = nullptr;
  PageView page;

  bool leaf() const { return node ? node->leaf : page.leaf(); }
  size_t count() const { return node ? node->inodes.size() : page.count(); }
  std::string_view key(size_t i) const { return node ? node->inodes[i].key : page.key(i); }
  std::string_view value(size_t i) const { return node ? node->inodes[i].value : page.value(i); }
  uint32_t flags(size_t i) const { return node ? node->inodes[i].flags : page.flags(i); }
  uint64_t child(size_t i) const { return node ? node->inodes[i].child : page.child(i); }
  // First element not less than key (leaf), or the child to descend into (branch).
  size_t search(std::string_view key) const;
};

namespace tree {

Result<Ref> rootRef(BucketState& b);
Result<Ref> childRef(BucketState& b, const Ref& parent, size_t i);

struct Hit {
  std::string_view value;
  uint32_t flags;
};
// The element stored under key, if any.
Result<std::optional<Hit>> find(BucketState& b, std::string_view key);

// Inserts or replaces; the caller has checked the key, the value and incompatibility.
Result<void> put(BucketState& b, std::string_view key, std::string_view value, uint32_t flags);
// Removes key if present; a bucket value is "incompatible value".
Result<void> del(BucketState& b, std::string_view key);

// The nested bucket under name: nullptr when missing or a plain value.
Result<BucketState*> child(BucketState& b, std::string_view name);
// Creates the nested bucket under name; the caller has checked that none exists.
Result<BucketState*> createChild(BucketState& b, std::string_view name);

// Commit steps: merge the nodes that lost keys, then write out every changed tree.
Result<void> rebalance(BucketState& b);
Result<void> spill(BucketState& b);

// Adds every page that the tree at root (and the buckets in it) uses to used; a page reached
// twice is corruption.
Result<void> collectPages(TxCore& tx, uint64_t root, std::vector<bool>& used);

}  // namespace tree
}  // namespace qs::store
