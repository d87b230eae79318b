#include "store/mapping.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qs::store {

Result<uint64_t> mappingSize(uint64_t needed, uint32_t pageSize) {
  for (int shift = 15; shift <= 30; ++shift) {
    if (needed <= (uint64_t{1} << shift)) return uint64_t{1} << shift;
  }
  const uint64_t maxMap = (uint64_t{1} << 48) - 1;
  if (needed > maxMap) return fail("mmap too large");
  const uint64_t gib = uint64_t{1} << 30;
  // Rounds up to whole GiB, so 1 GiB plus one byte gives 2 GiB; the limit tested above keeps the
  // sum from overflowing.
  uint64_t sz = (needed + gib - 1) / gib * gib;
  if (sz % pageSize != 0) sz = (sz / pageSize + 1) * pageSize;
  return sz > maxMap ? maxMap : sz;
}

Result<void> Mapping::map(int fd, uint64_t size) {
  if (auto r = unmap(); !r) return r;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail(std::strerror(errno));
  // Pages are reached through the trees, not in file order; read-ahead would only waste I/O.
  if (::madvise(p, size, MADV_RANDOM) != 0 && errno != EINVAL && errno != ENOSYS) {
    // Saved first, because munmap may change errno.
    std::string err = std::strerror(errno);
    ::munmap(p, size);
    return fail("madvise: " + err);
  }
  data_ = static_cast<const uint8_t*>(p);
  size_ = size;
  return {};
}

void Mapping::releaseResident() const {
  // The mapping is shared and never written through, so dropping its pages loses nothing.
  if (data_ != nullptr) (void)::madvise(const_cast<uint8_t*>(data_), size_, MADV_DONTNEED);
}

Result<void> Mapping::unmap() {
  if (data_ == nullptr) return {};
  if (::munmap(const_cast<uint8_t*>(data_), size_) != 0) return fail(std::strerror(errno));
  data_ = nullptr;
  size_ = 0;
  return {};
}

}  // namespace qs::store
