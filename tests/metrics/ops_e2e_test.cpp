// The operator's listener through the real executable: figures that move with a scripted run,
// nothing listening unless asked for, health, and online backups taken under load.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "hub/ws_client.hpp"
#include "main/http_client.hpp"
#include "main/server_fixture.hpp"
#include "metrics/scrape.hpp"
#include "tool/tool.hpp"

namespace qs::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // generous: only a broken server takes this long

// The metrics port that the server logged, or 0.
uint16_t metricsPort(ServerProcess& s) {
  const std::string kLine = "metrics listening on ";
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    std::string log = s.log();
    std::size_t at = log.find(kLine);
    if (at == std::string::npos) continue;
    // When no newline follows yet, find returns npos and the count becomes huge; substr then
    // clamps it to the rest of the log.
    std::string line = log.substr(at, log.find('\n', at) - at);
    // The last colon is taken, so an address that contains colons of its own still yields the
    // port.
    return uint16_t(std::stoi(line.substr(line.rfind(':') + 1)));
  }
  return 0;
}

// A status other than 200 is recorded as a failure but does not stop the test; the caller still
// gets the body.
std::string scrape(uint16_t port) {
  HttpReply r = request(port, "GET", "/metrics");
  EXPECT_EQ(r.status, 200) << r.head;
  return r.body;
}

// Counters are bumped a moment after the bytes they count may have left: poll for the figure.
double settle(uint16_t port, const std::string& series, double want) {
  // -1 stands for a series that is absent, a value no expected count can equal. The last figure
  // read is returned even after the wait runs out, so the caller's EXPECT_EQ prints what the
  // server really showed. A figure that already matches returns on the first scrape.
  double got = -1;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    got = sample(scrape(port), series).value_or(-1);
    if (got == want) break;
  }
  return got;
}

// Ports on which the process that listens on `port` listens, from /proc: its socket inodes
// matched against the kernel's tables of listening sockets.
std::set<uint16_t> listeningPortsOfOwner(uint16_t port) {
  std::map<std::string, uint16_t> listening;  // inode -> port
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table holds column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      // The queue pair and the timer pair are each one word, joined by a colon, which makes the
      // inode the tenth field.
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      // 0A is the kernel's code for a socket in the LISTEN state; connected sockets on the same
      // port must not count.
      if (st != "0A") continue;
      // Address and port are in hex: "0100007F:1F90" gives 0x1F90, which is 8080.
      listening[inode] = uint16_t(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  // Collects the socket inodes that one process holds open. A process whose fd folder may not be
  // read, or which has just ended, yields an empty set and so never matches.
  auto socketsOf = [](const std::string& pid) {
    std::set<std::string> inodes;
    std::string dir = "/proc/" + pid + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        char target[128] = {};
        std::string link = dir + "/" + e->d_name;
        // readlink adds no terminating zero and returns -1 for entries that are not links, such as
        // "." and "..", so the string is built from the returned length, or left empty.
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        std::string t(target, n > 0 ? std::size_t(n) : 0);
        // A socket's link reads "socket:[12345]": 8 characters come before the number, and taking
        // size - 9 = 5 characters leaves off the closing bracket.
        if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
      }
      ::closedir(d);
    }
    return inodes;
  };
  DIR* proc = ::opendir("/proc");
  std::set<uint16_t> ports;
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    // Process folders are the ones named by a number; the rest of /proc is skipped.
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    // Being a set, this holds a port once even if it is listed in both the IPv4 and the IPv6
    // table.
    std::set<uint16_t> mine;
    for (const std::string& inode : socketsOf(e->d_name)) {
      if (auto it = listening.find(inode); it != listening.end()) mine.insert(it->second);
    }
    // The process is recognised by the port it listens on, so no pid is needed from the fixture.
    // If no process matches, the result stays empty.
    if (mine.count(port)) {
      ports = mine;
      break;
    }
  }
  if (proc) ::closedir(proc);
  return ports;
}

