// Transactions: a read-only snapshot or the single read-write transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "store/bucket.hpp"

namespace qs::store {

class TxCore;

class Tx {
 public:
  // Top-level buckets. Errors: "bucket already exists", "bucket name required",
  // "incompatible value", "tx not writable", "tx closed".
  Result<Bucket> createBucket(std::string_view name);
  Result<Bucket> createBucketIfNotExists(std::string_view name);
  // None when missing or not a bucket.
  std::optional<Bucket> bucket(std::string_view name);
  bool writable() const;
  // The transaction id: that of the snapshot for a reader, the one being written for a writer.
  uint64_t id() const;

 private:
  friend class Store;
  explicit Tx(std::shared_ptr<TxCore> core) : core_(std::move(core)) {}
  std::shared_ptr<TxCore> core_;
};

}  // namespace qs::store
