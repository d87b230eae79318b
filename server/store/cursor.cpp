/*
 * Walks a tree with a stack of page references and indexes, one entry per level from the root to a
 * leaf. first() and seek() rebuild the stack from the root and next() steps the leaf's index; all
 * three end in settle(), which moves past used-up leaves and leaves the stack empty at the end.
 */
#include "store/cursor.hpp"

namespace qs::store {

Result<void> Cursor::descendFirst() {
  while (!top().first.leaf()) {
    if (stack_.size() > size_t(kMaxDepth)) return fail("corrupt tree: too deep");
    auto c = tree::childRef(b_, top().first, top().second);
    if (!c) return c.error();
    stack_.emplace_back(*c, 0);
  }
  return {};
}

Result<bool> Cursor::settle() {
  for (;;) {
    if (top().second < top().first.count()) return true;
    // This leaf is done: climb to the nearest level with a next child and take its first leaf.
    stack_.pop_back();
    // With 3 children, a level at index 2 is popped, while one at index 1 stays and moves on to 2.
    while (!stack_.empty() && stack_.back().second + 1 >= stack_.back().first.count()) {
      stack_.pop_back();
    }
    if (stack_.empty()) return false;
    ++stack_.back().second;
    if (auto r = descendFirst(); !r) return r.error();
  }
}

Result<bool> Cursor::first() {
  stack_.clear();
  auto r = tree::rootRef(b_);
  if (!r) return r.error();
  stack_.emplace_back(*r, 0);
  if (auto d = descendFirst(); !d) return d.error();
  return settle();
}

Result<bool> Cursor::seek(std::string_view key) {
  stack_.clear();
  auto r = tree::rootRef(b_);
  if (!r) return r.error();
  Ref ref = *r;
  for (;;) {
    size_t i = ref.search(key);
    stack_.emplace_back(ref, i);
    if (ref.leaf()) break;
    if (stack_.size() > size_t(kMaxDepth)) return fail("corrupt tree: too deep");
    auto c = tree::childRef(b_, ref, i);
    if (!c) return c.error();
    ref = *c;
  }
  return settle();
}

Result<bool> Cursor::next() {
  // Needs a cursor that stands on an element, since the stack is empty after the end.
  ++stack_.back().second;
  return settle();
}

}  // namespace qs::store
