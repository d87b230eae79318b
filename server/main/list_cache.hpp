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
  // A form of at least this many bytes is also kept in a file, for sendfile; with thousands of
  // queues the list is hundreds of kilobytes, and copying it out for every reply costs more than
  // anything else the request does.
  static constexpr std::size_t kFileFrom = 64 * 1024;

  // The registry outlives the cache.
  explicit ListCache(const registry::Registry& reg, std::size_t fileFrom = kFileFrom)
      : reg_(reg), fileFrom_(fileFrom) {}

  // One form of the list as a fresh listJSON() would give it now: `bytes` views memory that
  // `keep` holds, and `file`, when not -1, is an open file (also held by `keep`) that begins with
  // the same bytes. gzip asks for the compressed form; `gzip` says whether it is (zlib failing,
  // out of memory, leaves the plain form).
  struct Body {
    std::string_view bytes;
    std::shared_ptr<const void> keep;
    int file = -1;
    bool gzip = false;
  };
  Body get(bool gzip);

 private:
  // One form's bytes, and their file when they have one.
  struct Form {
    std::string bytes;
    int file = -1;
  };
  // One build: the version it was taken at, its bytes, and their gzip form once a request asked
  // for it.
  struct Built {
    Built() = default;
    Built(const Built&) = delete;
    Built& operator=(const Built&) = delete;
    ~Built();
    uint64_t version = 0;
    Form plain;
    std::once_flag zipOnce;
    Form zipped;
    bool zipOk = false;
  };
  // Puts the form's bytes into a file of their own when they are large enough; a form whose
  // file cannot be made is sent from memory.
  void keepInFile(Form& f) const;

  const registry::Registry& reg_;
  const std::size_t fileFrom_;
  std::mutex mu_;                   // guards current_ (the pointer, not the build)
  std::shared_ptr<Built> current_;  // the newest build, if any
};

}  // namespace qs::app
