// A file on a disk that can be filled: while full, every page write fails as a full disk does.
#pragma once

#include <atomic>
#include <memory>

#include "common/result.hpp"
#include "store/file.hpp"

namespace qs::testutil {

class FillableFile : public store::FileWrapper {
 public:
  FillableFile(std::unique_ptr<store::File> f, std::shared_ptr<std::atomic<bool>> full)
      : FileWrapper(std::move(f)), full_(std::move(full)) {}
  Result<void> writeAt(const void* buf, size_t n, uint64_t off) override {
    if (*full_) return fail("No space left on device");
    return inner().writeAt(buf, n, off);
  }

 private:
  std::shared_ptr<std::atomic<bool>> full_;
};

}  // namespace qs::testutil
