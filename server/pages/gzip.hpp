// gzip compression of page bodies.
#pragma once

#include <string>
#include <string_view>

namespace qs::pages {

// Appends one gzip member of `content` to `out`: DEFLATE level 1 and a fixed header (MTIME 0,
// XFL 4, OS 255, no name, comment or extra field). Returns false only if zlib fails, which leaves
// `out` in an unspecified state.
bool gzipInto(std::string_view content, std::string& out);

}  // namespace qs::pages
