#include "qr/picture_cache.hpp"

#include "qr/png.hpp"

namespace qs::qr {

namespace {

// The key of a picture; '\n' never occurs in an identifier, so the keys of one queue share
// the prefix id + '\n' and nothing else does.
void makeKey(std::string& key, std::string_view id, std::string_view base) {
  key.assign(id);
  key.push_back('\n');
  key.append(base);
}

}  // namespace

Result<std::shared_ptr<const std::string>> PictureCache::picture(std::string_view id,
                                                                 std::string_view base) {
  thread_local std::string key;
  makeKey(key, id, base);
  uint64_t dropsBefore = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = byKey_.find(key); it != byKey_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->png;
    }
    dropsBefore = drops_;
  }

  // Drawn outside the lock; two requests that miss together both draw, and the first kept wins.
  std::string text;
  text.reserve(base.size() + 3 + id.size());
  text.append(base).append("/q/").append(id);
  auto png = makeQrPng(text);
  if (!png) return png.error();
  auto made = std::make_shared<const std::string>(std::move(png).value());

  const std::size_t charge = made->size() + key.size() + kEntryOverhead;
  std::lock_guard lock(mu_);
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->png;
  }
  // A queue dropped while its picture was drawn must not leave it behind; drops are rare (the
  // sweep), so a picture drawn across any drop is simply not kept.
  if (drops_ != dropsBefore || charge > budget_) return made;
  evictFor(charge);
  lru_.push_front(Entry{key, made, charge});
  byKey_.emplace(lru_.front().key, lru_.begin());
  bytes_ += charge;
  return made;
}

void PictureCache::evictFor(std::size_t charge) {
  while (!lru_.empty() && bytes_ + charge > budget_) {
    Entry& last = lru_.back();
    bytes_ -= last.charge;
    byKey_.erase(last.key);
    lru_.pop_back();
  }
}

void PictureCache::dropQueue(std::string_view id) {
  std::string prefix(id);
  prefix.push_back('\n');
  std::lock_guard lock(mu_);
  ++drops_;
  auto it = byKey_.lower_bound(prefix);
  while (it != byKey_.end() && it->first.substr(0, prefix.size()) == prefix) {
    Lru::iterator entry = it->second;
    it = byKey_.erase(it);
    bytes_ -= entry->charge;
    lru_.erase(entry);
  }
}

std::size_t PictureCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t PictureCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace qs::qr
