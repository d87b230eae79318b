#include "common/small_mutex.hpp"

namespace qs {

void SmallMutex::lockContended() {
  // Holders keep it for a few system calls at most: a short spin usually finds it free.
  for (int i = 0; i < 100; ++i) {
    uint32_t expected = kFree;
    if (word_.load(std::memory_order_relaxed) == kFree &&
        word_.compare_exchange_weak(expected, kTaken, std::memory_order_acquire,
                                    std::memory_order_relaxed))
      return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // From here on the word says that someone sleeps, so the unlock that frees it wakes one;
  // whoever takes it this way may wake a sleeper needlessly, never miss one.
  while (word_.exchange(kSleepers, std::memory_order_acquire) != kFree)
    word_.wait(kSleepers, std::memory_order_relaxed);
}

}  // namespace qs
