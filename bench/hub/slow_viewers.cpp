// Viewers that never read, against a running queue-server, run by hand through
// bench/hub/slow_viewers.sh:
//
//   hub_slow_viewers --port P --pid SERVER_PID [--viewers V] [--rounds R] [--rcvbuf BYTES]
//                    [--wait SECONDS]
//
// V viewers open the live channel of one new queue, send their init and read nothing more. An
// actor then makes R changes (each adds an entry with a 50-character name, so the snapshots
// grow) and reads its own replies. The viewers' sockets fill and the hub drops them. Printed:
// the kernel's TCP memory (/proc/net/sockstat "mem", in pages, for every socket on the host)
// above what it was before the viewers came, at its peak; the memory the server's sockets
// and the viewers' sockets hold (from ss) once the changes are made; the server's open
// descriptors; and how long after the first change the last viewer's connection was ended
// by the server (reset or closed), which bounds the time from any viewer's drop to its close.
//
// The viewers ask for a small receive buffer (--rcvbuf, default 4096), so that what the
// figures show is the server's side: a client's buffers are on the client's machine.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/raw_client.hpp"

namespace {

using namespace qs::bench;

using Clock = std::chrono::steady_clock;

struct Args {
  uint16_t port = 0;
  long pid = 0;
  int viewers = 2000;
  int rounds = 300;
  int rcvbuf = 4096;
  double wait = 30;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + k);
      return argv[++i];
    };
    if (k == "--port")
      a.port = static_cast<uint16_t>(std::stoi(val()));
    else if (k == "--pid")
      a.pid = std::stol(val());
    else if (k == "--viewers")
      a.viewers = std::stoi(val());
    else if (k == "--rounds")
      a.rounds = std::stoi(val());
    else if (k == "--rcvbuf")
      a.rcvbuf = std::stoi(val());
    else if (k == "--wait")
      a.wait = std::stod(val());
    else
      die("unknown argument " + k);
  }
  if (a.port == 0 || a.pid <= 0) die("--port and --pid are needed");
  return a;
}

// Reads whole server frames from the actor's socket until `count` have arrived.
void readFrames(int fd, std::string& buf, int count) {
  char chunk[1 << 16];
  while (count > 0) {
    while (buf.size() >= 2) {
      uint64_t len = static_cast<uint8_t>(buf[1]) & 0x7F;
      std::size_t head = 2;
      if (len >= 126) {
        head = len == 126 ? 4 : 10;
        if (buf.size() < head) break;
        len = 0;
        for (std::size_t k = 2; k < head; ++k) len = (len << 8) | static_cast<uint8_t>(buf[k]);
      }
      if (buf.size() < head + len) break;
      buf.erase(0, head + len);
      if (--count == 0) return;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) die("the actor's connection ended");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// TCP memory of the host in bytes (sockstat counts pages).
long long tcpMemBytes() {
  std::ifstream f("/proc/net/sockstat");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("TCP:", 0) != 0) continue;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
      if (word == "mem") {
        long long pages = 0;
        in >> pages;
        return pages * sysconf(_SC_PAGESIZE);
      }
    }
  }
  return 0;
}

int openFds(long pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Memory that ss reports for the TCP sockets of one side of the port (receive queue, send
// queue and what is allocated ahead), summed; and how many sockets it saw.
struct SideMemory {
  long long bytes = 0;
  int sockets = 0;
};
SideMemory ssMemory(const std::string& filter) {
  SideMemory m;
  std::string cmd = "ss -tmnH state all '" + filter + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return m;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    const char* sk = std::strstr(line, "skmem:(");
    if (!sk) continue;
    ++m.sockets;
    auto field = [&](const char* name) -> long long {
      const char* at = std::strstr(sk, name);
      return at ? std::atoll(at + std::strlen(name)) : 0;
    };
    // r: receive queue, w: send queue, f: allocated ahead of use.
    m.bytes += field("(r") + field(",w") + field(",f");
  }
  ::pclose(p);
  return m;
}

// The server has ended this viewer's connection: it was reset, or closed from its side.
bool endedByServer(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT;
}

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  raiseOpenFiles();
  const std::string id = createQueue(a.port);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long long mem0 = tcpMemBytes();
  const int fds0 = openFds(a.pid);

  std::vector<int> viewers;
  viewers.reserve(static_cast<std::size_t>(a.viewers));
  const std::string init = maskedText(R"({"type":"init"})");
  for (int i = 0; i < a.viewers; ++i) {
    int fd = connectWs(a.port, id, a.rcvbuf);
    sendAll(fd, init);
    viewers.push_back(fd);
  }
  int actor = connectWs(a.port, id, 0);
  std::string actorBuf;
  sendAll(actor, init);
  readFrames(actor, actorBuf, 2);  // hello, state
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int fdsConnected = openFds(a.pid);
  long long peak = tcpMemBytes();

  // Each round: init (so the next join makes a new entry), join; hello, state, joined, state.
  const std::string join = maskedText(R"({"type":"join","name":")" + std::string(50, 'n') + "\"}");
  const auto start = Clock::now();
  for (int r = 0; r < a.rounds; ++r) {
    sendAll(actor, init);
    sendAll(actor, join);
    readFrames(actor, actorBuf, 4);
    if (r % 10 == 0) peak = std::max(peak, tcpMemBytes());
  }
  const double changesTook = since(start);
  peak = std::max(peak, tcpMemBytes());
  const std::string port = std::to_string(a.port);
  const SideMemory server = ssMemory("sport = :" + port);
  const SideMemory clients = ssMemory("dport = :" + port);
  const int fdsAfterChanges = openFds(a.pid);

  // Waits for the server to end every viewer's connection, sampling as it goes.
  std::vector<bool> ended(viewers.size(), false);
  std::size_t endedCount = 0;
  double lastEnded = 0;
  while (endedCount < viewers.size() && since(start) < a.wait) {
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      if (!ended[i] && endedByServer(viewers[i])) {
        ended[i] = true;
        ++endedCount;
        lastEnded = since(start);
      }
    }
    peak = std::max(peak, tcpMemBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The server gives its descriptors back as it ends the connections; a moment later, all.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int fdsEnd = openFds(a.pid);
  const long long memEnd = tcpMemBytes();

  const double mb = 1e6;
  std::printf("viewers=%d rounds=%d (%.2f s of changes) viewer rcvbuf=%d  nproc=%u\n", a.viewers,
              a.rounds, changesTook, a.rcvbuf, std::thread::hardware_concurrency());
  std::printf("  kernel TCP memory above the start: peak %.1f MB, at the end %.1f MB\n",
              (peak - mem0) / mb, (memEnd - mem0) / mb);
  std::printf(
      "  after the changes (ss): server sockets %.1f MB over %d, viewer sockets %.1f MB over %d\n",
      server.bytes / mb, server.sockets, clients.bytes / mb, clients.sockets);
  std::printf(
      "  server descriptors: %d before, %d connected, %d after the changes, %d at the end\n", fds0,
      fdsConnected, fdsAfterChanges, fdsEnd);
  if (endedCount == viewers.size()) {
    std::printf("  every viewer's connection ended by the server %.2f s after the first change\n",
                lastEnded);
  } else {
    std::printf("  %zu of %zu viewers' connections ended by the server within %.0f s\n", endedCount,
                viewers.size(), a.wait);
  }
  for (int fd : viewers) ::close(fd);
  ::close(actor);
  return 0;
}
