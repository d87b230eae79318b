// The bytes of "GET /queues", kept between requests and built again only after the list changed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "registry/registry.hpp"

namespace qs::app {

class ListCache {
 public:
  // The registry outlives the cache.
  explicit ListCache(const registry::Registry& reg) : reg_(reg) {}

  // One form of the list as a fresh listJSON() would give it now: `bytes` views memory that
  // `keep` holds. gzip asks for the compressed form; `gzip` says whether it is (zlib failing,
  // out of memory, leaves the plain form).
  struct Body {
    std::string_view bytes;
    std::shared_ptr<const void> keep;
    bool gzip = false;
  };
  Body get(bool gzip);

 private:
  // One build: the version it was taken at, its bytes, and their gzip form once a request asked
  // for it.
  struct Built {
    uint64_t version = 0;
    std::string plain;
    std::once_flag zipOnce;
    std::string zipped;
    bool zipOk = false;
  };

  const registry::Registry& reg_;
  std::mutex mu_;                  // guards current_ (the pointer, not the build)
  std::shared_ptr<Built> current_;  // the newest build, if any
};

}  // namespace qs::app
