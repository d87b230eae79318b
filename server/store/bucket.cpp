/*
 * Turns key-value calls on a bucket handle into searches and edits of the tree behind state_, with
 * the transaction in tx_ deciding whether a call may run. Writes pass the transaction's check
 * before touching the tree. Plain values and nested buckets share one key space, told apart by
 * kBucketFlag, so a name can hold one or the other.
 */
#include "store/bucket.hpp"

#include "store/cursor.hpp"
#include "store/tx_core.hpp"

namespace qs::store {
namespace {

Result<void> checkKey(std::string_view key) {
  if (key.empty()) return fail("key required");
  if (key.size() > kMaxKeySize) return fail("key too large");
  return {};
}

}  // namespace

std::optional<std::string_view> Bucket::get(std::string_view key) const {
  if (tx_->closed()) return std::nullopt;
  auto hit = tree::find(*state_, key);
  if (!hit) {
    // The optional result cannot carry an error, so the transaction records it; the caller sees
    // the same none as for an absent key.
    tx_->noteCorrupt(hit.error());
    return std::nullopt;
  }
  if (!*hit || ((*hit)->flags & kBucketFlag)) return std::nullopt;
  return (*hit)->value;
}

Result<void> Bucket::put(std::string_view key, std::string_view value) {
  if (auto r = tx_->writableCheck(); !r) return r;
  if (auto r = checkKey(key); !r) return r;
  if (value.size() > kMaxValueSize) return fail("value too large");
  auto hit = tree::find(*state_, key);
  if (!hit) return hit.error();
  // Storing with flags 0 over a nested bucket's entry would erase the mark that makes it a bucket.
  if (*hit && ((*hit)->flags & kBucketFlag)) return fail("incompatible value");
  return tree::put(*state_, key, value, 0);
}

Result<void> Bucket::del(std::string_view key) {
  if (auto r = tx_->writableCheck(); !r) return r;
  return tree::del(*state_, key);
}

Result<void> Bucket::forEach(const EachFn& fn) const {
  if (auto r = tx_->usable(); !r) return r;
  Cursor c(*state_);
  auto at = c.first();
  std::string last;
  while (at && *at) {
    // Copied because the callback may change the tree that the cursor's key views into.
    last.assign(c.key());
    const uint64_t mods = state_->mods;
    std::optional<std::string_view> value;
    if (!(c.flags() & kBucketFlag)) value = c.value();
    if (auto r = fn(c.key(), value); !r) return r;
    // The callback may have ended the transaction, so this comes before state_ or the cursor is
    // used again.
    if (tx_->closed()) return fail("tx closed");
    if (state_->mods == mods) {
      at = c.next();
      continue;
    }
    // The callback changed this bucket: the path under the cursor may be stale, so find the
    // place again, after the last key visited.
    at = c.seek(last);
    // With keys a, b, c and a change made at b: if b remains, the seek lands on it and one step
    // leads to c; if b was deleted, the seek already stands on c, and stepping would skip it.
    if (at && *at && c.key() == last) at = c.next();
  }
  if (!at) return at.error();
  return {};
}

Result<Bucket> Bucket::createBucket(std::string_view name) {
  if (auto r = tx_->writableCheck(); !r) return r.error();
  if (name.empty()) return fail("bucket name required");
  if (name.size() > kMaxKeySize) return fail("key too large");
  if (state_->children.count(name) != 0) return fail("bucket already exists");
  auto hit = tree::find(*state_, name);
  if (!hit) return hit.error();
  if (*hit) {
    return fail((*hit)->flags & kBucketFlag ? "bucket already exists" : "incompatible value");
  }
  auto c = tree::createChild(*state_, name);
  if (!c) return c.error();
  return Bucket(tx_, *c);
}

Result<Bucket> Bucket::createBucketIfNotExists(std::string_view name) {
  if (auto r = tx_->writableCheck(); !r) return r.error();
  if (name.empty()) return fail("bucket name required");
  auto existing = tree::child(*state_, name);
  if (!existing) return existing.error();
  if (*existing != nullptr) return Bucket(tx_, *existing);
  // Reached only when no such bucket exists; createBucket then applies the size limit and rejects
  // a name held by a plain value.
  return createBucket(name);
}

std::optional<Bucket> Bucket::bucket(std::string_view name) {
  if (tx_->closed()) return std::nullopt;
  auto c = tree::child(*state_, name);
  if (!c) {
    tx_->noteCorrupt(c.error());
    return std::nullopt;
  }
  if (*c == nullptr) return std::nullopt;
  return Bucket(tx_, *c);
}

}  // namespace qs::store
