// The file layer under the store: positional I/O, syncs and sizing of one open file.
// Tests substitute a wrapper that injects faults.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace qs::store {

class File {
 public:
  virtual ~File() = default;
  virtual int fd() const = 0;  // for mmap and flock
  // Reads up to n bytes at off; a short read happens only at the end of the file.
  virtual Result<size_t> readAt(void* buf, size_t n, uint64_t off) = 0;
  // Writes all n bytes at off, or fails.
  virtual Result<void> writeAt(const void* buf, size_t n, uint64_t off) = 0;
  virtual Result<void> dataSync() = 0;             // fdatasync
  virtual Result<void> fullSync() = 0;             // fsync
  virtual Result<void> resize(uint64_t size) = 0;  // ftruncate
  virtual Result<uint64_t> size() = 0;             // fstat
};

// Opens the file for reading and writing, creating it with mode when it is missing.
Result<std::unique_ptr<File>> openFile(const std::string& path, mode_t mode);

}  // namespace qs::store
