// Form values of a request: URL-encoded or multipart bodies, then the query string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace qs::http {

// The first value of the field: from the body when it is a URL-encoded or multipart form,
// else from the query string. A body that cannot be parsed, or that exceeded the cap,
// contributes no value.
std::optional<std::string> formValue(const Request& r, std::string_view key);

// The first value of key in a URL-encoded list ("a=1&b=2"); pairs with a bad escape or a
// semicolon are skipped.
std::optional<std::string> urlEncodedValue(std::string_view list, std::string_view key);

// The first non-file value of the field in a multipart/form-data body; none when the body does
// not parse.
std::optional<std::string> multipartValue(std::string_view body, std::string_view boundary,
                                          std::string_view key);

}  // namespace qs::http
