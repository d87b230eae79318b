// A bounded inbox of a hub's loop. Not locked: whoever shares one guards it (the loop's mutex,
// or the loop alone for the loop's own inboxes).
#pragma once

#include "common/offer.hpp"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace qs::hub {

// What an offer to a full inbox does. drop: the item is lost (a timer expiry or a snapshot that
// a later one replaces). wait: the item waits outside in arrival order and moves in as room frees;
// its sender is told, so it can pause until then instead of blocking a thread.
enum class WhenFull { drop, wait };

// First in, first out over a vector: nothing allocated while empty (a deque holds a block even
// then, and an awake loop has ten of these).
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  void push(T item) { items_.push_back(std::move(item)); }
  T& back() { return items_.back(); }
  T pop() {
    T out = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
      // Never empty under steady traffic: drop the taken front now and then.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return out;
  }
  // Everything, oldest first, leaving it empty.
  std::vector<T> takeAll() {
    std::vector<T> out;
    out.reserve(size());
    for (std::size_t i = head_; i < items_.size(); ++i) out.push_back(std::move(items_[i]));
    items_ = {};
    head_ = 0;
    return out;
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

template <class T>
class Inbox {
 public:
  Inbox(std::size_t capacity, WhenFull rule) : capacity_(capacity), rule_(rule) {}

  // taken, waiting (WhenFull::wait) or dropped (WhenFull::drop).
  using Offer = qs::Offer;

  // An item never overtakes one that waits: while any waits, a new one waits behind it.
  Offer offer(T item) {
    if (items_.size() < capacity_ && waiting_.empty()) {
      items_.push(std::move(item));
      return Offer::taken;
    }
    if (rule_ == WhenFull::drop) return Offer::dropped;
    waiting_.push(std::move(item));
    return Offer::waiting;
  }

  // The oldest item. The first waiter moves into the room it frees and is handed to admitted
  // (to wake its sender).
  template <class F>
  std::optional<T> take(F&& admitted) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(items_.pop());
    if (!waiting_.empty()) {
      items_.push(waiting_.pop());
      admitted(items_.back());
    }
    return out;
  }
  std::optional<T> take() {
    return take([](T&) {});
  }

  // Takes out only what waits (for a stop that must wake the senders that wait).
  std::vector<T> takeWaiting() { return waiting_.takeAll(); }

  // Empties the inbox; returns what was in it, then what waited, in order.
  std::vector<T> takeAll() {
    std::vector<T> out = items_.takeAll();
    for (auto& w : waiting_.takeAll()) out.push_back(std::move(w));
    return out;
  }

  bool empty() const { return items_.empty() && waiting_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  std::size_t capacity_;
  WhenFull rule_;
  Fifo<T> items_;
  Fifo<T> waiting_;
};

}  // namespace qs::hub
