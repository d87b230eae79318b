/*
 * Implements the file interface on one POSIX descriptor, which the object owns and closes when
 * destroyed. Reads and writes are positional, so they neither use nor move the descriptor's own
 * offset, and a partial transfer goes on from the bytes already done. System call failures come
 * back as the text of errno.
 */
#include "store/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qs::store {
namespace {

Error sysError() {
  // Must be called straight after the failed call, before anything else can change errno.
  return fail(std::strerror(errno));
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  int fd() const override { return fd_; }

  Result<size_t> readAt(void* buf, size_t n, uint64_t off) override {
    size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < n) {
      ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(off + done));
      if (r < 0) {
        // A signal that arrives before any byte moved is no failure, so the same range is tried
        // again.
        if (errno == EINTR) continue;
        return sysError();
      }
      if (r == 0) break;  // end of file
      done += static_cast<size_t>(r);
    }
    // Less than n when the file ends inside the range, so callers have to compare the count.
    return done;
  }

  Result<void> writeAt(const void* buf, size_t n, uint64_t off) override {
    size_t done = 0;
    const auto* p = static_cast<const char*>(buf);
    while (done < n) {
      ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(off + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return sysError();
      }
      done += static_cast<size_t>(r);
    }
    return {};
  }

  Result<void> dataSync() override {
    if (::fdatasync(fd_) != 0) return sysError();
    return {};
  }

  Result<void> fullSync() override {
    if (::fsync(fd_) != 0) return sysError();
    return {};
  }

  Result<void> resize(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return sysError();
    return {};
  }

  Result<uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return sysError();
    return static_cast<uint64_t>(st.st_size);
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<File>> openFile(const std::string& path, mode_t mode) {
  // Without O_TRUNC an existing file keeps its content, and O_CLOEXEC keeps the descriptor out of
  // programs this process executes.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return sysError();
  return std::unique_ptr<File>(std::make_unique<PosixFile>(fd));
}

}  // namespace qs::store
