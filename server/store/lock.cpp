#include "store/lock.hpp"

#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qs::store {

Result<void> lockFile(int fd, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kRetry{50};
  const auto start = Clock::now();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(std::strerror(errno));
    // Stop one retry early, so that the whole wait is not overshot by the last sleep.
    if (wait.count() != 0 && Clock::now() - start > wait - kRetry) return fail("timeout");
    std::this_thread::sleep_for(kRetry);
  }
}

void unlockFile(int fd) {
  ::flock(fd, LOCK_UN);
}

}  // namespace qs::store
