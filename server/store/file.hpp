// The file layer under the store: positional I/O, syncs and sizing of one open file.
// Tests substitute a wrapper that injects faults.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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

// Passes every call on to an inner file: the base of the wrappers that tests and benchmarks put
// between the store and its file (faults, recordings), each overriding only the calls it watches.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}
  int fd() const override { return inner_->fd(); }
  Result<size_t> readAt(void* buf, size_t n, uint64_t off) override {
    return inner_->readAt(buf, n, off);
  }
  Result<void> writeAt(const void* buf, size_t n, uint64_t off) override {
    return inner_->writeAt(buf, n, off);
  }
  Result<void> dataSync() override { return inner_->dataSync(); }
  Result<void> fullSync() override { return inner_->fullSync(); }
  Result<void> resize(uint64_t size) override { return inner_->resize(size); }
  Result<uint64_t> size() override { return inner_->size(); }

 protected:
  File& inner() { return *inner_; }

 private:
  std::unique_ptr<File> inner_;
};

// Opens the file for reading and writing, creating it with mode when it is missing.
Result<std::unique_ptr<File>> openFile(const std::string& path, mode_t mode);

}  // namespace qs::store
