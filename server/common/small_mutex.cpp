#include "common/small_mutex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qs {

namespace {

// The word as the kernel sees it; std::atomic<uint32_t> is the plain word.
uint32_t* address(std::atomic<uint32_t>& word) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return reinterpret_cast<uint32_t*>(&word);
}

}  // namespace

void SmallMutex::lockContended() {
  // No spinning: a holder may be in a system call, and on a small machine a spin takes the core
  // it needs. From here on the word says that someone sleeps, so the unlock that frees it wakes
  // one; whoever takes it this way may wake a sleeper needlessly, never miss one.
  while (word_.exchange(kSleepers, std::memory_order_acquire) != kFree)
    ::syscall(SYS_futex, address(word_), FUTEX_WAIT_PRIVATE, kSleepers, nullptr, nullptr, 0);
}

void SmallMutex::wake() {
  ::syscall(SYS_futex, address(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace qs
