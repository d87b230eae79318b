/*
 * Counts the CPUs in the affinity mask once and caches the figure.
 */
#include "common/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace qs {

unsigned usableCores() {
  static const unsigned n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<unsigned>(CPU_COUNT(&set));
    // hardware_concurrency may return 0 for unknown, which max raises to 1.
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return n;
}

}  // namespace qs
