#include "http/router.hpp"

#include <algorithm>
#include <cassert>

namespace qs::http {

namespace {

// The router's clean form of a decoded path: rooted, lexically cleaned, trailing slash kept.
std::string routerCleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    rooted = "/" + std::string(p);
    p = rooted;
  }
  std::string clean = cleanPath(p);
  if (p.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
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
  std::string decoded;
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const bool last = i + 1 == route.segments.size();
    std::size_t slash = path.find('/');
    if (last != (slash == std::string_view::npos)) return false;
    std::string_view seg = path.substr(0, slash);
    const Segment& want = route.segments[i];
    if (!percentDecode(seg, decoded, false)) return false;
    if (want.wildcard) {
      // A wildcard takes exactly one non-empty segment.
      if (decoded.empty()) return false;
      if (id) *id = decoded;
    } else if (decoded != want.literal) {
      return false;
    }
    if (!last) path.remove_prefix(slash + 1);
  }
  return true;
}

Router::Match Router::route(Request& r) const {
  Match m;
  std::string decoded;
  if (!percentDecode(r.path, decoded, false)) {
    m.reply = plainTextError(400, "400 Bad Request");
    return m;
  }
  // A path that is not in clean form is redirected before any route runs.
  std::string clean = routerCleanPath(decoded);
  if (clean != decoded) {
    std::string target = escapePath(clean);
    if (!r.query.empty()) {
      target.push_back('?');
      target.append(r.query);
    }
    m.reply = redirect(r, target, 301);
    return m;
  }

  std::vector<std::string_view> allowed;
  for (const Route& route : routes_) {
    std::string id;
    if (!matchPath(route, r.path, &id)) continue;
    const bool methodMatches =
        r.method == route.method || (route.method == "GET" && r.method == "HEAD");
    if (methodMatches) {
      r.id = std::move(id);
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
