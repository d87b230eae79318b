// The real executable: start-up, routes, persistence across restarts and its failures.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "main/http_client.hpp"
#include "main/process.hpp"
#include "main/server_fixture.hpp"
#include "shape.hpp"

namespace qs::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::kLogStamp;
using testutil::matchesShape;

// True when text ends with tail.
bool endsWith(std::string_view text, std::string_view tail) {
  // The size test comes first because for a text shorter than tail the subtraction would wrap
  // around and substr would throw std::out_of_range.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// True when line is a whole log line: the time stamp, then exactly message.
bool isLogLine(std::string_view line, std::string_view message) {
  // The length check keeps the later substr(kLogStamp.size()) from throwing on a short line. The
  // rest is compared whole, so a message must bring its own '\n' when the line still has one.
  return line.size() >= kLogStamp.size() &&
         matchesShape(line.substr(0, kLogStamp.size()), kLogStamp) &&
         line.substr(kLogStamp.size()) == message;
}

// True when the log ends with the start-up line (whatever its values) and then one line that
// reports the port in use.
bool endsWithStartupThenPortInUse(std::string_view log) {
  const std::string_view failTail = "address already in use\n";
  if (!endsWith(log, failTail)) return false;
  // The search starts one character before the final '\n', so it finds the '\n' that ends the line
  // before: in "a\nb\n" it starts at 2, finds 1, and the last line starts at 2. The tail check
  // above guarantees that log.size() - 2 cannot wrap.
  const std::size_t lastStart = log.rfind('\n', log.size() - 2) + 1;  // npos + 1 is 0
  const std::string_view last = log.substr(lastStart);
  // Room for both the stamp and the tail is required, so the two cannot overlap. What stands
  // between them is left open.
  if (last.size() < kLogStamp.size() + failTail.size() ||
      !matchesShape(last.substr(0, kLogStamp.size()), kLogStamp))
    return false;
  // The error line is the whole log here, so no start-up line came before it.
  if (lastStart == 0) return false;
  const std::string_view before = log.substr(0, lastStart);  // ends with the start-up line's '\n'
  const std::string_view head = "listening on :8080  APP_URL=\"";
  // The last occurrence is taken. The stamp and the words in front of head are not compared.
  const std::size_t at = before.rfind(head);
  if (at == std::string_view::npos) return false;
  // APP_URL="…"  DB="…"\n with no quote inside either value.
  std::string_view rest = before.substr(at + head.size());
  // rest begins just behind the opening quote, so the first quote found closes the APP_URL value,
  // which may be empty (urlEnd is 0).
  const std::size_t urlEnd = rest.find('"');
  if (urlEnd == std::string_view::npos) return false;
  rest = rest.substr(urlEnd + 1);
  const std::string_view mid = "  DB=\"";
  // substr clamps its length, so a rest shorter than mid compares unequal instead of throwing.
  if (rest.substr(0, mid.size()) != mid) return false;
  rest = rest.substr(mid.size());
  const std::size_t dbEnd = rest.find('"');
  // The closing quote must be followed by the final '\n' and nothing else, so a further line
  // logged between the start-up line and the error makes the result false.
  return dbEnd != std::string_view::npos && rest.substr(dbEnd + 1) == "\n";
}

class ServerTest : public ServerFixture {
 protected:
  // Returns the array by value, so it outlives the parsed document. A body that is not JSON, or
  // not an array, throws and so fails the calling test.
  static boost::json::array queues(uint16_t port) {
    HttpReply r = request(port, "GET", "/queues");
    return boost::json::parse(r.body).as_array();
  }

  // Fetches the list anew on each call. "<missing>" stands for an id that is not in the list, and
  // the unlisted-queue test compares against that exact text.
  static std::string nameOf(uint16_t port, const std::string& id) {
    for (auto& q : queues(port))
      if (q.at("id").as_string() == id) return std::string(q.at("name").as_string());
    return "<missing>";
  }
};

TEST_F(ServerTest, StartupLineAndRoutes) {
  // The empty APP_URL is shown as "" in the first line, and it makes the QR request further down
  // log the address it derived.
  auto s = start({{"APP_URL", ""}});
  // The first line as fixed; the second one (startup_e2e_test.cpp) follows it.
  const std::string log = s->log();
  // Without a newline in the log, npos + 1 is 0, so line is empty and the check below fails with
  // the log printed.
  const std::string line = log.substr(0, log.find('\n') + 1);
  EXPECT_TRUE(
      isLogLine(line, "queue server listening on :8080  APP_URL=\"\"  DB=\"" + db() + "\"\n"))
      << log;
  // The log line says :8080, but requests must go to the port the process reports, since the
  // fixture starts it with port 0.
  const uint16_t port = s->port();

  HttpReply empty = request(port, "GET", "/queues");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("content-type"), "application/json");
  EXPECT_EQ(empty.body, "[]");

  // The body is percent-encoded UTF-8 with '+' for a blank, and it must come back as the "Кабинет
  // 428" checked in the list below.
  HttpReply made =
      request(port, "POST", "/new", "Content-Type: application/x-www-form-urlencoded\r\n",
              "name=%D0%9A%D0%B0%D0%B1%D0%B8%D0%BD%D0%B5%D1%82+428");
  EXPECT_EQ(made.status, 303);
  EXPECT_TRUE(matchesShape(made.header("location"), "/q/xxxxxxxx")) << made.header("location");
  EXPECT_EQ(made.body, "");
  EXPECT_FALSE(made.has("content-type"));
  // Drops the three characters of "/q/" and keeps the identifier.
  const std::string id = made.header("location").substr(3);

  auto list = queues(port);
  // ASSERT rather than EXPECT, because list[0] is read next.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("name").as_string(), "Кабинет 428");
  EXPECT_EQ(list[0].at("count").as_int64(), 0);
  // Position 1 is right behind the opening brace, so this pins the order of the keys: "id" first,
  // then "name" directly after its value.
  EXPECT_EQ(boost::json::serialize(list[0]).find("\"id\":\"" + id + "\",\"name\""), 1u);

  HttpReply page = request(port, "GET", "/q/" + id);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");

  HttpReply gone = request(port, "GET", "/q/deadbeef");
  EXPECT_EQ(gone.status, 303);
  EXPECT_EQ(gone.header("location"), "/");
  EXPECT_EQ(gone.body, "<a href=\"/\">See Other</a>.\n\n");
  // HEAD gets the same status as GET but no body.
  HttpReply goneHead = request(port, "HEAD", "/q/deadbeef");
  EXPECT_EQ(goneHead.status, 303);
  EXPECT_EQ(goneHead.body, "");

  // The request asks for an upgrade but has no Sec-WebSocket-Key, and the unknown queue still
  // decides the answer: 404, not the page's redirect.
  HttpReply noWs =
      request(port, "GET", "/q/deadbeef/ws",
              "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
  EXPECT_EQ(noWs.status, 404);
  EXPECT_EQ(noWs.body, "404 page not found\n");

  // The queue exists this time and the upgrade headers are left out, so the 400 comes from the
  // missing handshake. The reply names the protocol version expected.
  HttpReply plain = request(port, "GET", "/q/" + id + "/ws");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Bad Request\n");
  EXPECT_EQ(plain.header("sec-websocket-version"), "13");
  // The upgrade headers match those sent above, which leaves the method as the reason for the 405.
  HttpReply head =
      request(port, "HEAD", "/q/" + id + "/ws",
              "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.header("sec-websocket-version"), "13");

  HttpReply qr = request(port, "GET", "/q/" + id + "/qr.png");
  EXPECT_EQ(qr.status, 200);
  EXPECT_EQ(qr.header("content-type"), "image/png");
  EXPECT_EQ(qr.header("cache-control"), "public, max-age=86400");
  // A PNG file starts with the byte 0x89 and then the letters "PNG", so the comparison starts at
  // index 1.
  EXPECT_EQ(qr.body.substr(1, 3), "PNG");
  // The log has to be read after the QR request above, which causes this line. The leading blank
  // is the end of the time stamp.
  EXPECT_NE(s->log().find(" APP_URL not set, using derived URL: http://127.0.0.1:" +
                          std::to_string(port) + "\n"),
            std::string::npos)
      << s->log();
  EXPECT_EQ(request(port, "GET", "/q/deadbeef/qr.png").status, 404);
}

// The poster names its queue and the address of the QR code; an unknown queue gets the queue
// page's answer. The files the pages load are served with their types.
TEST_F(ServerTest, PosterAndThePagesFiles) {
  // With APP_URL set, the poster must show that host rather than the local address the request
  // went to.
  auto s = start({{"APP_URL", "https://queue.example.org"}});
  const uint16_t port = s->port();
  // The name decodes to "<b>Окно 3". The markup is there to show that the poster escapes it, which
  // the check on the heading expects as &lt;b&gt;.
  HttpReply made =
      request(port, "POST", "/new", "Content-Type: application/x-www-form-urlencoded\r\n",
              "name=%3Cb%3E%D0%9E%D0%BA%D0%BD%D0%BE+3");
  ASSERT_EQ(made.status, 303);
  const std::string id = made.header("location").substr(3);

  HttpReply poster = request(port, "GET", "/q/" + id + "/poster");
  EXPECT_EQ(poster.status, 200);
  EXPECT_EQ(poster.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(poster.body.find("<h1 id=\"name\">&lt;b&gt;Окно 3</h1>"), std::string::npos)
      << poster.body;
  EXPECT_NE(poster.body.find("<p id=\"link\">queue.example.org/q/" + id + "</p>"),
            std::string::npos);
  EXPECT_NE(poster.body.find("src=\"/q/" + id + "/qr.png\""), std::string::npos);

  // The poster's answer is compared with the page's for the same unknown queue, so a change to one
  // alone fails here. GET covers the redirect's body and HEAD its absence.
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    HttpReply gone = request(port, method, "/q/deadbeef/poster");
    HttpReply page = request(port, method, "/q/deadbeef");
    EXPECT_EQ(gone.status, 303);
    EXPECT_EQ(gone.status, page.status);
    EXPECT_EQ(gone.header("location"), "/");
    EXPECT_EQ(gone.body, page.body);
  }

  const struct {
    const char* path;
    const char* type;
  } files[] = {
      {"/common.js", "text/javascript; charset=utf-8"},
      {"/sw.js", "text/javascript; charset=utf-8"},
      {"/app.webmanifest", "application/manifest+json"},
      {"/icon-192.png", "image/png"},
      {"/icon-512.png", "image/png"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    HttpReply r = request(port, "GET", f.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), f.type);
    EXPECT_FALSE(r.body.empty());
  }
  // The pages are reached through their routes and not under their file names.
  EXPECT_EQ(request(port, "GET", "/poster.html").status, 404);
  EXPECT_EQ(request(port, "GET", "/index.html").status, 404);
}

TEST_F(ServerTest, QueueNames) {
  auto s = start();
  const uint16_t port = s->port();
  std::string cyr150, cyr100;
  // Each round adds one letter of two bytes. The cut counts characters, not bytes: 150 letters
  // (300 bytes) must shrink to 100 letters (200 bytes).
  for (int i = 0; i < 150; ++i) cyr150 += "%D0%96";
  for (int i = 0; i < 100; ++i) cyr100 += "Ж";
  std::string nuls;
  // With the "x" added below, the name has 101 characters. The cut to 100 removes the "x", then
  // the NULs are dropped, and the empty rest becomes the default name. Dropping NULs before the
  // cut would leave "x".
  for (int i = 0; i < 100; ++i) nuls += "%00";
  struct Case {
    const char* name;
    std::string body, type, target, want;
  };
  const std::string ue = "application/x-www-form-urlencoded";
  // Two rows pin the order of the steps. In "%00+a" the NUL shields the blank from trimming and is
  // dropped afterwards, which leaves " a". The "blanks" row mixes a blank, a tab and the
  // ideographic space U+3000, all of which count as blanks.
  const Case cases[] = {
      {"none", "", ue, "/new", "Очередь"},
      {"blanks", "name=+%09%E3%80%80+", ue, "/new", "Очередь"},
      {"trimmed", "name=++a+b++", ue, "/new", "a b"},
      {"cut to 100", "name=" + cyr150, ue, "/new", cyr100},
      {"nul dropped after the cut", "name=" + nuls + "x", ue, "/new", "Очередь"},
      {"nul first keeps the blanks behind it", "name=%00+a", ue, "/new", " a"},
      {"body before query", "name=body", ue, "/new?name=query", "body"},
      {"query when the body has none", "other=1", ue, "/new?name=query", "query"},
      {"markup kept as text", "name=%3Cb%3E%26", ue, "/new", "<b>&"},
      {"multipart",
       "--b1\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nМульти\r\n--b1--\r\n",
       "multipart/form-data; boundary=b1", "/new", "Мульти"},
  };
  // The queues share one server, and several get the same default name, so each is looked up by
  // its id.
  for (const Case& c : cases) {
    std::string id = create(port, c.body, c.type, c.target);
    EXPECT_EQ(nameOf(port, id), c.want) << c.name;
  }
}

// The create form's "unlisted" box: such a queue has its page, its live channel and its QR
// code, and is left out of the list; a restart keeps it so.
TEST_F(ServerTest, UnlistedQueuesAreReachableOnlyByTheirLink) {
  auto s = start();
  struct Case {
    const char* body;
    bool listed;
  };
  // The value counts, not just the presence of the field: "1" and "on" hide the queue, "0" and an
  // empty value leave it listed.
  const Case cases[] = {
      {"name=a", true},
      {"name=b&unlisted=1", false},
      {"name=c&unlisted=on", false},
      {"name=d&unlisted=0", true},
      {"name=e&unlisted=", true},
  };
  std::vector<std::pair<std::string, bool>> made;
  for (const Case& c : cases) made.emplace_back(create(s->port(), c.body), c.listed);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "live" : "after a restart");
    // Read inside the loop, because s is a different process in the second run.
    const uint16_t port = s->port();
    for (const auto& [id, listed] : made) {
      EXPECT_EQ(nameOf(port, id) != "<missing>", listed) << id;
      EXPECT_EQ(request(port, "GET", "/q/" + id).status, 200) << id;
      EXPECT_EQ(request(port, "GET", "/q/" + id + "/qr.png").status, 200) << id;
    }
    // The old server must be gone before the new one starts. A plain s = start() would launch the
    // second while the first still exists, and two servers on one file end in a timeout.
    s.reset();
    s = start();
  }
}

