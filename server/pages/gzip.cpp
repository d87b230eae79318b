#include "pages/gzip.hpp"

#include <zlib.h>

#include <cstring>

namespace qs::pages {

namespace {

// One deflate state per thread, reset between bodies: deflateInit2 allocates ~270 KB and clears
// its hash table, which costs more than compressing a 17 KB page at level 1. deflateReset keeps
// the allocation and produces the same bytes as a fresh stream.
class Deflater {
 public:
  Deflater() {
    std::memset(&zs_, 0, sizeof zs_);
    // windowBits 15 + 16 asks zlib for a gzip wrapper instead of a zlib one.
    ok_ = deflateInit2(&zs_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool compress(std::string_view in, std::string& out) {
    if (!ok_ || in.size() > 0xffffffffu || deflateReset(&zs_) != Z_OK) return false;
    // Without an explicit header zlib would write the OS of the build host (3 on Unix); the header
    // says "unknown" (255) and carries nothing else. zlib derives XFL 4 ("fastest") from level 1.
    gz_header header;
    std::memset(&header, 0, sizeof header);
    header.os = 255;
    if (deflateSetHeader(&zs_, &header) != Z_OK) return false;

    const std::size_t start = out.size();
    out.resize(start + deflateBound(&zs_, static_cast<uLong>(in.size())));
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data() + start);
    zs_.avail_out = static_cast<uInt>(out.size() - start);
    // deflateBound covers the whole member, so one call with Z_FINISH always completes.
    const int rc = deflate(&zs_, Z_FINISH);
    out.resize(out.size() - zs_.avail_out);
    return rc == Z_STREAM_END;
  }

 private:
  z_stream zs_;
  bool ok_ = false;
};

}  // namespace

bool gzipInto(std::string_view content, std::string& out) {
  thread_local Deflater deflater;
  return deflater.compress(content, out);
}

}  // namespace qs::pages
