// How many cores this process may use.
#pragma once

namespace qs {

// The cores this process may run on (a taskset or a container's cpuset counts), at least 1.
// Asked of the kernel once; later calls return the same figure.
unsigned usableCores();

}  // namespace qs
