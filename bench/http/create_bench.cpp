// "POST /new" against the commit under it, run by hand: create_bench [dir] [seconds] [sides]
// (dir: where the files go, default "."; seconds: per side, default 5; sides: the names of the
// sides to run, comma-separated, for a profiler: "1 client,HEAD")
//
// Sides, in blocks that take turns so that slow spells of a shared disk fall on all:
//   loop     one 4 KiB pwrite + fdatasync, twice: the least a two-phase commit can do;
//   store    the store's own commit of one queue record (what a create writes), one per update,
//            into a store kept as full as the service's;
//   registry the registry's create waited for on one thread, without HTTP;
//   HEAD     a keep-alive round trip that commits nothing (HEAD /help.html);
//   1 client POST /new from one keep-alive connection, answered 303 after its commit;
//   16       the same from 16 keep-alive connections at once (with the creates per commit).
// The last line splits a single create's time between the commit, the registry around it and
// the HTTP round trip.
// The service runs in this process, on its own thread pool, exactly as queue-server assembles it;
// BENCH_THREADS=n gives the pool n threads instead of one per core (with one, no step of a
// request wakes another thread).
// Targets: 1 client >= 0.6 x loop and >= 0.9 x store; 16 clients >= 3 x loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/peers.hpp"
#include "common/cores.hpp"
#include "common/rand.hpp"
#include "main/app.hpp"
#include "registry/registry.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using qs::bench::Clock;
using qs::bench::die;
using qs::bench::DiskLoop;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The store alone, committing the record a create writes.
class StoreCommits {
 public:
  explicit StoreCommits(const std::string& path) : path_(path) {
    fs::remove(path);
    auto s = qs::store::open(path);
    if (!s) die("store open");
    db_ = std::move(s).value();
    auto made = db_->update([](qs::store::Tx& tx) -> qs::Result<void> {
      auto b = tx.createBucketIfNotExists("queues");
      if (!b) return b.error();
      return {};
    });
    if (!made) die("store bucket");
  }
  ~StoreCommits() {
    (void)db_->close();
    fs::remove(path_);
  }
  // Brings the store to as many records as the service's store holds, in one untimed commit:
  // a commit into a bigger tree writes more pages, and the two sides must compare alike.
  void fillTo(std::size_t records) {
    if (records <= records_) return;
    auto r = db_->update([&](qs::store::Tx& tx) -> qs::Result<void> {
      auto b = tx.bucket("queues");
      for (; records_ < records; ++records_) {
        qs::registry::QueueMeta m{qs::randHex(4), "Кабинет", 1766000000000, 1766000000000};
        if (auto p = b->put(m.ID, qs::registry::encodeMeta(m)); !p) return p;
      }
      return {};
    });
    if (!r) die("store fill");
  }

  void run(long times) {
    records_ += std::size_t(times);
    for (long i = 0; i < times; ++i) {
      qs::registry::QueueMeta m{qs::randHex(4), "Кабинет", 1766000000000 + i, 1766000000000 + i};
      const std::string value = qs::registry::encodeMeta(m);
      auto r = db_->update([&](qs::store::Tx& tx) -> qs::Result<void> {
        return tx.bucket("queues")->put(m.ID, value);
      });
      if (!r) die("store commit");
    }
  }

 private:
  std::string path_;
  std::unique_ptr<qs::store::Store> db_;
  std::size_t records_ = 0;
};

// A keep-alive connection that posts creates and reads their 303s.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }

  void create() {
    static const std::string kBody = "name=%D0%9A%D0%B0%D0%B1%D0%B8%D0%BD%D0%B5%D1%82";
    static const std::string kRequest =
        "POST /new HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
    exchange(kRequest, "HTTP/1.1 303");
  }

  // A request that touches neither the registry's store nor its lock for long: the cost of
  // the HTTP round trip alone.
  void ping() {
    static const std::string kRequest = "HEAD /help.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    exchange(kRequest, "HTTP/1.1 200");
  }

 private:
  // Sends the request and reads a reply without a body (a POST's 303, a HEAD's 200).
  void exchange(const std::string& request, const char* status) {
    if (::send(fd_, request.data(), request.size(), 0) != ssize_t(request.size())) die("send");
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) die("recv");
      in_.append(buf, std::size_t(n));
    }
    if (in_.compare(0, 12, status) != 0) {
      std::fprintf(stderr, "unexpected reply: %s\n", in_.substr(0, end).c_str());
      std::exit(1);
    }
    in_.erase(0, end + 4);
  }

  int fd_ = -1;
  std::string in_;
};

struct Side {
  const char* name;
  double seconds = 0;
  long done = 0;
  double rate() const { return done / seconds; }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const double forSeconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  const std::string db = dir + "/create_bench_server.db";
  fs::remove(db);

  qs::app::Config config;
  config.dbPath = db;
  config.listenHost = "127.0.0.1";
  config.port = 0;
  config.maxCreatesPerHour = 0;  // every create comes from this one address
  if (const char* t = std::getenv("BENCH_THREADS")) config.threads = unsigned(std::atoi(t));
  qs::app::App app(config);
  if (auto r = app.openRegistry(); !r) {
    std::fprintf(stderr, "open registry: %s\n", r.message().c_str());
    return 1;
  }
  if (auto r = app.listen(); !r) {
    std::fprintf(stderr, "listen: %s\n", r.message().c_str());
    return 1;
  }
  app.start();

