#include "pages/sniff.hpp"

namespace qs::pages {

std::string sniffContentType(std::string_view content) {
  return "application/octet-stream";
}

}  // namespace qs::pages
