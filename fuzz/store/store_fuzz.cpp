// Opens an arbitrary file image as a store, reads every bucket it can name and runs a small
// write transaction. Whatever the bytes, the store must answer with errors: no crash, no hang,
// no bad memory access and no leak.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "store/store.hpp"

namespace {

using qs::fail;
using qs::Result;

// Names that the seed corpus uses for its top-level buckets.
const char* const kNames[] = {"queues", "other", "scratch", "inline", "deep", "big", "many"};

Result<void> readBucket(qs::store::Bucket b, int depth) {
  if (depth > 8) return fail("buckets nested too deep");
  std::vector<std::string> nested;
  auto r = b.forEach([&](std::string_view k, std::optional<std::string_view> v) -> Result<void> {
    if (!v) nested.emplace_back(k);
    // Every key that forEach yields must also be found by a lookup.
    if (v && !b.get(k)) return fail("lookup disagrees with the walk");
    return {};
  });
  if (!r) return r;
  for (const auto& n : nested) {
    auto c = b.bucket(n);
    if (!c) continue;
    if (auto rr = readBucket(*c, depth + 1); !rr) return rr;
  }
  return {};
}

void exercise(const std::string& path) {
  qs::store::Options opt;
  opt.lockWait = std::chrono::milliseconds(100);
  auto s = qs::store::open(path, opt);
  if (!s) return;
  (void)(*s)->view([](qs::store::Tx& tx) -> Result<void> {
    for (const char* n : kNames) {
      auto b = tx.bucket(n);
      if (b) (void)readBucket(*b, 0);
    }
    return {};
  });
  (void)(*s)->update([](qs::store::Tx& tx) -> Result<void> {
    if (auto q = tx.bucket("queues")) {
      std::string first;
      (void)q->forEach([&](std::string_view k, std::optional<std::string_view> v) -> Result<void> {
        if (v && first.empty()) first = k;
        return {};
      });
      if (!first.empty()) {
        if (auto r = q->del(first); !r) return r;
      }
      if (auto r = q->put("fuzzfuzz", "{}"); !r) return r;
    }
    auto b = tx.createBucketIfNotExists("scratch");
    if (!b) return b.error();
    return b->put("k", std::string(100, 'v'));
  });
  (void)(*s)->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char tmpl[] = "/tmp/store_fuzz.XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    return std::string(tmpl);
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  exercise(path);
  ::unlink(path.c_str());
  return 0;
}
