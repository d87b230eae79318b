/*
 * Turns page files compiled into the executable into HTTP replies, either as stored or gzipped. A
 * fixed page goes through serveFile, whose reply body is a view of memory that lasts as long as
 * the process: the embedded bytes or a gzip form cached per file. The poster goes through
 * servePoster, which fills placeholders for each request, so its reply has to own its bytes.
 * Failures come back as short plain-text replies, not exceptions. The cached gzip forms are the
 * only state that changes here, and threads share them through atomics.
 */
#include "pages/pages.hpp"

#include "pages/embedded.hpp"
#include "pages/gzip.hpp"
#include "pages/sniff.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <utility>

namespace qs::pages {

namespace {

constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kInternalError = "internal error\n";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// The extensions the server knows by name; anything else is sniffed. Only .html reaches a route.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".webmanifest", "application/manifest+json"},
}};

std::optional<std::string_view> lookupType(std::string_view ext) {
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return std::nullopt;
}

// The body is a view and `owned` stays unset, so `text` must outlive the reply; callers pass the
// constants above.
Reply textReply(int status, std::string_view text) {
  return Reply{status, std::string(kTextPlain), false, text};
}

// The gzip form of embedded file `index`, made on first use and kept for the life of the
// process (the table and the forms are never freed). Two threads that both find none compress the
// same bytes; the first to publish wins. Null only when zlib fails (out of memory); the next
// request then tries again.
const std::string* gzipped(std::size_t index) {
  // The trailing () zeroes the array, so each slot starts as null, meaning not made yet.
  static auto* const forms = new std::atomic<const std::string*>[kEmbeddedFileCount]();
  std::atomic<const std::string*>& slot = forms[index];
  if (const std::string* made = slot.load(std::memory_order_acquire)) return made;
  auto fresh = std::make_unique<std::string>();
  if (!gzipInto(kEmbeddedFiles[index].data, *fresh)) return nullptr;
  const std::string* expected = nullptr;
  // On a lost race the exchange writes the winner's pointer into `expected`, and the unique_ptr
  // frees this thread's copy. Release ordering on success makes the string's contents visible to
  // the acquire load above.
  if (!slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
    return expected;
  return fresh.release();
}

std::optional<std::size_t> indexOf(std::string_view name) {
  for (std::size_t i = 0; i < kEmbeddedFileCount; ++i)
    if (kEmbeddedFiles[i].name == name) return i;
  return std::nullopt;
}

void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    const char* ref = c == '&'    ? "&amp;"
                      : c == '<'  ? "&lt;"
                      : c == '>'  ? "&gt;"
                      : c == '"'  ? "&quot;"
                      : c == '\'' ? "&#39;"
                                  : nullptr;
    if (ref) {
      out += ref;
    } else {
      out += c;
    }
  }
}

// The body, gzipped when the request accepts it.
Reply htmlReply(std::string_view acceptEncoding, std::string_view html) {
  Reply reply;
  reply.contentType = "text/html; charset=utf-8";
  auto bytes = std::make_shared<std::string>();
  if (acceptsGzip(acceptEncoding)) {
    reply.gzip = true;
    if (!gzipInto(html, *bytes)) return textReply(500, kInternalError);
  } else {
    bytes->assign(html);
  }
  // The view points into the heap string, so it stays valid when the pointer to that string moves
  // into `owned`, which keeps it alive as long as the reply.
  reply.body = *bytes;
  reply.owned = std::move(bytes);
  return reply;
}

}  // namespace

std::optional<std::string_view> open(std::string_view name) {
  if (auto i = indexOf(name)) return kEmbeddedFiles[*i].data;
  return std::nullopt;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  return acceptEncoding.find("gzip") != std::string_view::npos;
}

// Scans back from the end and stops at a slash, so a dot in a folder name doesn't count:
// "a/b.tar.gz" gives ".gz" and "a.b/c" gives an empty view. The result keeps its dot and points
// into `name`.
std::string_view extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/') return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

// Tries the extension as written, then a copy in ASCII lower case, so ".HTML" finds ".html". The
// content is sniffed only when both miss or there is no extension.
std::string contentTypeFor(std::string_view name, std::string_view content) {
  const std::string_view ext = extensionOf(name);
  if (!ext.empty()) {
    if (auto type = lookupType(ext)) return std::string(*type);
    std::string lower(ext);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (auto type = lookupType(lower)) return std::string(*type);
  }
  return sniffContentType(content);
}

Reply serveFile(std::string_view acceptEncoding, std::string_view name) {
  // The page folder itself opens but cannot be read as a file: that is the one "internal error".
  if (name == ".") return textReply(500, kInternalError);
  const std::optional<std::size_t> index = indexOf(name);
  if (!index) return textReply(404, kNotFound);
  const std::string_view page = kEmbeddedFiles[*index].data;

  Reply reply;
  reply.contentType = contentTypeFor(name, page);
  if (acceptsGzip(acceptEncoding)) {
    const std::string* zipped = gzipped(*index);
    if (!zipped) return textReply(500, kInternalError);
    reply.gzip = true;
    reply.body = *zipped;
  } else {
    reply.body = page;
  }
  return reply;
}

// Fills the template in one pass. Inserted values go straight to the output and are not scanned
// again, so a name that contains "{{id}}" appears literally. Values are HTML-escaped; the
// template's own text is copied as is.
std::string fillPoster(std::string_view page, std::string_view id, std::string_view name,
                       std::string_view link) {
  std::string_view shortLink = link;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (shortLink.substr(0, scheme.size()) == scheme) shortLink.remove_prefix(scheme.size());
  }
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"{{id}}", id}, {"{{name}}", name}, {"{{short}}", shortLink}};
  std::string out;
  out.reserve(page.size() + 2 * name.size() + link.size());
  std::size_t at = 0;
  while (at < page.size()) {
    const std::size_t open = page.find("{{", at);
    if (open == std::string_view::npos) break;
    out.append(page.substr(at, open - at));
    bool filled = false;
    for (const auto& [placeholder, value] : fields) {
      if (page.substr(open, placeholder.size()) == placeholder) {
        appendEscaped(out, value);
        at = open + placeholder.size();
        filled = true;
        break;
      }
    }
    // An unknown placeholder stays in the page as text. Stepping past its braces guarantees
    // progress; otherwise find would return the same position forever.
    if (!filled) {
      out.append("{{");
      at = open + 2;
    }
  }
  out.append(page.substr(std::min(at, page.size())));
  return out;
}

Reply servePoster(std::string_view acceptEncoding, std::string_view id, std::string_view name,
                  std::string_view link) {
  const std::optional<std::string_view> page = open("poster.html");
  if (!page) return textReply(500, kInternalError);
  // Compressed afresh each time, since the filled page differs by queue and the per-file cache
  // can't hold it.
  return htmlReply(acceptEncoding, fillPoster(*page, id, name, link));
}

}  // namespace qs::pages
