// Content-type sniffing for files whose name does not say what they are.
#pragma once

#include <string>
#include <string_view>

namespace qs::pages {

// The content type that browsers would sniff from `content`, of which only the first 512 bytes are
// looked at; "application/octet-stream" when no rule matches.
std::string sniffContentType(std::string_view content);

}  // namespace qs::pages
