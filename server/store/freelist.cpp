/*
 * Keeps track of page ids that can be used again. Ids freed by a transaction wait in pending_
 * under its txid until release() merges them into the sorted ids_, from which allocate() takes
 * runs; rollback() drops them instead. write() stores a list of ids as a page run, and read()
 * checks such a run and returns its ids.
 */
#include "store/freelist.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

#include "store/page.hpp"

namespace qs::store {

Result<std::vector<uint64_t>> Freelist::read(const uint8_t* data, size_t size, uint64_t id,
                                             uint64_t highWater) {
  if (size < kPageHeaderSize) return corruptPage(id, "too short");
  PageHeader h = readHeader(data);
  if (h.id != id) return corruptPage(id, "page id " + std::to_string(h.id));
  if (h.flags != kFreelistPage) return corruptPage(id, "not a free-list page");
  uint64_t n = h.count;
  size_t start = kPageHeaderSize;
  // The header's count has only 16 bits, so 0xFFFF marks a longer form whose real count is in the
  // 8 bytes after the header.
  if (n == 0xFFFF) {
    if (size < kPageHeaderSize + 8) return corruptPage(id, "count past the end");
    n = get64(data + kPageHeaderSize);
    if (n > uint64_t(std::numeric_limits<int64_t>::max()))
      return corruptPage(id, "count too large");
    start += 8;
  }
  // Dividing the room, rather than multiplying n, cannot overflow, and the test must come before n
  // sizes the vector.
  if (n > (size - start) / 8) return corruptPage(id, "ids past the end");
  std::vector<uint64_t> ids(n);
  for (uint64_t i = 0; i < n; ++i) {
    ids[i] = get64(data + start + 8 * i);
    // Pages 0 and 1 hold the meta records, so neither can be free.
    if (ids[i] < 2 || ids[i] >= highWater) {
      return corruptPage(id, "free page id " + std::to_string(ids[i]));
    }
  }
  // Written ascending, but sorted again: the order is not trusted.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    return corruptPage(id, "free page listed twice");
  }
  return ids;
}

uint64_t Freelist::runPages(uint64_t n, uint32_t pageSize) {
  // From 65535 ids on, the count word takes one more slot, so 65535 ids need the room of 65536.
  // The + 1 below means that bytes which exactly fill one page still get two.
  uint64_t m = n >= 0xFFFF ? n + 1 : n;
  return (kPageHeaderSize + 8 * m) / pageSize + 1;
}

void Freelist::reset(std::vector<uint64_t> ids) {
  ids_ = std::move(ids);
  pending_.clear();
}

void Freelist::reload(const std::vector<uint64_t>& ids) {
  std::vector<uint64_t> held = this->held();
  ids_.clear();
  // Both inputs must be ascending. An id still held back must not become reusable here, or a page
  // that an open reader can see could be handed out.
  std::set_difference(ids.begin(), ids.end(), held.begin(), held.end(), std::back_inserter(ids_));
}

uint64_t Freelist::allocate(uint64_t n) {
  if (n == 0 || ids_.size() < n) return 0;
  size_t runStart = 0;
  for (size_t i = 0; i < ids_.size(); ++i) {
    // A gap starts a new run. With ids 3, 5, 6, 7 and n = 2, the run restarts at 5, is complete at
    // 6, and 5 is returned, leaving 3 and 7.
    if (i > 0 && ids_[i] != ids_[i - 1] + 1) runStart = i;
    if (i - runStart + 1 == n) {
      uint64_t first = ids_[runStart];
      ids_.erase(ids_.begin() + runStart, ids_.begin() + i + 1);
      return first;
    }
  }
  return 0;
}

void Freelist::free(uint64_t txid, uint64_t first, uint64_t overflow) {
  auto& list = pending_[txid];
  // overflow counts the pages after the first, hence <=: first 10 with overflow 2 holds back 10,
  // 11 and 12.
  for (uint64_t i = 0; i <= overflow; ++i) list.push_back(first + i);
}

void Freelist::release(uint64_t txid) {
  std::vector<uint64_t> freed;
  // The map is ordered by txid, so the loop can stop at the first later transaction.
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= txid;) {
    freed.insert(freed.end(), it->second.begin(), it->second.end());
    it = pending_.erase(it);
  }
  if (freed.empty()) return;
  std::sort(freed.begin(), freed.end());
  std::vector<uint64_t> merged;
  merged.reserve(ids_.size() + freed.size());
  // Merging keeps ids_ ascending, which allocate() needs to recognise neighbouring pages.
  std::merge(ids_.begin(), ids_.end(), freed.begin(), freed.end(), std::back_inserter(merged));
  ids_ = std::move(merged);
}

void Freelist::rollback(uint64_t txid) {
  pending_.erase(txid);
}

std::vector<uint64_t> Freelist::held() const {
  std::vector<uint64_t> out;
  for (const auto& [tx, list] : pending_) out.insert(out.end(), list.begin(), list.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint64_t> Freelist::all() const {
  std::vector<uint64_t> held = this->held();
  std::vector<uint64_t> out;
  out.reserve(ids_.size() + held.size());
  std::merge(ids_.begin(), ids_.end(), held.begin(), held.end(), std::back_inserter(out));
  return out;
}

uint64_t Freelist::count() const {
  uint64_t n = ids_.size();
  for (const auto& [tx, list] : pending_) n += list.size();
  return n;
}

void Freelist::write(uint8_t* run, uint64_t first, uint32_t overflow,
                     const std::vector<uint64_t>& ids) {
  uint64_t n = ids.size();
  uint8_t* out = run + kPageHeaderSize;
  PageHeader h{first, kFreelistPage, 0, overflow};
  // The same limit as in runPages(), so a run sized there has room for the count word. Exactly
  // 0xFFFF ids must also take this form, because that value is the marker.
  if (n >= 0xFFFF) {
    h.count = 0xFFFF;
    put64(out, n);
    out += 8;
  } else {
    h.count = uint16_t(n);
  }
  writeHeader(run, h);
  for (uint64_t i = 0; i < n; ++i) put64(out + 8 * i, ids[i]);
}

}  // namespace qs::store
