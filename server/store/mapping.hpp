// The read-only shared memory mapping of the store file, and the rule for its size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.hpp"

namespace qs::store {

// The mapping size for a needed size: the smallest power of two from 32 KiB up to 1 GiB that
// covers it; above that, whole GiB rounded up to a multiple of the page size, at most 2^48 − 1.
// A needed size above 2^48 − 1 is "mmap too large".
Result<uint64_t> mappingSize(uint64_t needed, uint32_t pageSize);

class Mapping {
 public:
  Mapping() = default;
  ~Mapping() { (void)unmap(); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Maps size bytes of fd read-only and shared, advising random access.
  Result<void> map(int fd, uint64_t size);
  Result<void> unmap();
  // Lets go of the pages that reads have brought in: the file and its page cache stay as they
  // are, the process no longer counts them as its own, and the next read of one maps it again.
  void releaseResident() const;

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace qs::store
