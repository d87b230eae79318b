// Form values and path handling on arbitrary input: a content type, a body and a target, split
// from the input at the first two NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/form.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

// Runs one input through the form reader, the router and the redirect builder. One request is
// built and its target split, and a copy of it is routed under each of four methods. With fewer
// than two NULs the target is "/new", and with none the whole input is the content type.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t a = in.find('\0');
  std::size_t b = a == std::string_view::npos ? a : in.find('\0', a + 1);
  std::string_view type = in.substr(0, a);
  std::string_view body =
      a == std::string_view::npos ? std::string_view() : in.substr(a + 1, b - a - 1);
  std::string_view rawTarget =
      b == std::string_view::npos ? std::string_view("/new") : in.substr(b + 1);
  // Gives the target a leading slash: "q/x" becomes "/q/x" and an empty one "/".
  std::string target = !rawTarget.empty() && rawTarget.front() == '/'
                           ? std::string(rawTarget)
                           : "/" + std::string(rawTarget);

  qs::http::Request r;
  r.method = "POST";
  r.contentType = type;
  r.body = body;
  r.target = target;
  qs::http::splitTarget(r, r.target);
  (void)qs::http::formValue(r, "name");

  // Built on the first input and reused, so later runs only pay for routing.
  static const qs::http::Router router = [] {
    qs::http::Router rt;
    for (const char* p : {"GET /{$}", "GET /help.html", "GET /queues", "POST /new", "GET /q/{id}",
                          "GET /q/{id}/ws", "GET /q/{id}/qr.png"}) {
      rt.handle(p, [](const std::shared_ptr<qs::http::Exchange>&) {});
    }
    return rt;
  }();
  for (std::string_view method : {"GET", "HEAD", "POST", "PATCH"}) {
    qs::http::Request rr = r;
    rr.method = method;
    (void)router.route(rr);
  }
  (void)qs::http::redirect(r, target, 303);
  return 0;
}
