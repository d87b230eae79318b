// The built-in pages and the one routine that answers a request for them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qs::pages {

// The bytes of a built-in page; names are relative to "static/" ("index.html"). Empty for names
// that are not a file of the page set (including the folder itself, ".").
std::optional<std::string_view> open(std::string_view name);

// One request's reply. The HTTP layer writes status, Content-Type, Content-Encoding: gzip when
// `gzip` is set, and the body; on errors it also adds X-Content-Type-Options: nosniff. The body
// lies in static storage and lives as long as the process.
struct Reply {
  int status = 200;
  std::string contentType;
  bool gzip = false;
  std::string_view body;
  // The bytes body views when they are made for this reply (a poster); none for the kept pages.
  std::shared_ptr<const std::string> owned;
};

// Answers a request for page `name` given the value of the request's first Accept-Encoding field
// (empty when absent). A page's gzip form is made on its first request that accepts gzip and
// kept: the pages never change while the process runs, so every request would compress the
// same bytes into the same stream.
Reply serveFile(std::string_view acceptEncoding, std::string_view name);

// The printable poster of queue `id`: the page "poster.html" with the queue's name, its link (the
// address its QR code holds) and that link without its scheme written in, as text. HTML text,
// compressed like the pages when gzip is accepted.
Reply servePoster(std::string_view acceptEncoding, std::string_view id, std::string_view name,
                  std::string_view link);

// The poster's text: every "{{id}}", "{{name}}" and "{{short}}" of `page` replaced by the value,
// with "&", "<", ">" and both quotes written as character references. Exposed for tests.
std::string fillPoster(std::string_view page, std::string_view id, std::string_view name,
                       std::string_view link);

// The pieces of serveFile, exposed for tests.

// True when the Accept-Encoding value contains "gzip" anywhere (case-sensitive, q-values ignored).
bool acceptsGzip(std::string_view acceptEncoding);

// The extension of `name`: from its last "." to the end, or empty when a "/" comes first or there
// is no dot.
std::string_view extensionOf(std::string_view name);

// The Content-Type for a file: from the extension table (exact, then lower-cased), otherwise
// sniffed from the first 512 bytes of `content`.
std::string contentTypeFor(std::string_view name, std::string_view content);

}  // namespace qs::pages
