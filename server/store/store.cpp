#include "store/store.hpp"

namespace qs::store {

struct Store::Impl {};

Store::Store() = default;
Store::~Store() = default;

Result<std::unique_ptr<Store>> open(const std::string& path, const Options& options) {
  return fail("not implemented");
}
Result<void> Store::update(const std::function<Result<void>(Tx&)>& fn) {
  return fail("not implemented");
}
Result<void> Store::view(const std::function<Result<void>(Tx&)>& fn) {
  return fail("not implemented");
}
Result<void> Store::close() {
  return fail("not implemented");
}
Stats Store::stats() const {
  return {};
}

std::optional<std::string_view> Bucket::get(std::string_view key) const {
  return std::nullopt;
}
Result<void> Bucket::put(std::string_view key, std::string_view value) {
  return fail("not implemented");
}
Result<void> Bucket::del(std::string_view key) {
  return fail("not implemented");
}
Result<void> Bucket::forEach(const EachFn& fn) const {
  return fail("not implemented");
}
Result<Bucket> Bucket::createBucket(std::string_view name) {
  return fail("not implemented");
}
Result<Bucket> Bucket::createBucketIfNotExists(std::string_view name) {
  return fail("not implemented");
}
std::optional<Bucket> Bucket::bucket(std::string_view name) {
  return std::nullopt;
}
Result<Bucket> Tx::createBucket(std::string_view name) {
  return fail("not implemented");
}
Result<Bucket> Tx::createBucketIfNotExists(std::string_view name) {
  return fail("not implemented");
}
std::optional<Bucket> Tx::bucket(std::string_view name) {
  return std::nullopt;
}
bool Tx::writable() const {
  return false;
}
uint64_t Tx::id() const {
  return 0;
}

}  // namespace qs::store
