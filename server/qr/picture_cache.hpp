// The QR pictures of queue addresses, kept once drawn: a picture depends only on the address,
// and drawing one (encoding, then deflate level 9) costs far more than serving it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qs::qr {

class PictureCache {
 public:
  // The pictures, their keys and their bookkeeping together stay within budget bytes; a new
  // picture that would go beyond it makes room by dropping the least recently used ones.
  static constexpr std::size_t kDefaultBudget = 16 << 20;
  explicit PictureCache(std::size_t budget = kDefaultBudget) : budget_(budget) {}

  // The PNG of base + "/q/" + id (makeQrPng): kept from the first request on, per queue and
  // base address (one queue is reached under as many base addresses as clients send Host
  // fields, when APP_URL is not set). Fails as makeQrPng does; a failure is not kept.
  Result<std::shared_ptr<const std::string>> picture(std::string_view id, std::string_view base);

  // Forgets every picture of the queue.
  void dropQueue(std::string_view id);

  // Bytes charged against the budget, and pictures kept (tests).
  std::size_t bytes() const;
  std::size_t size() const;

  // What one kept picture costs beyond its PNG and its key: the list and map nodes around it.
  static constexpr std::size_t kEntryOverhead = 192;

 private:
  struct Entry {
    std::string key;  // id, '\n', base: the pictures of one queue are neighbours in byKey_
    std::shared_ptr<const std::string> png;
    std::size_t charge = 0;
  };
  using Lru = std::list<Entry>;  // the most recently used first

  void evictFor(std::size_t charge);

  const std::size_t budget_;
  mutable std::mutex mu_;
  Lru lru_;
  std::map<std::string_view, Lru::iterator> byKey_;  // views of the entries' own keys
  std::size_t bytes_ = 0;
  uint64_t drops_ = 0;  // dropQueue calls so far
};

}  // namespace qs::qr
