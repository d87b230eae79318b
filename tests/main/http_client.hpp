// A small blocking HTTP/1.1 client for end-to-end tests: one request per connection.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qs::testing {

struct HttpReply {
  int status = 0;
  std::string head;                            // the status line and header fields as received
  std::map<std::string, std::string> headers;  // lower-cased names, first value
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// How far rawRequest reads: to the server's close, or, for an upgrade request, no further than
// the head of a 101 reply, which the server does not follow with a close.
enum class ReadTo { kClose, kUpgradeHead };

// Sends the raw request and reads the reply (head, header fields and whatever followed them).
HttpReply rawRequest(uint16_t port, const std::string& request, ReadTo until = ReadTo::kClose);

// method target with optional extra header lines ("Name: value\r\n...") and body.
HttpReply request(uint16_t port, const std::string& method, const std::string& target,
                  const std::string& extraHeaders = "", const std::string& body = "");

}  // namespace qs::testing
