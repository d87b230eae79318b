// Reading one request at a time from a connection's bytes: the header fields that the routes
// read and, for POST, the body up to its cap. The connection feeds bytes as they arrive; the
// fuzz target feeds whole streams the same way.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace qs::http {

struct ParserLimits {
  std::size_t headerLimit = 1 << 20;  // request line and header fields together
  std::size_t bodyCap = 10 << 20;     // larger form bodies are read and discarded
};

class RequestParser {
 public:
  explicit RequestParser(ParserLimits limits = {});
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // The peer's address; a loopback peer is the local proxy, whose X-Real-IP then names the
  // client. Set once per connection, before the first request.
  void setPeer(std::string peer, bool loopback);

  // Asked before the kept body grows by `more` bytes; false refuses the request (503).
  void setGrowthCheck(std::function<bool(std::size_t more)> check);

  // Starts the next request. The views of the previous request become invalid.
  void reset();

  enum class Status {
    needMore,  // every byte was taken; the request needs more
    header,    // the header is complete and request() holds its fields; the body follows
    complete,  // the whole request has been read; request() holds it, body included
    failed,    // the request cannot be served; answer failStatus() and close
  };
  // Takes bytes from the front of `in` and says how many in `used`. After header, call again
  // with the rest; after complete or failed, call reset() first.
  Status put(std::string_view in, std::size_t& used);

  Request& request() { return request_; }
  bool gotSome() const;
  bool headerDone() const;
  // 400, 431, 501 for a transfer coding other than chunked, or 503 when the growth check
  // refused the body.
  int failStatus() const { return failStatus_; }
  // The client waits for "100 Continue" before it sends the body.
  bool expectsContinue() const;
  // Bytes this parser holds for the current request (field arena and body).
  std::size_t heldBytes() const;

  class Impl;

 private:
  bool buildRequest();

  // The field arena. Ownership rule for request fields: the arena is written only while the
  // header is being read, and never again until reset(). Views into it are taken once the
  // header is complete, so they stay valid for the whole request, through its body and the
  // reply. Fields of a chunked trailer are therefore not kept (no route reads one, and merging
  // them into the header would need the arena to grow under those views); the body lives in a
  // string of its own, viewed only when the request is complete.
  std::string arena_;
  std::string body_;
  std::unique_ptr<Impl> impl_;
  ParserLimits limits_;
  Request request_;
  std::string peer_;
  bool peerLoopback_ = false;
  std::function<bool(std::size_t)> growthCheck_;
  int failStatus_ = 400;
};

}  // namespace qs::http
