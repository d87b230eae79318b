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
  // A form of at least this many bytes is kept in pages of its own, which a reply hands to the
  // socket instead of copying them (http::Response::bodyInPages); with thousands of queues the
  // list is hundreds of kilobytes, and copying it out for every reply costs more than anything
  // else the request does.
  static constexpr std::size_t kPagesFrom = 64 * 1024;

  // The registry outlives the cache.
  explicit ListCache(const registry::Registry& reg, std::size_t pagesFrom = kPagesFrom)
      : reg_(reg), pagesFrom_(pagesFrom) {}

  // One form of the list as a fresh listJSON() would give it now: `bytes` views memory that
  // `keep` holds, in pages of their own when `inPages` says so. gzip asks for the compressed
  // form; `gzip` says whether it is (zlib failing, out of memory, leaves the plain form).
  struct Body {
    std::string_view bytes;
    std::shared_ptr<const void> keep;
    bool inPages = false;
    bool gzip = false;
  };
  Body get(bool gzip);

 private:
  // One form's bytes: in `text`, or in a read-only mapping of their own (`pages`, `mapped`
  // bytes long, unmapped with the build); `bytes` views whichever holds them.
  struct Form {
    std::string text;
    void* pages = nullptr;
    std::size_t mapped = 0;
    std::string_view bytes;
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
  // Keeps the form's text, moved into pages of its own when it is large enough (and stays where
  // it is when they cannot be had).
  void keep(Form& f, std::string text) const;

  const registry::Registry& reg_;
  const std::size_t pagesFrom_;
  std::mutex mu_;                   // guards current_ (the pointer, not the build)
  std::shared_ptr<Built> current_;  // the newest build, if any
};

}  // namespace qs::app
