// The decoder of kept places on arbitrary bytes: it never crashes, and what it accepts writes
// back to a record that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "places/kept_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const qs::TokenDigest digest("a fuzzing key of thirty-two bytes");
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  (void)qs::places::decodeHeader(record);
  auto kept = qs::places::decodeKept(record);
  if (!kept) return 0;
  const std::string again = qs::places::encodeKept(*kept, digest);
  auto back = qs::places::decodeKept(again);
  if (!back || qs::places::encodeKept(*back, digest) != again) std::abort();
  return 0;
}
