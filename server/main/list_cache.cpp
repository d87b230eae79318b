#include "main/list_cache.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "common/pool.hpp"
#include "pages/gzip.hpp"

namespace qs::app {

namespace {

// Queues from which a build of the list is long work (a millisecond or more).
constexpr std::size_t kLongList = 2000;

}  // namespace

ListCache::Built::~Built() {
  // A reply may still be sending these pages: the kernel keeps them until it has, and once
  // unmapped nothing can write them.
  if (plain.pages) ::munmap(plain.pages, plain.mapped);
  if (zipped.pages) ::munmap(zipped.pages, zipped.mapped);
}

void ListCache::keep(Form& f, std::string text) const {
  f.text = std::move(text);
  f.bytes = f.text;
  if (f.text.size() < pagesFrom_) return;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t mapped = (f.text.size() + page - 1) / page * page;
  void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return;
  std::memcpy(at, f.text.data(), f.text.size());
  // Read-only from here on: a page handed to a socket must not change while it is sent.
  ::mprotect(at, mapped, PROT_READ);
  f.pages = at;
  f.mapped = mapped;
  f.bytes = std::string_view(static_cast<const char*>(at), f.text.size());
  std::string().swap(f.text);
}

ListCache::Body ListCache::get(bool gzip) {
  // The version is read before the list: a change after this point raises it, so a build taken
  // from here on is never kept as newer than it is. A build at this version or a later one
  // holds every change made before this request.
  const uint64_t version = reg_.listVersion();
  // A list of thousands of queues takes milliseconds to build and more to compress: the
  // connections of the thread that does it are served by another one meanwhile.
  std::optional<Pool::Away> away;
  auto stepAway = [&] {
    if (!away && reg_.size() >= kLongList) away.emplace();
  };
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
    stepAway();
    keep(fresh->plain, reg_.listJSON());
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
      stepAway();
      std::string zipped;
      b->zipOk = pages::gzipInto(b->plain.bytes, zipped);
      if (b->zipOk) keep(b->zipped, std::move(zipped));
    });
    if (b->zipOk) return Body{b->zipped.bytes, b, b->zipped.pages != nullptr, true};
  }
  return Body{b->plain.bytes, b, b->plain.pages != nullptr, false};
}

}  // namespace qs::app
