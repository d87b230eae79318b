#include "main/list_cache.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "pages/gzip.hpp"

namespace qs::app {

ListCache::Built::~Built() {
  if (plain.file >= 0) ::close(plain.file);
  if (zipped.file >= 0) ::close(zipped.file);
}

void ListCache::keepInFile(Form& f) const {
  if (f.bytes.size() < fileFrom_) return;
  const int fd = ::memfd_create("queue-list", MFD_CLOEXEC);
  if (fd < 0) return;
  for (std::size_t done = 0; done < f.bytes.size();) {
    const ssize_t n = ::write(fd, f.bytes.data() + done, f.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  f.file = fd;
}

ListCache::Body ListCache::get(bool gzip) {
  // The version is read before the list: a change after this point raises it, so a build taken
  // from here on is never kept as newer than it is. A build at this version or a later one
  // holds every change made before this request.
  const uint64_t version = reg_.listVersion();
  std::shared_ptr<Built> b;
  {
    std::lock_guard lock(mu_);
    b = current_;
  }
  if (!b || b->version < version) {
    // Each request that finds the list stale builds it on its own thread rather than wait for
    // another's build: no pool thread ever waits on a lock held through a build.
    auto fresh = std::make_shared<Built>();
    fresh->version = version;
    fresh->plain.bytes = reg_.listJSON();
    keepInFile(fresh->plain);
    {
      std::lock_guard lock(mu_);
      if (!current_ || current_->version < version) current_ = fresh;
    }
    b = std::move(fresh);
  }
  if (gzip) {
    // Requests of one build that want the gzip form compress it once; those that come while
    // it is made wait for that, which costs them no more than making it themselves.
    std::call_once(b->zipOnce, [&] {
      b->zipOk = pages::gzipInto(b->plain.bytes, b->zipped.bytes);
      if (b->zipOk) keepInFile(b->zipped);
    });
    if (b->zipOk) return Body{b->zipped.bytes, b, b->zipped.file, true};
  }
  return Body{b->plain.bytes, b, b->plain.file, false};
}

}  // namespace qs::app
