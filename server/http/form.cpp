/*
 * Finds the value of one form field in a request. formValue reads the media type with
 * parseMediaType, hands the body to urlEncodedValue or multipartValue, and turns to the query
 * string when the body yields nothing. multipartValue uses parseMediaType again on a part's
 * Content-Disposition, which has the same shape: a value, then parameters. Results are copies, so
 * they do not depend on the request's views.
 */
#include "http/form.hpp"

#include <vector>

#include "common/text.hpp"

namespace qs::http {

namespace {

// Splits "type/sub; a=b; c="d"" into the lower-cased media type and a parameter lookup.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> param(std::string_view name) const {
    // The first of several equal names wins, and a parameter with an empty value still counts as
    // present.
    for (const auto& [k, v] : params)
      if (equalFold(k, name)) return v;
    return std::nullopt;
  }
};

// Consumes v from the left; semi is the offset, in what is left of v, of the semicolon before the
// next parameter. An empty type or an unclosed quote gives none, while a tail without '=' is
// ignored. In form-data; name="a;b" the name is a;b, because the next semicolon is sought only
// after the closing quote.
std::optional<MediaType> parseMediaType(std::string_view v) {
  MediaType mt;
  std::size_t semi = v.find(';');
  std::string_view type = trimBlanks(v.substr(0, semi));
  if (type.empty()) return std::nullopt;
  mt.type.assign(type);
  lowerAscii(mt.type);
  while (semi != std::string_view::npos) {
    v.remove_prefix(semi + 1);
    std::size_t eq = v.find('=');
    if (eq == std::string_view::npos) break;
    std::string name(trimBlanks(v.substr(0, eq)));
    v.remove_prefix(eq + 1);
    v = trimBlanks(v);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      std::size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        // A backslash makes the next byte literal, so an escaped quote does not end the value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      if (i >= v.size()) return std::nullopt;  // unterminated quoted string
      v.remove_prefix(i + 1);
      semi = v.find(';');
    } else {
      semi = v.find(';');
      value.assign(trimBlanks(v.substr(0, semi)));
    }
    mt.params.emplace_back(std::move(name), std::move(value));
  }
  return mt;
}

}  // namespace

std::optional<std::string> urlEncodedValue(std::string_view list, std::string_view key) {
  std::string k, v;
  while (!list.empty()) {
    std::size_t amp = list.find('&');
    std::string_view pair = list.substr(0, amp);
    list = amp == std::string_view::npos ? std::string_view() : list.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    // A pair without '=' is a key with an empty value.
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Keys are compared after decoding, so %61=1 matches the key a. After a failed pair, a later
    // one with the same key can still supply the value.
    if (!percentDecode(rawKey, k, true) || k != key) continue;
    if (!percentDecode(rawValue, v, true)) continue;
    return v;
  }
  return std::nullopt;
}

std::optional<std::string> multipartValue(std::string_view body, std::string_view boundary,
                                          std::string_view key) {
  if (boundary.empty()) return std::nullopt;
  const std::string dash = "--" + std::string(boundary);
  // The CRLF before a boundary belongs to the delimiter, so it is not part of the content.
  const std::string delim = "\r\n" + dash;
  // The first boundary may follow a preamble.
  std::size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    pos = body.find(delim);
    if (pos == std::string_view::npos) return std::nullopt;
    pos += delim.size();
  }
  // Returned only at the closing boundary, so a body cut short gives none even when the field was
  // already read.
  std::optional<std::string> found;
  for (;;) {
    // After a boundary: "--" ends the body, else CRLF and a part follows.
    if (body.substr(pos, 2) == "--") return found;
    std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::nullopt;
    // Only blanks may follow the boundary on its line. This also rejects a longer token, such as
    // --abc when the boundary is ab.
    if (!trimBlanks(body.substr(pos, eol - pos)).empty()) return std::nullopt;
    std::size_t headEnd = body.find("\r\n\r\n", eol);
    std::string_view head;
    std::size_t contentStart;
    if (body.substr(eol, 4) == "\r\n\r\n") {
      contentStart = eol + 4;  // a part without header fields
    } else {
      if (headEnd == std::string_view::npos) return std::nullopt;
      head = body.substr(eol + 2, headEnd - eol - 2);
      contentStart = headEnd + 4;
    }
    std::size_t end = body.find(delim, contentStart);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view content = body.substr(contentStart, end - contentStart);

    // Content-Disposition: form-data; name="..."; a part with a filename is a file, not a value.
    std::optional<std::string> name;
    bool isFile = false;
    while (!head.empty()) {
      std::size_t nl = head.find("\r\n");
      std::string_view line = head.substr(0, nl);
      head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      if (!equalFold(trimBlanks(line.substr(0, colon)), "Content-Disposition")) continue;
      auto mt = parseMediaType(line.substr(colon + 1));
      if (!mt || mt->type != "form-data") continue;
      name = mt->param("name");
      isFile = mt->param("filename").has_value();
    }
    if (!found && name && *name == key && !isFile) found.emplace(content);
    pos = end + delim.size();
  }
}

std::optional<std::string> formValue(const Request& r, std::string_view key) {
  if (r.method == "POST" && !r.bodyTooLarge && !r.contentType.empty()) {
    if (auto mt = parseMediaType(r.contentType)) {
      if (mt->type == "application/x-www-form-urlencoded") {
        if (auto v = urlEncodedValue(r.body, key)) return v;
      } else if (mt->type == "multipart/form-data") {
        if (auto b = mt->param("boundary")) {
          if (auto v = multipartValue(r.body, *b, key)) return v;
        }
      }
    }
  }
  if (r.hasQuery) return urlEncodedValue(r.query, key);
  return std::nullopt;
}

}  // namespace qs::http
