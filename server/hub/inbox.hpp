// A bounded inbox of a hub's loop. Not locked: whoever shares one guards it (the loop's mutex,
// or the loop alone for the loop's own inboxes).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace qs::hub {

// What an offer to a full inbox does. drop: the item is lost (a timer expiry or a snapshot that
// a later one replaces). wait: the item waits outside in arrival order and moves in as room frees;
// its sender is told, so it can pause until then instead of blocking a thread.
enum class WhenFull { drop, wait };

template <class T>
class Inbox {
 public:
  Inbox(std::size_t capacity, WhenFull rule) : capacity_(capacity), rule_(rule) {}

  enum class Offer { taken, waiting, dropped };

  // An item never overtakes one that waits: while any waits, a new one waits behind it.
  Offer offer(T item) {
    if (items_.size() < capacity_ && waiting_.empty()) {
      items_.push_back(std::move(item));
      return Offer::taken;
    }
    if (rule_ == WhenFull::drop) return Offer::dropped;
    waiting_.push_back(std::move(item));
    return Offer::waiting;
  }

  // The oldest item. The first waiter moves into the room it frees and is handed to admitted
  // (to wake its sender).
  template <class F>
  std::optional<T> take(F&& admitted) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    if (!waiting_.empty()) {
      items_.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
      admitted(items_.back());
    }
    return out;
  }
  std::optional<T> take() {
    return take([](T&) {});
  }

  // Takes out only what waits (for a stop that must wake the senders that wait).
  std::deque<T> takeWaiting() {
    std::deque<T> out = std::move(waiting_);
    waiting_.clear();
    return out;
  }

  // Empties the inbox; returns what was in it, then what waited, in order.
  std::deque<T> takeAll() {
    std::deque<T> out = std::move(items_);
    items_.clear();
    for (auto& w : waiting_) out.push_back(std::move(w));
    waiting_.clear();
    return out;
  }

  bool empty() const { return items_.empty() && waiting_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  std::size_t capacity_;
  WhenFull rule_;
  std::deque<T> items_;
  std::deque<T> waiting_;
};

}  // namespace qs::hub