TEST_F(ServerTest, QueuesSurviveARestart) {
  std::map<std::string, std::string> made;
  std::string before;
  {
    auto s = start();
    for (int i = 0; i < 5; ++i) {
      // The name is sent as it stands, with raw UTF-8 and an unescaped blank, and must come back
      // unchanged.
      std::string name = "очередь " + std::to_string(i);
      made[create(s->port(), "name=" + name)] = name;
    }
    // Taken before kill() and kept as text, so the comparison after the restart covers the order
    // of the queues and their fields too.
    before = request(s->port(), "GET", "/queues").body;
    s->kill();
  }
  auto s = start();
  EXPECT_EQ(request(s->port(), "GET", "/queues").body, before);
  for (const auto& [id, name] : made) {
    EXPECT_EQ(nameOf(s->port(), id), name);
    EXPECT_EQ(request(s->port(), "GET", "/q/" + id).status, 200);
  }
}

TEST_F(ServerTest, SecondServerOnTheSameFileTimesOut) {
  auto first = start();
  // Built directly rather than with start(), which would report a failure when the server does not
  // get ready.
  ServerProcess second({{"DB_PATH", db()}});
  auto t0 = std::chrono::steady_clock::now();
  auto code = second.wait(30s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  // The lower bound shows that the second server waits for the lock for a while instead of giving
  // up at once.
  EXPECT_GE(took, 1500ms);
  EXPECT_NE(second.log().find(" open registry: timeout\n"), std::string::npos) << second.log();
  // The failed attempt must leave the server that holds the file running.
  EXPECT_TRUE(first->running());
}

TEST_F(ServerTest, StartupFailures) {
  // A file that is not a store.
  {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the server opens it.
    std::ofstream(db()) << std::string(100, 'x');
    ServerProcess p({{"DB_PATH", db()}});
    EXPECT_EQ(p.wait(30s), 1);
    EXPECT_NE(p.log().find(" open registry: invalid database\n"), std::string::npos) << p.log();
    // The bad file has to go, because start() below uses the same path.
    fs::remove(db());
  }
  // A port that is taken: the start-up line, then the error, then exit 1.
  auto first = start();
  // A store file of its own leaves the port as the one thing in conflict. On the shared file the
  // server would stop at the lock first.
  ServerProcess p({{"DB_PATH", dir() + "/other.db"}}, first->port());
  EXPECT_EQ(p.wait(30s), 1);
  const std::string log = p.log();
  EXPECT_TRUE(endsWithStartupThenPortInUse(log)) << log;
}

TEST_F(ServerTest, AcknowledgedCreatesSurviveAKill) {
  // Holds the ids whose 303 reached a client. Guarded by mu while the clients run.
  std::set<std::string> acknowledged;
  {
    auto s = start();
    std::mutex mu;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      // The port is copied into each thread; the rest is captured by reference and must outlive
      // the joins below.
      clients.emplace_back([&, port = s->port()] {
        while (!stop) {
          HttpReply r =
              request(port, "POST", "/new", "Content-Type: application/x-www-form-urlencoded\r\n",
                      "name=burst");
          // A create without a 303 is not recorded, as nothing was promised for it. Requests that
          // fail once the server is killed also end up here until stop is set.
          if (r.status != 303) continue;
          std::lock_guard lock(mu);
          acknowledged.insert(r.header("location").substr(3));
        }
      });
    }
    while (true) {
      {
        // The lock is released before the sleep below, so the clients can go on recording.
        std::lock_guard lock(mu);
        if (acknowledged.size() >= 40) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    // The kill comes before stop, so it hits a server that clients are still writing to. The joins
    // must follow inside this block, because the threads use mu, stop and the vector's owner
    // scope, and destroying a joinable thread ends the program.
    s->kill();
    stop = true;
    for (auto& c : clients) c.join();
  }
  auto s = start();
  std::set<std::string> listed;
  for (auto& q : queues(s->port())) listed.insert(std::string(q.at("id").as_string()));
  // Checked in one direction: the store may also hold a queue whose reply was lost in the kill.
  for (const std::string& id : acknowledged) EXPECT_TRUE(listed.count(id)) << id;
}

}  // namespace
}  // namespace qs::testing
