// A mutex of four bytes, for what there are tens of thousands of (a live connection's writer).
// Its word is free, taken, or taken with sleepers. Uncontended, lock and unlock are one atomic
// operation each; a contended lock sleeps on the word itself (a futex, as the C library's own
// mutex does), and only an unlock that finds sleepers wakes one. Not recursive; lockable with
// std::lock_guard.
#pragma once

#include <atomic>
#include <cstdint>

namespace qs {

class SmallMutex {
 public:
  SmallMutex() = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() {
    uint32_t expected = kFree;
    if (!word_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      lockContended();
  }
  bool try_lock() {
    uint32_t expected = kFree;
    return word_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void unlock() {
    if (word_.exchange(kFree, std::memory_order_release) == kSleepers) wake();
  }

 private:
  static constexpr uint32_t kFree = 0, kTaken = 1, kSleepers = 2;
  void lockContended();
  void wake();
  std::atomic<uint32_t> word_{kFree};
};

}  // namespace qs
