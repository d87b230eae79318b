// The page files built into the executable (generated from static/ at build time).
#pragma once

#include <cstddef>
#include <string_view>

namespace qs::pages {

struct EmbeddedFile {
  std::string_view name;  // relative to static/, e.g. "index.html"
  std::string_view data;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace qs::pages
