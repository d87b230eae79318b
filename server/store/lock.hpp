// The advisory whole-file lock, tried without blocking until a wait runs out.
#pragma once

#include <chrono>

#include "common/result.hpp"

namespace qs::store {

// Takes an exclusive flock on fd, retrying every 50 ms. Fails with "timeout" once more than
// wait − 50 ms have passed since the first attempt; a wait of 0 retries for ever.
Result<void> lockFile(int fd, std::chrono::milliseconds wait);
void unlockFile(int fd);

}  // namespace qs::store
