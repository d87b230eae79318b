// What one fan-out costs the kernel alone, run by hand: send_floor [viewers] [sender cores]
//
// No server: the process connects `viewers` loopback TCP pairs, and threads pinned to cores
// 0..senders-1 write one 400-byte frame to every socket, as a server's fan-out of one change
// does. Eight reader threads on the other cores poll their sockets without sleeping, so that
// no sender pays for waking a reader. Prints the time from the first send until every byte has
// been read, over 30 rounds: the least a fan-out to that many viewers can take on those cores,
// whatever the server does around its sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void pinTo(int first, int last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
  const int viewers = argc > 1 ? std::atoi(argv[1]) : 9900;
  const int senders = argc > 2 ? std::atoi(argv[2]) : 2;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  constexpr int kReaders = 8, kRounds = 30, kFrame = 400;
  if (cores < senders + 2) {
    std::fprintf(stderr, "needs at least two cores beside the senders'\n");
    return 1;
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (rlim_t(2 * viewers + 64) > lim.rlim_cur) {
    std::fprintf(stderr, "open-files limit %llu is too low for %d viewers\n",
                 static_cast<unsigned long long>(lim.rlim_cur), viewers);
    return 1;
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  std::vector<int> viewer(viewers), server(viewers);
  for (int i = 0; i < viewers; ++i) {
    viewer[i] = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(viewer[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      return 1;
    }
    server[i] = ::accept(listener, nullptr, nullptr);
    int one = 1;
    ::setsockopt(server[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  std::atomic<long> received{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      pinTo(senders, cores - 1);
      const int ep = epoll_create1(0);
      for (int i = r; i < viewers; i += kReaders) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = viewer[i];
        epoll_ctl(ep, EPOLL_CTL_ADD, viewer[i], &e);
      }
      epoll_event events[256];
      char buf[4096];
      while (!stop.load(std::memory_order_relaxed)) {
        const int n = epoll_wait(ep, events, 256, 0);
        for (int k = 0; k < n; ++k) {
          const ssize_t got = ::read(events[k].data.fd, buf, sizeof buf);
          if (got > 0) received += got;
        }
      }
      ::close(ep);
    });
  }

  pinTo(senders, cores - 1);
  const std::vector<char> frame(kFrame, 'x');
  std::vector<double> ms;
  for (int round = 0; round < kRounds; ++round) {
    const long until = received.load() + long(viewers) * kFrame;
    const auto start = Clock::now();
    std::vector<std::thread> send;
    for (int s = 0; s < senders; ++s) {
      send.emplace_back([&, s] {
        pinTo(s, s);
        for (int i = s; i < viewers; i += senders)
          ::send(server[i], frame.data(), frame.size(), MSG_DONTWAIT);
      });
    }
    for (auto& t : send) t.join();
    while (received.load() < until) std::this_thread::yield();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  for (auto& t : readers) t.join();
  std::sort(ms.begin(), ms.end());
  std::printf("cores: %d; %d viewers, senders on cores 0-%d, %d spinning readers on the rest\n",
              cores, viewers, senders - 1, kReaders);
  std::printf("one frame to every viewer: p50 %.1f ms, min %.1f ms, max %.1f ms (%d rounds)\n",
              ms[ms.size() / 2], ms.front(), ms.back(), kRounds);
  return 0;
}
