/*
 * Builds the request text, sends it over a fresh loopback connection and splits the bytes that
 * come back into status, fields and body. By default the end of the stream marks the end of the
 * reply, so request() asks for Connection: close. Status stays 0 when no complete head arrived.
 */
#include "main/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

namespace qs::testing {

namespace asio = boost::asio;

HttpReply rawRequest(uint16_t port, const std::string& req, ReadTo until) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  HttpReply reply;
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return reply;
  // A failed write is not final: the reads below still collect a reply sent before the server
  // stopped reading.
  asio::write(s, asio::buffer(req), ec);
  std::string got;
  char buf[65536];
  while (true) {
    if (until == ReadTo::kUpgradeHead && got.rfind("HTTP/1.1 101 ", 0) == 0 &&
        got.find("\r\n\r\n") != std::string::npos)
      break;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  std::size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  // Keeps the last field's CRLF, so the loop below finds a line end for every field.
  reply.head = got.substr(0, end + 2);
  reply.body = got.substr(end + 4);
  // In "HTTP/1.1 303 See Other" the code is the three characters from index 9.
  if (reply.head.size() > 12) reply.status = std::stoi(reply.head.substr(9, 3));
  std::size_t pos = reply.head.find("\r\n") + 2;
  while (pos < reply.head.size()) {
    std::size_t eol = reply.head.find("\r\n", pos);
    std::string line = reply.head.substr(pos, eol - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // emplace leaves an existing entry alone, so a repeated field keeps its first value.
      reply.headers.emplace(name, value);
    }
    pos = eol + 2;
  }
  return reply;
}

HttpReply request(uint16_t port, const std::string& method, const std::string& target,
                  const std::string& extraHeaders, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extraHeaders;
  // A POST with an empty body still states its length, 0.
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return rawRequest(port, req);
}

}  // namespace qs::testing
