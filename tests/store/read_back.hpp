// Reading a store's content back through its own API, for comparison with what a test put in.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "store/fixture_writer.hpp"
#include "store/store.hpp"

namespace qs::testutil {

// Reads a bucket and everything below it through the store, checking get() against forEach().
inline Result<void> readBucket(store::Bucket b, fixture::Bucket& out, int depth = 0) {
  if (depth > 16) return fail("buckets nested too deep");
  std::vector<std::string> nested;
  auto r = b.forEach([&](std::string_view k, std::optional<std::string_view> v) -> Result<void> {
    if (v)
      out.put(std::string(k), std::string(*v));
    else
      nested.emplace_back(k);
    return {};
  });
  if (!r) return r;
  for (const auto& [k, it] : out.items) {
    if (it.bucket) continue;
    auto got = b.get(k);
    if (!got || *got != it.value) return fail("get(\"" + k + "\") disagrees with forEach");
  }
  for (const auto& name : nested) {
    if (b.get(name)) return fail("get() of nested bucket \"" + name + "\" gave a value");
    auto child = b.bucket(name);
    if (!child) return fail("nested bucket \"" + name + "\" not found");
    if (auto rr = readBucket(*child, out.child(name), depth + 1); !rr) return rr;
  }
  return {};
}

// The named top-level buckets as the store sees them; missing ones are left out.
inline Result<fixture::Bucket> readStore(store::Store& s, const std::vector<std::string>& names) {
  fixture::Bucket out;
  auto r = s.view([&](store::Tx& tx) -> Result<void> {
    for (const auto& n : names) {
      auto b = tx.bucket(n);
      if (!b) continue;
      if (auto rr = readBucket(*b, out.child(n)); !rr) return rr;
    }
    return {};
  });
  if (!r) return r.error();
  return out;
}

}  // namespace qs::testutil
