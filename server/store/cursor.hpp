// Walking a bucket's tree in ascending key order.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "store/tree.hpp"

namespace qs::store {

class Cursor {
 public:
  explicit Cursor(BucketState& b) : b_(b) {}

  // Each returns whether the cursor stands on an element.
  Result<bool> first();
  Result<bool> seek(std::string_view key);  // first element not less than key
  Result<bool> next();

  std::string_view key() const { return top().first.key(top().second); }
  std::string_view value() const { return top().first.value(top().second); }
  uint32_t flags() const { return top().first.flags(top().second); }

 private:
  const std::pair<Ref, size_t>& top() const { return stack_.back(); }
  // Descends from the top of the stack to a leaf, taking the first child at each level.
  Result<void> descendFirst();
  // Moves to the next element when the top leaf is exhausted; false at the end.
  Result<bool> settle();

  BucketState& b_;
  std::vector<std::pair<Ref, size_t>> stack_;
};

}  // namespace qs::store
