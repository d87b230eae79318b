// Routing by method and path pattern. Patterns are "METHOD /literal/{id}/..." with one
// wildcard segment at most, and "/{$}" for the root alone. Peers see the replies of the
// router itself: 301 to the cleaned path, 405 with Allow, and 404.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace qs::http {

class Exchange;

// A handler answers its request through the exchange, now or later.
using Handler = std::function<void(const std::shared_ptr<Exchange>&)>;

class Router {
 public:
  // Registers a handler; a GET pattern also answers HEAD.
  void handle(std::string_view pattern, Handler handler);

  struct Match {
    const Handler* handler = nullptr;  // the route, or null with reply set
    Response reply;                    // the router's own reply when no handler runs
  };

  // Finds the handler for the request (setting r.id), or the router's reply.
  Match route(Request& r) const;

 private:
  struct Segment {
    std::string literal;
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool rootOnly = false;
    Handler handler;
  };
  bool matchPath(const Route& route, std::string_view path, std::string* id) const;

  std::vector<Route> routes_;
};

}  // namespace qs::http