// Adds WebSocket helpers to the server fixture, for tests that act as viewers of a queue while
// they read the metrics port.
class OpsTest : public ServerFixture {
 protected:
  // A failed handshake is recorded without ending the test, and the client is returned all the
  // same; the caller's next asserted send or read is what stops it.
  static std::unique_ptr<WsClient> connect(uint16_t port, const std::string& id) {
    auto c = std::make_unique<WsClient>();
    EXPECT_TRUE(c->connect(port, "/q/" + id + "/ws")) << c->handshakeReply();
    return c;
  }
  // Reads texts until one contains needle.
  static bool readUntil(WsClient& c, std::string_view needle) {
    // The limit of 50 keeps a stream of unrelated messages from holding the test forever. Messages
    // passed over are consumed, so a later call cannot find them again.
    for (int i = 0; i < 50; ++i) {
      auto t = c.readText();
      if (!t) return false;
      if (t->find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// Takes a baseline scrape, plays a fixed script with two viewers, then compares each counter with
// baseline plus the script's share. Any extra request or message added to the script changes the
// expected deltas.
TEST_F(OpsTest, FiguresMoveWithAScriptedRun) {
  auto s = start({{"METRICS_ADDR", "127.0.0.1:0"}});
  const uint16_t mp = metricsPort(*s);
  ASSERT_NE(mp, 0) << s->log();
  const std::string before = scrape(mp);
  // A series absent from the baseline counts as 0.
  auto at0 = [&](const std::string& series) { return sample(before, series).value_or(0); };

  const std::string id = create(s->port(), "name=one");
  create(s->port(), "name=two");
  auto a = connect(s->port(), id);
  auto b = connect(s->port(), id);
  // Both viewers must have their state reply before the join is sent: the expected count of state
  // messages relies on two viewers receiving each later snapshot.
  for (WsClient* c : {a.get(), b.get()}) {
    ASSERT_TRUE(c->sendText(R"({"type":"init"})"));
    ASSERT_TRUE(readUntil(*c, "\"type\":\"state\""));
  }
  ASSERT_TRUE(a->sendText(R"({"type":"join","name":"Аня"})"));
  ASSERT_TRUE(readUntil(*a, "\"type\":\"joined\""));
  EXPECT_EQ(settle(mp, "queue_server_entries", 1), 1);
  ASSERT_TRUE(a->sendText(R"({"type":"done"})"));
  ASSERT_TRUE(a->sendText(R"({"type":"nonsense"})"));
  // Seen from the other viewer, this state proves that the join and the done were both applied and
  // sent out: one person served, nobody left waiting.
  ASSERT_TRUE(readUntil(*b, "\"counter\":1,\"entries\":[]"));

  struct Case {
    std::string series;
    double delta;
  } cases[] = {
      {"queue_server_creates_total", 2},
      {"queue_server_create_failures_total", 0},
      {"queue_server_http_requests_total{route=\"/new\",status=\"303\"}", 2},
      {"queue_server_http_requests_total{route=\"/q/{id}/ws\",status=\"101\"}", 2},
      {"queue_server_ws_messages_in_total{type=\"init\"}", 2},
      {"queue_server_ws_messages_in_total{type=\"join\"}", 1},
      {"queue_server_ws_messages_in_total{type=\"done\"}", 1},
      {"queue_server_ws_messages_in_total{type=\"other\"}", 1},
      {"queue_server_ws_messages_out_total{type=\"hello\"}", 2},
      {"queue_server_ws_messages_out_total{type=\"joined\"}", 1},
      // One state reply to each init, then the join's and the done's snapshots to both viewers.
      {"queue_server_ws_messages_out_total{type=\"state\"}", 2 + 2 * 2},
      {"queue_server_snapshots_total", 2},
      {"queue_server_fanout_seconds_count", 2},
      {"queue_server_slow_viewers_dropped_total", 0},
      {"queue_server_ws_connections_opened_total", 2},
  };
  // The target is worked out from the baseline each time: with 0 creates before, settle waits for
  // 0 + 2.
  for (const Case& c : cases) {
    EXPECT_EQ(settle(mp, c.series, at0(c.series) + c.delta), at0(c.series) + c.delta) << c.series;
  }
  // Two creates, the bucket check at start is before the first scrape, and the join's write.
  EXPECT_EQ(
      settle(mp, "queue_server_commit_seconds_count", at0("queue_server_commit_seconds_count") + 3),
      at0("queue_server_commit_seconds_count") + 3);
  const std::string now = scrape(mp);
  // sample returns an optional, so a gauge that is not exported at all fails these comparisons
  // too, even where 0 is expected.
  EXPECT_EQ(sample(now, "queue_server_queues"), 2);
  EXPECT_EQ(sample(now, "queue_server_entries"), 0);
  EXPECT_EQ(sample(now, "queue_server_ws_connections"), 2);
  EXPECT_EQ(sample(now, "queue_server_live_hubs"), 1);  // the watched queue; the other sleeps
  EXPECT_EQ(sample(now, "queue_server_largest_queue_entries"), 0);
  // Here a missing series has to be turned into 0 by hand, which then fails the "greater than 0"
  // check.
  EXPECT_GT(sample(now, "queue_server_store_file_bytes").value_or(0), 0);
  EXPECT_GT(sample(now, "process_resident_memory_bytes").value_or(0), 0);

  a->close();
  b->close();
  // The server notices a closed connection some time after close returns, so both gauges are
  // polled. With its last viewer gone, the queue's hub must go as well.
  EXPECT_EQ(settle(mp, "queue_server_ws_connections", 0), 0);
  EXPECT_EQ(settle(mp, "queue_server_live_hubs", 0), 0);
}

TEST_F(OpsTest, EntriesAndTheLargestQueueFollowJoinsAndLeaves) {
  // All four joins come from one address, three of them into the same queue, so the cap on entries
  // per address is set to 0 to let them in.
  auto s = start({{"METRICS_ADDR", "127.0.0.1:0"}, {"QUEUE_SERVER_MAX_ENTRIES_PER_ADDRESS", "0"}});
  const uint16_t mp = metricsPort(*s);
  ASSERT_NE(mp, 0) << s->log();
  const std::string big = create(s->port(), "name=big"), small = create(s->port(), "name=small");
  std::vector<std::unique_ptr<WsClient>> people;
  // Clients are kept in the vector so their connections stay open, and in join order, which the
  // leaving step below depends on. A failed ASSERT in here leaves only the lambda, not the test.
  auto join = [&](const std::string& id) {
    people.push_back(connect(s->port(), id));
    ASSERT_TRUE(people.back()->sendText(R"({"type":"join","name":"x"})"));
    ASSERT_TRUE(readUntil(*people.back(), "\"type\":\"joined\""));
  };
  for (int i = 0; i < 3; ++i) join(big);
  join(small);
  EXPECT_EQ(settle(mp, "queue_server_entries", 4), 4);
  EXPECT_EQ(settle(mp, "queue_server_largest_queue_entries", 3), 3);
  // The first three clients are the ones in the big queue. Once they are done it holds 0 and the
  // small one still holds 1, so the total falls from 4 to 1 and the largest from 3 to 1.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(people[i]->sendText(R"({"type":"done"})"));
  EXPECT_EQ(settle(mp, "queue_server_largest_queue_entries", 1), 1);
  EXPECT_EQ(settle(mp, "queue_server_entries", 1), 1);
}

// Every route and status the service answers with has its series from the start, at 0: the
// first of each is seen by a rate, not only the ones after it.
TEST_F(OpsTest, EveryRouteAndStatusIsExportedFromTheStart) {
  // A limit of 2 is used up by the create below and the "name=two" row. The order of the rows
  // matters: the row with a foreign Origin comes after both and still expects 403, so the origin
  // is judged ahead of the limit.
  auto s = start({{"METRICS_ADDR", "127.0.0.1:0"}, {"QUEUE_SERVER_MAX_CREATES_PER_HOUR", "2"}});
  const uint16_t mp = metricsPort(*s);
  ASSERT_NE(mp, 0) << s->log();
  const uint16_t port = s->port();
  // Has to be taken before the first create, since every series below is checked to be 0 in it.
  const std::string first = scrape(mp);
  const std::string id = create(port, "name=one");
  ASSERT_FALSE(id.empty());

  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // A complete upgrade request, so that the rows using it get past the handshake check and are
  // refused for the unknown queue or the origin. The row without these headers expects 400.
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string method, target, headers, body;
    int status;
    std::string route;
    std::string raw;  // sent as it is instead, when set
  } cases[] = {
      {"GET", "/", "", "", 200, "/"},
      {"POST", "/", "", "", 405, "/"},
      {"GET", "/help.html", "", "", 200, "/help.html"},
      {"PUT", "/help.html", "", "", 405, "/help.html"},
      {"GET", "/queues", "", "", 200, "/queues"},
      {"POST", "/queues", "", "", 405, "/queues"},
      {"GET", "/new", "", "", 405, "/new"},
      {"POST", "/new", form, "name=two", 303, "/new"},
      {"POST", "/new", form + "Origin: https://elsewhere.example\r\n", "name=x", 403, "/new"},
      {"POST", "/new", form, "name=three", 429, "/new"},  // the third create of this address
      {"GET", "/q/" + id, "", "", 200, "/q/{id}"},
      {"GET", "/q/ffffffff", "", "", 303, "/q/{id}"},
      {"POST", "/q/" + id, "", "", 405, "/q/{id}"},
      {"GET", "/q/%zz", "", "", 400, "/q/{id}"},
      {"GET", "/q/" + id + "/ws", "", "", 400, "/q/{id}/ws"},
      {"GET", "/q/ffffffff/ws", upgrade, "", 404, "/q/{id}/ws"},
      {"GET", "/q/" + id + "/ws", upgrade + "Origin: https://elsewhere.example\r\n", "", 403,
       "/q/{id}/ws"},
      {"POST", "/q/" + id + "/ws", "", "", 405, "/q/{id}/ws"},
      {"GET", "/q/" + id + "/qr.png", "", "", 200, "/q/{id}/qr.png"},
      {"GET", "/q/ffffffff/qr.png", "", "", 404, "/q/{id}/qr.png"},
      {"POST", "/q/" + id + "/qr.png", "", "", 405, "/q/{id}/qr.png"},
      {"GET", "/nothing", "", "", 404, "other"},
      {"GET", "/q//ws", "", "", 301, "other"},
      {"", "", "", "", 400, "other", "garbage\r\n\r\n"},
      {"", "", "", "", 431, "other",
       "GET / HTTP/1.1\r\nX: " + std::string(1100 * 1024, 'a') + "\r\n\r\n"},
  };
  // Rows that share a series add up, and so do the replies outside the table: "/new" with 303 is
  // wanted twice, once for its row and once for the first create.
  std::map<std::string, double> want;  // series -> replies made
  for (const Case& c : cases) {
    // Raw rows cover what a well-formed request cannot express: a garbage request line, and a
    // header of 1100 * 1024 = 1126400 bytes that must be refused with 431.
    HttpReply r = c.raw.empty() ? request(port, c.method, c.target, c.headers, c.body)
                                : rawRequest(port, c.raw);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << "\n" << r.head;
    ++want["queue_server_http_requests_total{route=\"" + c.route + "\",status=\"" +
           std::to_string(c.status) + "\"}"];
  }
  auto ws = connect(port, id);
  ++want["queue_server_http_requests_total{route=\"/q/{id}/ws\",status=\"101\"}"];
  ++want["queue_server_http_requests_total{route=\"/new\",status=\"303\"}"];  // the first create

  // Replies this run cannot provoke are there too, the failed create's first among them.
  for (const char* series :
       {"queue_server_http_requests_total{route=\"/new\",status=\"500\"}",
        "queue_server_http_requests_total{route=\"/q/{id}/qr.png\",status=\"500\"}",
        "queue_server_http_requests_total{route=\"/new\",status=\"503\"}"}) {
    EXPECT_EQ(sample(first, series), 0) << series;
  }
  for (const auto& [series, n] : want) {
    EXPECT_EQ(sample(first, series), 0) << series << " is not exported from the start";
    // The match is exact, so a reply counted twice or under a second route fails just as one not
    // counted.
    EXPECT_EQ(settle(mp, series, n), n) << series;
  }
}

// The exposition passes Prometheus's own check (Debian's prometheus package has promtool).
TEST_F(OpsTest, TheScrapePassesPromtool) {
  auto s = start({{"METRICS_ADDR", "127.0.0.1:0"}});
  const uint16_t mp = metricsPort(*s);
  ASSERT_NE(mp, 0) << s->log();
  const std::string id = create(s->port(), "name=one");
  auto c = connect(s->port(), id);
  ASSERT_TRUE(c->sendText(R"({"type":"join","name":"a"})"));
  ASSERT_TRUE(readUntil(*c, "\"type\":\"joined\""));
  // A join and a backup come first, so that the text being checked is from a server that has done
  // some work.
  EXPECT_EQ(request(mp, "GET", "/backup").status, 200);

  const std::string file = dir() + "/scrape.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(file) << scrape(mp);
  const std::string command = "promtool check metrics < " + file + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) said.append(buf, n);
  const int status = ::pclose(p);
  // The shell exits with 127 when it cannot find a command. This is tested first so that a machine
  // without promtool gets the install hint rather than a puzzling failure.
  ASSERT_NE(WEXITSTATUS(status), 127)
      << "promtool is missing: scripts/install-deps.sh --test installs it";
  EXPECT_EQ(status, 0) << said;
  // Any output fails the test, so a mere lint warning is not let through.
  EXPECT_EQ(said, "");
}

TEST_F(OpsTest, NothingElseListensUnlessAsked) {
  struct Case {
    std::map<std::string, std::string> env;
    // Counts the service's own port as well, so 1 means that there is no metrics listener.
    std::size_t listeners;
  } cases[] = {
      {{}, 1},
      {{{"METRICS_ADDR", ""}}, 1},  // empty counts as unset
      {{{"METRICS_ADDR", "127.0.0.1:0"}}, 2},
  };
  for (const Case& c : cases) {
    auto s = start(c.env);
    // The log line is awaited before /proc is read; otherwise the second listener might not be
    // open yet.
    if (c.listeners == 2) {
      ASSERT_NE(metricsPort(*s), 0) << s->log();
    }
    std::set<uint16_t> ports = listeningPortsOfOwner(s->port());
    EXPECT_EQ(ports.size(), c.listeners) << s->log();
    EXPECT_EQ(ports.count(s->port()), 1u);
    s->kill();
  }
}

TEST_F(OpsTest, ListenerAnswersItsThreeRoutesOnly) {
  auto s = start({{"METRICS_ADDR", "127.0.0.1:0"}});
  const uint16_t mp = metricsPort(*s);
  ASSERT_NE(mp, 0) << s->log();
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // "*": any
  } cases[] = {
      {"GET", "/healthz", 200, "ok\n"},
      {"HEAD", "/healthz", 200, ""},
      {"GET", "/metrics", 200, "*"},
      {"GET", "/metrics?x=1", 200, "*"},
      {"HEAD", "/metrics", 200, ""},
      {"POST", "/metrics", 405, "Method Not Allowed\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/queues", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    HttpReply r = request(mp, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // The metrics text changes from scrape to scrape, so those rows check the status alone. HEAD
    // rows do compare the body, which must be empty.
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
  }
  HttpReply m = request(mp, "GET", "/metrics");
  EXPECT_EQ(m.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(request(mp, "POST", "/metrics").header("allow"), "GET, HEAD");
  // The service's own port knows nothing of these routes.
  EXPECT_EQ(request(s->port(), "GET", "/metrics").status, 404);
}

// Two threads load the server with creates and joins while the main thread takes backups and
// examines each with the command-line tool. A backup must pass the check and list every queue
// whose create had returned before the backup was asked for.
TEST_F(OpsTest, BackupsUnderLoadHoldEveryAcknowledgedCreate) {
  // One test client makes every create and join, far past what one address may do.
  auto s = start({{"METRICS_ADDR", "127.0.0.1:0"},
                  {"QUEUE_SERVER_MAX_CREATES_PER_HOUR", "0"},
                  {"QUEUE_SERVER_MAX_ENTRIES_PER_ADDRESS", "0"},
                  {"QUEUE_SERVER_MAX_JOINS_PER_MINUTE", "0"}});
  const uint16_t mp = metricsPort(*s);
  ASSERT_NE(mp, 0) << s->log();
  const uint16_t port = s->port();
  const std::string joinQueue = create(port, "name=joins");

  // Guards acked, which the creator thread extends while the main thread copies it.
  std::mutex mu;
  // Starts with the join queue, so 150 further creates bring it to 151.
  std::vector<std::string> acked{joinQueue};
  std::atomic<bool> stop{false};
  int rounds = 0;
  // Set before the thread starts, so the backup loop cannot see false before the creates have
  // begun.
  std::atomic<bool> creating{true};
  std::thread creator([&] {
    for (int i = 0; i < 150 && !stop; ++i) {
      std::string id = create(port, "name=q" + std::to_string(i) + std::string(60, 'n'));
      // The id is recorded only once create has returned, which is what makes it acknowledged. The
      // lock is not held during the request, so backups and creates really overlap.
      std::lock_guard lock(mu);
      acked.push_back(id);
    }
    creating = false;
  });
  // Joins make the registry write activity times: commits that free and reuse pages.
  std::thread joiner([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      WsClient c;
      // The joiner is there only for load: a connection that fails is skipped, and the replies are
      // not checked.
      if (!c.connect(port, "/q/" + joinQueue + "/ws")) continue;
      c.sendText(R"({"type":"join"})");
      c.readText();
    }
  });

  // Stops the load on every way out of this test, a failed assertion included.
  struct Finish {
    // Declared after the threads, so it is destroyed before them; destroying a thread that is
    // still joinable would terminate the process. The joinable checks allow fn to run twice, once
    // by hand at the end and once from the destructor.
    std::function<void()> fn;
    ~Finish() { fn(); }
  } finish{[&] {
    stop = true;
    if (creator.joinable()) creator.join();
    if (joiner.joinable()) joiner.join();
  }};

  // Backups for as long as the creates run, so that every copy is taken between commits.
  for (int round = 0; creating || round < 10; ++round) {
    // The copy is made before the backup is requested. Ids acknowledged while the backup runs may
    // or may not be in it, so they are not demanded until the next round.
    std::vector<std::string> before;
    {
      std::lock_guard lock(mu);
      before = acked;
    }
    HttpReply r = request(mp, "GET", "/backup");
    ASSERT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    const std::string file = dir() + "/backup-" + std::to_string(round) + ".db";
    std::ofstream(file, std::ios::binary) << r.body;

    std::ostringstream out, err;
    EXPECT_EQ(tool::run({"check", file}, out, err), 0) << out.str() << err.str();
    std::ostringstream listed;
    ASSERT_EQ(tool::run({"list", "--json", file}, listed, err), 0) << err.str();
    for (const std::string& id : before) {
      ASSERT_NE(listed.str().find("\"id\":\"" + id + "\""), std::string::npos)
          << "round " << round << ": " << id << " acknowledged before the backup is missing";
    }
    rounds = round + 1;
  }
  // Joining both threads here makes acked final before it is counted. The loop ends only after the
  // creator has finished, so setting stop cuts no create short.
  finish.fn();
  EXPECT_GE(rounds, 10);
  std::lock_guard lock(mu);
  EXPECT_EQ(acked.size(), 151u) << "creates failed while backups ran";
}

}  // namespace
}  // namespace qs::testing
