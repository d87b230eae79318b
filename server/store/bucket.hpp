// Buckets: named ordered key-value trees inside a transaction.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace qs::store {

class TxCore;
struct BucketState;

// A light handle valid for its transaction; after the transaction ends every
// operation fails with "tx closed" (get and bucket read as none).
class Bucket {
 public:
  using EachFn =
      std::function<Result<void>(std::string_view key, std::optional<std::string_view> value)>;

  // None when the key is absent or names a nested bucket. The view lasts until the transaction
  // ends or changes this key.
  std::optional<std::string_view> get(std::string_view key) const;
  Result<void> put(std::string_view key, std::string_view value);
  // An absent key is no error.
  Result<void> del(std::string_view key);
  // Ascending bytewise key order; a nested bucket is passed with value = nullopt;
  // the first error stops the walk and is returned.
  Result<void> forEach(const EachFn& fn) const;
  Result<Bucket> createBucket(std::string_view name);
  Result<Bucket> createBucketIfNotExists(std::string_view name);
  // None when missing or not a bucket.
  std::optional<Bucket> bucket(std::string_view name);

 private:
  friend class TxCore;
  friend class Tx;
  Bucket(std::shared_ptr<TxCore> tx, BucketState* state) : tx_(std::move(tx)), state_(state) {}

  std::shared_ptr<TxCore> tx_;
  BucketState* state_;
};

}  // namespace qs::store