  DiskLoop loop(dir + "/create_bench_disk.tmp");
  StoreCommits store(dir + "/create_bench_store.db");
  Client one(app.port());
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<Client>> many;
  for (int i = 0; i < kClients; ++i) many.push_back(std::make_unique<Client>(app.port()));

  const long kBlock = 50;
  auto timed = [](Side& s, auto&& body) {
    auto t = Clock::now();
    s.done += body();
    s.seconds += since(t);
  };
  Side sLoop{"loop"}, sStore{"store"}, sRegistry{"registry"}, sHead{"HEAD"}, sOne{"1 client"},
      sMany{"16 clients"};
  uint64_t manyCommits = 0;  // the service's commits during the 16-client side
  std::vector<std::function<void()>> blocks = {
      [&] { timed(sLoop, [&] { return loop.run(kBlock), kBlock; }); },
      [&] {
        store.fillTo(app.registry().size());
        timed(sStore, [&] { return store.run(kBlock), kBlock; });
      },
      // The registry's create alone, waited for on this thread: the commit and what the
      // registry does around it, without HTTP.
      [&] {
        timed(sRegistry, [&] {
          for (long i = 0; i < kBlock; ++i) {
            std::promise<bool> done;
            app.registry().create("Кабинет", [&](auto made) { done.set_value(made.ok()); });
            if (!done.get_future().get()) die("registry create");
          }
          return kBlock;
        });
      },
      // An HTTP round trip that does no commit.
      [&] {
        timed(sHead, [&] {
          for (long i = 0; i < kBlock * 4; ++i) one.ping();
          return kBlock * 4;
        });
      },
      [&] {
        timed(sOne, [&] {
          for (long i = 0; i < kBlock; ++i) one.create();
          return kBlock;
        });
      },
      // The 16 connections post for as long as about a block of single creates takes, each
      // with its next request ready as soon as its reply is in.
      [&] {
        const uint64_t before = app.registry().db().stats().txId;
        timed(sMany, [&] {
          std::atomic<bool> stop{false};
          std::atomic<long> total{0};
          std::vector<std::thread> ts;
          for (auto& c : many)
            ts.emplace_back([&, c = c.get()] {
              for (; !stop; ++total) c->create();
            });
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          stop = true;
          for (auto& t : ts) t.join();
          return total.load();
        });
        manyCommits += app.registry().db().stats().txId - before;
      },
  };

  // Only the sides named in the third argument, when it is given (for a profiler).
  const std::vector<Side*> sides = {&sLoop, &sStore, &sRegistry, &sHead, &sOne, &sMany};
  std::vector<bool> chosen(sides.size(), true);
  if (argc > 3) {
    const std::string only = std::string(",") + argv[3] + ",";
    for (std::size_t i = 0; i < sides.size(); ++i)
      chosen[i] = only.find("," + std::string(sides[i]->name) + ",") != std::string::npos;
  }
  // Warm up every side once, then take turns, the order rotating each round.
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (chosen[i]) blocks[i]();
  for (Side* s : sides) s->seconds = 0, s->done = 0;
  manyCommits = 0;
  auto short_ = [&] {
    for (std::size_t i = 0; i < sides.size(); ++i)
      if (chosen[i] && sides[i]->seconds < forSeconds) return true;
    return false;
  };
  for (std::size_t round = 0; short_(); ++round) {
    // A side that has run long enough sits out, so that the service's store does not grow far
    // beyond what the other sides were measured against.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::size_t k = (i + round) % blocks.size();
      if (chosen[k] && sides[k]->seconds < forSeconds) blocks[k]();
    }
  }

  std::printf("cores: %u (usable by this process: %u)\n", std::thread::hardware_concurrency(),
              qs::usableCores());
  for (const Side* s : {&sLoop, &sStore, &sRegistry, &sHead, &sOne, &sMany})
    std::printf("%-11s %8.0f /s  %7.1f us each  (%ld in %.1f s)\n", s->name, s->rate(),
                1e6 / s->rate(), s->done, s->seconds);
  std::printf("1 client / loop    %.2f  (target >= 0.6)\n", sOne.rate() / sLoop.rate());
  std::printf("1 client / store   %.2f  (target >= 0.9)\n", sOne.rate() / sStore.rate());
  std::printf("16 clients / loop  %.2f  (target >= 3), %.1f creates per commit\n",
              sMany.rate() / sLoop.rate(),
              manyCommits ? double(sMany.done) / double(manyCommits) : 0.0);
  std::printf(
      "a single create: store commit %.0f us, registry around it %+.0f us, "
      "HTTP round trip %.0f us, rest %+.0f us\n",
      1e6 / sStore.rate(), 1e6 / sRegistry.rate() - 1e6 / sStore.rate(), 1e6 / sHead.rate(),
      1e6 / sOne.rate() - 1e6 / sRegistry.rate() - 1e6 / sHead.rate());

  many.clear();
  app.stop();
  fs::remove(db);
  return 0;
}
