// Whole request streams through the connection's parser, as a client would send them: several
// pipelined requests, bodies with and without chunking, trailers, cut into reads of a size the
// first byte chooses. Every complete request then goes through the router, the form reader
// and the redirect builder, which read the views the parser handed out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/form.hpp"
#include "http/message.hpp"
#include "http/parser.hpp"
#include "http/router.hpp"

namespace {

const qs::http::Router& router() {
  static const qs::http::Router rt = [] {
    qs::http::Router r;
    for (const char* p : {"GET /{$}", "GET /help.html", "GET /queues", "POST /new", "GET /q/{id}",
                          "GET /q/{id}/ws", "GET /q/{id}/qr.png"}) {
      r.handle(p, [](const std::shared_ptr<qs::http::Exchange>&) {});
    }
    return r;
  }();
  return rt;
}

// Reads every view of the request, so that a view into freed or moved memory shows.
std::size_t touch(const qs::http::Request& r) {
  std::size_t sum = 0;
  for (std::string_view v : {r.method, r.target, r.path, r.query, r.host, r.acceptEncoding,
                             r.contentType, r.forwardedProto, r.wsVersion, r.wsKey, r.connection,
                             r.upgrade, r.origin, r.clientAddress, r.body}) {
    for (char c : v) sum += static_cast<unsigned char>(c);
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Reads of 1 to 64 bytes, or everything at once; the second byte sets the body budget.
  const std::size_t readSize = data[0] % 65 == 0 ? size : data[0] % 65;
  const std::size_t budget = static_cast<std::size_t>(data[1]) * 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  qs::http::RequestParser parser(qs::http::ParserLimits{2048, 512});
  parser.setPeer("127.0.0.1", true);
  std::size_t grown = 0;
  parser.setGrowthCheck([&](std::size_t more) {
    grown += more;
    return grown <= budget;
  });
  std::string pending;
  volatile std::size_t sink = 0;
  bool header = false;
  std::size_t fed = 0;
  while (true) {
    std::size_t used = 0;
    auto st = parser.put(pending, used);
    pending.erase(0, used);
    if (st == qs::http::RequestParser::Status::needMore) {
      if (fed == in.size()) break;
      const std::size_t n = std::min(readSize, in.size() - fed);
      pending.append(in.substr(fed, n));
      fed += n;
      continue;
    }
    if (st == qs::http::RequestParser::Status::failed) break;
    qs::http::Request& r = parser.request();
    if (st == qs::http::RequestParser::Status::header) {
      header = true;
      sink = sink + touch(r);
      continue;
    }
    // Complete: the views the header gave must still read the same after the body.
    sink = sink + touch(r);
    (void)header;
    (void)qs::http::formValue(r, "name");
    qs::http::Router::Match m = router().route(r);
    sink = sink + m.reply.body.size();
    for (const auto& h : m.reply.headers) sink = sink + h.value.size();
    (void)qs::http::redirect(r, "/q/abc", 303);
    (void)qs::http::sameSiteOrigin(r.origin, r.host, "");
    parser.reset();
    header = false;
    grown = 0;
  }
  return 0;
}
