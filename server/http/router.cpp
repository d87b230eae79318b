#include "http/router.hpp"

#include <algorithm>
#include <cassert>
#include <optional>

namespace qs::http {

namespace {

// The router's clean form of a decoded path: rooted, lexically cleaned, trailing slash kept.
std::string routerCleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    // Built in place: `"/" + std::string(p)` makes GCC 12 see a self-overlapping copy.
    rooted.reserve(p.size() + 1);
    rooted.push_back('/');
    rooted.append(p);
    p = rooted;
  }
  std::string clean = cleanPath(p);
  if (p.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

// True when the path is already in the router's clean form, so that no copy is needed.
bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view rest = p.substr(i + 1);
    if (rest.substr(0, 1) == "/") return false;
    if (rest == "." || rest.substr(0, 2) == "./") return false;
    if (rest == ".." || rest.substr(0, 3) == "../") return false;
  }
  return true;
}

}  // namespace

void Router::handle(std::string_view pattern, Handler handler) {
  Route route;
  const std::size_t sp = pattern.find(' ');
  assert(sp != std::string_view::npos);
  route.method = std::string(pattern.substr(0, sp));
  std::string_view path = pattern.substr(sp + 1);
  if (path == "/{$}") {
    route.rootOnly = true;
  } else {
    path.remove_prefix(1);
    while (true) {
      std::size_t slash = path.find('/');
      std::string_view seg = path.substr(0, slash);
      Segment s;
      if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
        s.wildcard = true;
      } else {
        s.literal = std::string(seg);
      }
      route.segments.push_back(std::move(s));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

bool Router::matchPath(const Route& route, std::string_view path, std::string* id) const {
  if (route.rootOnly) return path == "/";
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  std::string scratch;
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const bool last = i + 1 == route.segments.size();
    std::size_t slash = path.find('/');
    if (last != (slash == std::string_view::npos)) return false;
    std::string_view seg = path.substr(0, slash);
    const Segment& want = route.segments[i];
    // Most segments hold no escape and are compared in place.
    std::string_view decoded = seg;
    if (seg.find('%') != std::string_view::npos) {
      if (!percentDecode(seg, scratch, false)) return false;
      decoded = scratch;
    }
    if (want.wildcard) {
      // A wildcard takes exactly one non-empty segment.
      if (decoded.empty()) return false;
      if (id) id->assign(decoded);
    } else if (decoded != want.literal) {
      return false;
    }
    if (!last) path.remove_prefix(slash + 1);
  }
  return true;
}

namespace {

// The router's reply for a path that is not in clean form (or does not decode), if any.
// The test runs on the decoded path; the common path without escapes needs no copy for it.
std::optional<Response> uncleanPathReply(const Request& r) {
  const bool escaped = r.path.find('%') != std::string_view::npos;
  if (!escaped && isClean(r.path)) return std::nullopt;
  std::string decoded;
  if (!percentDecode(r.path, decoded, false)) return plainTextError(400, "400 Bad Request");
  std::string clean = routerCleanPath(decoded);
  if (clean == decoded) return std::nullopt;
  std::string target = escapePath(clean);
  if (!r.query.empty()) {
    target.push_back('?');
    target.append(r.query);
  }
  return redirect(r, target, 301);
}

}  // namespace

Router::Match Router::route(Request& r) const {
  Match m;
  // A path that is not in clean form is redirected before any route runs.
  if (auto reply = uncleanPathReply(r)) {
    m.reply = std::move(*reply);
    return m;
  }

  std::vector<std::string_view> allowed;
  for (const Route& route : routes_) {
    if (!matchPath(route, r.path, nullptr)) continue;
    const bool methodMatches =
        r.method == route.method || (route.method == "GET" && r.method == "HEAD");
    if (methodMatches) {
      matchPath(route, r.path, &r.id);
      m.handler = &route.handler;
      return m;
    }
    allowed.push_back(route.method);
    if (route.method == "GET") allowed.push_back("HEAD");
  }
  if (!allowed.empty()) {
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (std::string_view a : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += a;
    }
    m.reply = plainTextError(405, "Method Not Allowed");
    m.reply.headers.push_back({"Allow", std::move(allow)});
    return m;
  }
  m.reply = plainTextError(404, "404 page not found");
  return m;
}

}  // namespace qs::http
