// The bare client the hub's load tools share: a blocking TCP connection to the server on
// loopback, a queue made with POST /new, the WebSocket upgrade and a masked text frame. Only for
// setting up a benchmark, never in its measured part.
#pragma once

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qs::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// Tens of thousands of viewers need more descriptors than the usual soft limit.
inline void raiseOpenFiles() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// A connection to the server on loopback; rcvbuf > 0 sets the socket's receive buffer first.
inline int dial(uint16_t port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    die(std::string("connect: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline void sendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) die(std::string("send: ") + std::strerror(errno));
    off += static_cast<std::size_t>(n);
  }
}

// Reads a reply head byte by byte (only during set-up).
inline std::string readHead(int fd) {
  std::string got;
  char c;
  while (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(fd, &c, 1, 0) != 1) die("connection closed during a handshake");
    got.push_back(c);
  }
  return got;
}

// Makes a queue and answers its id.
inline std::string createQueue(uint16_t port) {
  int fd = dial(port);
  sendAll(fd,
          "POST /new HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: 10\r\nConnection: close\r\n\r\nname=bench");
  std::string head = readHead(fd);
  ::close(fd);
  auto p = head.find("Location: /q/");
  if (head.compare(0, 12, "HTTP/1.1 303") != 0 || p == std::string::npos)
    die("POST /new failed: " + head.substr(0, head.find("\r\n")));
  p += std::strlen("Location: /q/");
  return head.substr(p, head.find("\r\n", p) - p);
}

// A live connection to queue id, upgraded.
inline int connectWs(uint16_t port, const std::string& id, int rcvbuf = 0) {
  int fd = dial(port, rcvbuf);
  sendAll(fd,
          "GET /q/" + id +
              "/ws HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string head = readHead(fd);
  if (head.compare(0, 12, "HTTP/1.1 101") != 0)
    die("upgrade refused: " + head.substr(0, head.find("\r\n")));
  return fd;
}

// A client's text frame; every message here is under 126 bytes.
inline std::string maskedText(const std::string& text) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(0x80 | text.size()));
  f.append("\0\0\0\0", 4);  // a zero mask leaves the payload as it is
  f.append(text);
  return f;
}

}  // namespace qs::bench
