/*
 * Searches and edits the B+tree of a bucket and writes its materialised part back to newly
 * allocated pages. Reads descend through rootRef and childRef, which prefer an in-memory node to
 * its page, so a transaction sees its own changes. Writes turn the path to a leaf into nodes owned
 * by the BucketState, edit the leaf and mark the bucket and its ancestors as changed. rebalance
 * merges underfull nodes; spill has to follow it, because it detaches the nodes it writes, and it
 * saves nested buckets before the tree that holds their values. collectPages works on pages alone
 * and marks those in use.
 */
#include "store/tree.hpp"

#include <algorithm>
#include <cstring>

#include "store/tx_core.hpp"

namespace qs::store {

size_t Ref::search(std::string_view key) const {
  // Binary search over either representation.
  size_t lo = 0, hi = count();
  // In a leaf the result is the first position whose key is not less than key, and it may equal
  // count(). With keys b, f, m, searching g gives 2 and searching z gives 3, so callers check the
  // bound and compare the key.
  if (leaf()) {
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (this->key(mid) < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // In a branch the loop finds the first key greater than key, and the child to follow is the one
  // before it. With keys b, f, m, searching g ends at lo = 2 and gives child 1; a key below b
  // still goes to child 0.
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (key < this->key(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo == 0 ? 0 : lo - 1;
}

namespace tree {
namespace {

Error corruptBucket(std::string_view why) {
  return fail("corrupt bucket value: " + std::string(why));
}

// A bucket's value sits in a leaf of its parent, so a change has to be flagged all the way up:
// spill skips a nested bucket whose changed flag is false, together with everything below it.
void markChanged(BucketState& b) {
  ++b.mods;
  for (BucketState* p = &b; p != nullptr; p = p->parent) p->changed = true;
}

// The returned pointer survives growth of owned, since the vector moves the unique_ptr and not the
// node. detach leaves nodes in owned too, so pointers to merged or written nodes do not dangle.
Node* adopt(BucketState& b, std::unique_ptr<Node> n) {
  b.owned.push_back(std::move(n));
  return b.owned.back().get();
}

// The node of page pgid under parent, read from its page the first time.
Result<Node*> materialize(BucketState& b, uint64_t pgid, Node* parent) {
  if (auto it = b.nodes.find(pgid); it != b.nodes.end()) {
    // A page that two branch elements name would be written twice and freed twice.
    if (it->second->parent != parent) return corruptPage(pgid, "reached from two places");
    return it->second;
  }
  uint32_t overflow = 0;
  auto page = b.tx->page(pgid, &overflow);
  if (!page) return page.error();
  Node* n = adopt(b, std::make_unique<Node>(Node::fromPage(*page, pgid, overflow, b.tx->arena())));
  n->parent = parent;
  // The children list is how spillNode later finds the materialised nodes below a branch; a node
  // missing from it would not be written.
  if (parent != nullptr) parent->children.push_back(n);
  b.nodes.emplace(pgid, n);
  return n;
}

// The root comes from the node already built, from page b.root, or from the inline image when root
// is 0. An inline root gets page id 0 and is not entered in b.nodes, so detaching it frees no run.
Result<Node*> materializeRoot(BucketState& b) {
  if (b.rootNode != nullptr) return b.rootNode;
  if (b.root != 0) {
    auto n = materialize(b, b.root, nullptr);
    if (!n) return n;
    b.rootNode = *n;
    return b.rootNode;
  }
  auto page = PageView::parse(reinterpret_cast<const uint8_t*>(b.image.data()), b.image.size(), 0,
                              b.tx->meta().highWater, true);
  if (!page) return page.error();
  b.rootNode = adopt(b, std::make_unique<Node>(Node::fromPage(*page, 0, 0, b.tx->arena())));
  return b.rootNode;
}

// The leaf that holds or would hold key, with the path to it materialised.
Result<Node*> materializeLeaf(BucketState& b, std::string_view key) {
  auto n = materializeRoot(b);
  if (!n) return n;
  Node* node = *n;
  for (int depth = 0; !node->leaf; ++depth) {
    if (depth > kMaxDepth) return corruptPage(node->pgid, "tree too deep");
    auto c = materialize(b, node->inodes[node->childIndex(key)].child, node);
    if (!c) return c;
    node = *c;
  }
  return node;
}

// Clearing pgid makes a second call harmless, as the run is handed to freeRun once. The elements
// stay in place, and spillNode relies on that to write them after detaching. Anything that finds a
// node by its page id, such as indexIn, has to run before this.
void detach(BucketState& b, Node* n) {
  n->detached = true;
  if (n->pgid != 0) {
    b.nodes.erase(n->pgid);
    b.tx->freeRun(n->pgid, n->overflow);
    n->pgid = 0;
  }
}

Result<size_t> indexIn(const Node* parent, const Node* n) {
  for (size_t i = 0; i < parent->inodes.size(); ++i) {
    if (parent->inodes[i].child == n->pgid) return i;
  }
  return corruptPage(n->pgid, "not found in its parent");
}

// Appends from's elements to into; materialised children follow them.
void absorb(Node* into, Node* from) {
  // The parent pointer decides whose child a node is; an entry whose parent has since changed is
  // left behind. As elements are appended, from must be the right neighbour of into, or the keys
  // would no longer ascend.
  for (Node* c : from->children) {
    if (c->parent != from) continue;
    c->parent = into;
    into->children.push_back(c);
  }
  from->children.clear();
  into->inodes.insert(into->inodes.end(), from->inodes.begin(), from->inodes.end());
  from->inodes.clear();
}

// Merges n with neighbours until it is large enough, then climbs to its parent. With 4096-byte
// pages the threshold is 1024: a leaf has to exceed 1024 bytes and hold at least two elements, a
// branch at least three, or it is merged. Nodes already detached or dealt with return at once.
Result<void> rebalanceNode(BucketState& b, Node* n) {
  if (n->detached || !n->unbalanced) return {};
  n->unbalanced = false;
  const uint64_t threshold = b.tx->db().pageSize / 4;
  // Merge until the node is no longer underfull: one merge alone leaves a run of nearly empty
  // nodes behind a large delete.
  for (;;) {
    const size_t minKeys = n->leaf ? 1 : 2;
    if (n->size() > threshold && n->inodes.size() > minKeys) break;
    if (n->parent == nullptr) {
      // A root branch with a single child gives way to that child.
      while (!n->leaf && n->inodes.size() == 1) {
        // n is passed as parent because materialize rejects a cached node with a different one.
        // The link is cut only afterwards, when the child becomes the root.
        auto c = materialize(b, n->inodes[0].child, n);
        if (!c) return c.error();
        (*c)->parent = nullptr;
        b.rootNode = *c;
        detach(b, n);
        n = *c;
      }
      return {};
    }
    Node* parent = n->parent;
    // An empty node has nothing to merge, so its element is removed from the parent and the loop
    // goes on with the parent, which is now one element shorter. Its position is looked up before
    // detach clears the page id. An empty root never gets here: the branch above has returned.
    if (n->inodes.empty()) {
      auto i = indexIn(parent, n);
      if (!i) return i.error();
      parent->inodes.erase(parent->inodes.begin() + *i);
      detach(b, n);
      n = parent;
      n->unbalanced = false;
      continue;
    }
    // An only child has no neighbour to merge with. It stays as it is, and the parent, having a
    // single element, is treated as underfull in the step after the loop.
    if (parent->inodes.size() < 2) break;
    auto i = indexIn(parent, n);
    if (!i) return i.error();
    // The first child takes in its right neighbour; any other joins its left neighbour.
    size_t sibIndex = *i == 0 ? 1 : *i - 1;
    auto sib = materialize(b, parent->inodes[sibIndex].child, parent);
    if (!sib) return sib.error();
    if ((*sib)->leaf != n->leaf) return corruptPage((*sib)->pgid, "leaves at different depths");
    // In both cases the right node flows into the left one and the right node's element is erased.
    // The surviving element keeps its key, which is the lower of the two, so the parent stays in
    // order. The loop then checks the survivor again.
    if (*i == 0) {
      absorb(n, *sib);
      parent->inodes.erase(parent->inodes.begin() + 1);
      detach(b, *sib);
    } else {
      absorb(*sib, n);
      parent->inodes.erase(parent->inodes.begin() + *i);
      detach(b, n);
      n = *sib;
    }
    n->unbalanced = false;
  }
  // The parent lost an element or its child grew: it may need merging in turn.
  if (n->parent == nullptr) return {};
  // The flag has to be set for the call below to do anything, so the climb checks every ancestor
  // up to the root.
  n->parent->unbalanced = true;
  return rebalanceNode(b, n->parent);
}

using Pieces = std::vector<std::pair<std::string_view, uint64_t>>;

// Writes n (after its materialised children) into newly allocated runs and frees its former
// run; returns the first key and page of each piece. An empty node other than a root vanishes.
Result<Pieces> spillNode(BucketState& b, Node* n, bool isRoot) {
  TxCore& tx = *b.tx;
  if (!n->leaf) {
    // The live children with the position of their element, written in that order.
    std::vector<std::pair<size_t, Node*>> live;
    // Filled only when there are more than 16 children; an empty map below therefore means a
    // linear search for each child.
    std::unordered_map<uint64_t, size_t> position;  // for many children: one pass, not one each
    if (n->children.size() > 16) {
      position.reserve(n->inodes.size());
      for (size_t i = 0; i < n->inodes.size(); ++i) position.emplace(n->inodes[i].child, i);
    }
    // Positions are looked up by the children's old page ids, so this has to be finished before
    // any child is spilled, as that clears its id. Children that were merged away or moved to
    // another parent are skipped.
    for (Node* c : n->children) {
      if (c->parent != n || c->detached) continue;
      if (!position.empty()) {
        if (auto it = position.find(c->pgid); it != position.end())
          live.emplace_back(it->second, c);
        continue;
      }
      auto at = std::find_if(n->inodes.begin(), n->inodes.end(),
                             [c](const Inode& in) { return in.child == c->pgid; });
      if (at != n->inodes.end()) live.emplace_back(size_t(at - n->inodes.begin()), c);
    }
    n->children.clear();
    // Ordering by position lets the rebuild below walk the elements once with a single cursor into
    // live.
    std::sort(live.begin(), live.end());
    std::vector<Pieces> written;
    written.reserve(live.size());
    size_t growth = 0;
    bool oneEach = true;
    for (auto [at, c] : live) {
      auto sub = spillNode(b, c, false);
      if (!sub) return sub.error();
      growth += sub->size();
      oneEach = oneEach && sub->size() == 1;
      written.push_back(std::move(*sub));
    }
    if (oneEach) {
      // Each child became one page: its element takes the new page and first key in place.
      for (size_t j = 0; j < live.size(); ++j) {
        Inode& in = n->inodes[live[j].first];
        in.key = written[j][0].first;
        in.child = written[j][0].second;
      }
    } else if (!live.empty()) {
      std::vector<Inode> rebuilt;
      // Each live child's element is replaced by one element per piece. With 10 elements and two
      // live children that became 1 and 3 pieces, the result has 10 - 2 + 4 = 12. A child that
      // returned no pieces loses its element here.
      rebuilt.reserve(n->inodes.size() - live.size() + growth);
      size_t next = 0;
      for (size_t i = 0; i < n->inodes.size(); ++i) {
        if (next < live.size() && live[next].first == i) {
          for (auto [key, id] : written[next]) rebuilt.push_back(Inode{0, id, key, {}});
          ++next;
        } else {
          rebuilt.push_back(n->inodes[i]);
        }
      }
      n->inodes = std::move(rebuilt);
    }
  }
  // Has to come after the children, whose new pages are now in n's elements. The parent has
  // already noted n's position, so losing the page id does no harm.
  detach(b, n);
  Pieces out;
  if (n->inodes.empty()) {
    if (!isRoot) return out;
    n->leaf = true;  // an empty tree is an empty leaf
  }
  const uint32_t pageSize = tx.db().pageSize;
  for (auto [begin, end] : n->split(pageSize, tx.db().fill)) {
    uint64_t size = n->size(begin, end);
    // Rounds up to whole pages: 5000 bytes with 4096-byte pages give (5000 + 4095) / 4096 = 2
    // pages, written with an overflow of 1.
    uint64_t pages = (size + pageSize - 1) / pageSize;
    auto run = tx.allocate(pages);
    if (!run) return run.error();
    n->write(run->data, run->id, uint32_t(pages - 1), begin, end);
    // An empty range, as for an empty root, has no first key to read.
    out.emplace_back(begin < end ? n->inodes[begin].key : std::string_view(), run->id);
  }
  return out;
}

// Writes a bucket's materialised tree and returns its new root page.
Result<uint64_t> spillTree(BucketState& b) {
  auto pieces = spillNode(b, b.rootNode, true);
  if (!pieces) return pieces.error();
  // A root that split gets a new root above it, which may split in turn.
  while (pieces->size() > 1) {
    // The new root has no materialised children, so spillNode goes straight to splitting and
    // writing it. Each round puts a level above the pieces until a single one is left.
    auto root = std::make_unique<Node>();
    root->leaf = false;
    for (auto [key, id] : *pieces) root->inodes.push_back(Inode{0, id, key, {}});
    Node* r = adopt(b, std::move(root));
    pieces = spillNode(b, r, true);
    if (!pieces) return pieces.error();
  }
  // The written nodes are detached, so later reads have to start from the returned root page
  // instead.
  b.rootNode = nullptr;
  return pieces->front().second;
}

bool holdsBucket(const Node& n) {
  return std::any_of(n.inodes.begin(), n.inodes.end(),
                     [](const Inode& in) { return (in.flags & kBucketFlag) != 0; });
}

// Either root is nonzero and image is empty, or root is 0 and image views the page image inside
// the parsed value without copying it.
struct BucketValue {
  uint64_t root = 0;
  std::string_view image;
};

Result<BucketValue> parseBucketValue(std::string_view v, uint64_t highWater) {
  if (v.size() < kBucketHeaderSize) return corruptBucket("too short");
  BucketValue out;
  out.root = decode<BucketHeader>(reinterpret_cast<const uint8_t*>(v.data())).root;
  if (out.root != 0) {
    if (v.size() != kBucketHeaderSize) return corruptBucket("a paged bucket with a page image");
    // Pages 0 and 1 hold the meta records, so no tree can be rooted there.
    if (out.root < 2 || out.root >= highWater) return corruptBucket("root outside the file");
    return out;
  }
  out.image = v.substr(kBucketHeaderSize);
  // Parsed for its checks alone: a damaged image is reported here, before a bucket is opened on
  // it.
  auto page = PageView::parse(reinterpret_cast<const uint8_t*>(out.image.data()), out.image.size(),
                              0, highWater, true);
  if (!page) return page.error();
  return out;
}

}  // namespace

// Gives read access without building nodes. A node, once there, takes precedence over the page,
// which still holds the state before this transaction's changes.
Result<Ref> rootRef(BucketState& b) {
  Ref r;
  if (b.rootNode != nullptr) {
    r.node = b.rootNode;
    return r;
  }
  auto page = b.root != 0 ? b.tx->page(b.root, nullptr)
                          : PageView::parse(reinterpret_cast<const uint8_t*>(b.image.data()),
                                            b.image.size(), 0, b.tx->meta().highWater, true);
  if (!page) return page.error();
  r.page = *page;
  return r;
}

// A branch element keeps the child's old page id until spill, so that id also finds the changed
// node in b.nodes.
Result<Ref> childRef(BucketState& b, const Ref& parent, size_t i) {
  uint64_t id = parent.child(i);
  Ref r;
  if (auto it = b.nodes.find(id); it != b.nodes.end()) {
    r.node = it->second;
    return r;
  }
  auto page = b.tx->page(id, nullptr);
  if (!page) return page.error();
  r.page = *page;
  return r;
}

Result<std::optional<Hit>> find(BucketState& b, std::string_view key) {
  auto r = rootRef(b);
  if (!r) return r.error();
  Ref ref = *r;
  for (int depth = 0; !ref.leaf(); ++depth) {
    // The limit ends the descent when damaged child ids form a cycle.
    if (depth > kMaxDepth) return fail("corrupt tree: too deep");
    auto c = childRef(b, ref, ref.search(key));
    if (!c) return c.error();
    ref = *c;
  }
  size_t i = ref.search(key);
  if (i < ref.count() && ref.key(i) == key)
    return std::optional<Hit>(Hit{ref.value(i), ref.flags(i)});
  return std::optional<Hit>();
}

Result<void> put(BucketState& b, std::string_view key, std::string_view value, uint32_t flags) {
  auto leaf = materializeLeaf(b, key);
  if (!leaf) return leaf.error();
  Node* n = *leaf;
  size_t i = n->lowerBound(key);
  Arena& arena = b.tx->arena();
  if (i < n->inodes.size() && n->inodes[i].key == key) {
    Inode& in = n->inodes[i];
    in.flags = flags;
    // The reusable room is the current length, not the original one: after 10 bytes are replaced
    // by 4, a new value of 8 gets a fresh copy. Views of the old value see the overwritten bytes.
    if (!value.empty() && value.size() <= in.value.size()) {
      // The old value's bytes are this element's own arena copy: reuse them, so that a
      // transaction rewriting one key many times does not keep every version.
      char* at = const_cast<char*>(in.value.data());
      // memmove, because the new value may itself be a view into the old one.
      std::memmove(at, value.data(), value.size());
      in.value = std::string_view(at, value.size());
    } else {
      in.value = arena.copy(value);
    }
  } else {
    n->inodes.insert(n->inodes.begin() + i, Inode{flags, 0, arena.copy(key), arena.copy(value)});
  }
  markChanged(b);
  return {};
}

Result<void> del(BucketState& b, std::string_view key) {
  // Looking first without nodes means that deleting an absent key neither materialises a path nor
  // marks the bucket as changed.
  auto hit = find(b, key);
  if (!hit) return hit.error();
  if (!*hit) return {};
  if ((*hit)->flags & kBucketFlag) return fail("incompatible value");
  auto leaf = materializeLeaf(b, key);
  if (!leaf) return leaf.error();
  Node* n = *leaf;
  size_t i = n->lowerBound(key);
  if (i < n->inodes.size() && n->inodes[i].key == key) {
    n->inodes.erase(n->inodes.begin() + i);
    // The leaf may be left underfull or empty; merging waits for rebalance.
    n->unbalanced = true;
    markChanged(b);
  }
  return {};
}

// A missing name and a plain value both give a successful null result, so callers have to test the
// pointer as well as the error. An opened bucket is cached by name, and later calls return the
// same state.
Result<BucketState*> child(BucketState& b, std::string_view name) {
  if (auto it = b.children.find(name); it != b.children.end()) return it->second.get();
  auto hit = find(b, name);
  if (!hit) return hit.error();
  if (!*hit || !((*hit)->flags & kBucketFlag)) return static_cast<BucketState*>(nullptr);
  auto value = parseBucketValue((*hit)->value, b.tx->meta().highWater);
  if (!value) return value.error();
  auto c = std::make_unique<BucketState>();
  c->tx = b.tx;
  c->parent = &b;
  c->name.assign(name);
  c->root = value->root;
  if (c->root == 0) {
    // A writable transaction keeps its own copy, since put can overwrite the value bytes in the
    // parent's leaf. image views imageOwned inside the heap object, so moving the unique_ptr into
    // the map leaves it valid.
    if (b.tx->writable()) {
      c->imageOwned.assign(value->image);
      c->image = c->imageOwned;
    } else {
      c->image = value->image;
    }
  }
  BucketState* out = c.get();
  b.children.emplace(std::string(name), std::move(c));
  return out;
}

Result<BucketState*> createChild(BucketState& b, std::string_view name) {
  // An empty inline bucket: root 0, sequence 0, and the header of an empty leaf.
  uint8_t value[kBucketHeaderSize + kPageHeaderSize] = {};
  encode(BucketHeader{}, value);
  writeHeader(value + kBucketHeaderSize, PageHeader{0, kLeafPage, 0, 0});
  if (auto r = put(b, name, {reinterpret_cast<const char*>(value), sizeof value}, kBucketFlag); !r)
    return r.error();
  auto c = std::make_unique<BucketState>();
  c->tx = b.tx;
  c->parent = &b;
  c->name.assign(name);
  c->rootNode = adopt(*c, std::make_unique<Node>());
  // Set directly so that spill writes the bucket even if nothing is ever put into it.
  c->changed = true;
  BucketState* out = c.get();
  // Assignment replaces a state already cached under this name, whereas emplace would keep it. The
  // old state is destroyed, and pointers to it with it.
  b.children[std::string(name)] = std::move(c);
  return out;
}

Result<void> rebalance(BucketState& b) {
  for (auto& [name, c] : b.children) {
    if (auto r = rebalance(*c); !r) return r;
  }
  // Collected beforehand because rebalanceNode can materialise siblings, which grows b.owned and
  // would invalidate an iterator over it.
  std::vector<Node*> lost;
  for (auto& n : b.owned) {
    if (n->unbalanced && !n->detached) lost.push_back(n.get());
  }
  for (Node* n : lost) {
    if (auto r = rebalanceNode(b, n); !r) return r;
  }
  return {};
}

Result<void> spill(BucketState& b) {
  TxCore& tx = *b.tx;
  // With 4096-byte pages, a nested bucket stays inline while its root is a leaf of at most 1024
  // bytes that holds no bucket itself.
  const uint64_t inlineLimit = tx.db().pageSize / 4;
  for (auto& [name, c] : b.children) {
    if (!c->changed) continue;
    auto r = materializeRoot(*c);
    if (!r) return r.error();
    Node* root = *r;
    std::string_view value;
    if (root->leaf && !holdsBucket(*root) && root->size() <= inlineLimit) {
      // Small enough to live in its parent: its former page goes back to the free list.
      detach(*c, root);
      c->root = 0;
      const size_t size = kBucketHeaderSize + root->size();
      uint8_t* v = tx.arena().allocate(size);
      std::memset(v, 0, size);
      encode(BucketHeader{}, v);
      root->write(v + kBucketHeaderSize, 0, 0, 0, root->inodes.size());
      value = {reinterpret_cast<const char*>(v), size};
    } else {
      // The nested tree goes first, since its new root page is what the value encoded next has to
      // name.
      if (auto s = spill(*c); !s) return s;
      uint8_t* v = tx.arena().allocate(kBucketHeaderSize);
      encode(BucketHeader{c->root, 0}, v);
      value = {reinterpret_cast<const char*>(v), kBucketHeaderSize};
    }
    // Bringing in the path also sets b.rootNode, so the new value is written out by spillTree
    // below. Hence all nested buckets are handled before this bucket's own tree.
    auto leaf = materializeLeaf(b, name);
    if (!leaf) return leaf.error();
    size_t i = (*leaf)->lowerBound(name);
    if (i >= (*leaf)->inodes.size() || (*leaf)->inodes[i].key != name ||
        !((*leaf)->inodes[i].flags & kBucketFlag)) {
      return fail("bucket " + name + " vanished from its parent");
    }
    (*leaf)->inodes[i].value = value;
  }
  if (b.rootNode != nullptr) {
    auto root = spillTree(b);
    if (!root) return root.error();
    b.root = *root;
  }
  return {};
}

// used needs an entry for every page below the high-water mark. Nested buckets with their own root
// page are followed as well, so one call covers the whole hierarchy.
Result<void> collectPages(TxCore& tx, uint64_t root, std::vector<bool>& used) {
  // An explicit stack: nesting depth comes from the file and must not exhaust ours.
  std::vector<uint64_t> todo{root};
  const uint64_t highWater = tx.meta().highWater;
  while (!todo.empty()) {
    uint64_t id = todo.back();
    todo.pop_back();
    uint32_t overflow = 0;
    auto page = tx.page(id, &overflow);
    if (!page) return page.error();
    // A run is marked whole: id 7 with overflow 2 marks 7, 8 and 9. Since meeting a marked page is
    // an error, a cycle in the file ends the walk instead of looping.
    for (uint64_t p = id; p <= id + overflow; ++p) {
      if (used[p]) return corruptPage(p, "used twice");
      used[p] = true;
    }
    for (size_t i = 0; i < page->count(); ++i) {
      if (!page->leaf()) {
        todo.push_back(page->child(i));
      } else if (page->flags(i) & kBucketFlag) {
        auto value = parseBucketValue(page->value(i), highWater);
        if (!value) return value.error();
        // An inline bucket has root 0 and lies within the page already marked, so it adds nothing
        // to visit.
        if (value->root != 0) todo.push_back(value->root);
      }
    }
  }
  return {};
}

}  // namespace tree
}  // namespace qs::store
