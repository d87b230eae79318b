// The live protocol end to end: real sockets, the upgrade, the hub loop and the queue rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hub/test_server.hpp"
#include "hub/ws_client.hpp"
#include "shape.hpp"

namespace qs::hub {
namespace {

using testing::TestServer;
using testing::WsClient;

// The wall clock in milliseconds of a hub that runs on kFixedClock. ent writes the same number as
// joinedAt and pendingAt, so its templates fit only such a hub.
constexpr int64_t kT = 1700000000000;
const ClockFn kFixedClock = [] { return TimePoint(std::chrono::milliseconds(kT)); };

// ${A} stands for a 16-digit entry ID, ${tA} for a 32-digit token; each is bound the first
// time it is seen and must then repeat exactly.
using Vars = std::map<std::string, std::string>;

// Copies tmpl and replaces each ${name} by its value: with A bound to 00000000000000a1, "${A}"
// becomes those 16 digits. A name not yet bound makes vars.at throw, so a step can send only ids
// that the text expected by an earlier step has bound.
std::string expand(const std::string& tmpl, const Vars& vars) {
  std::string out;
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, 2, "${") == 0) {
      std::size_t end = tmpl.find('}', i);
      out += vars.at(tmpl.substr(i + 2, end - i - 2));
      i = end + 1;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

// The hex value of "key":"<n lowercase hex digits>" at its first such place in text, or "".
std::string hexField(const std::string& text, const std::string& key, std::size_t n) {
  const std::string head = "\"" + key + "\":\"";
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    const std::size_t from = at + head.size();
    // The length is tested first so that text[from + n] and the substr stay inside text. A value
    // of another length, such as "token":"" with n 32, is passed over and the search goes on
    // behind it.
    if (text.size() >= from + n + 1 && text[from + n] == '"' &&
        testutil::matchesShape(std::string_view(text).substr(from, n), std::string(n, 'x')))
      return text.substr(from, n);
  }
  return "";
}

// True when got is exactly tmpl, where ${name} stands for the value already in vars or, for a
// new name, for an id (16 hex digits) or a token (32, names starting with 't'), which is then
// bound in vars.
bool matches(const std::string& tmpl, const std::string& got, Vars& vars) {
  // New names gather here and reach vars only after the whole text has matched, so a mismatch
  // leaves vars as it was.
  Vars bound;
  std::size_t g = 0;
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, 2, "${") == 0) {
      std::size_t end = tmpl.find('}', i);
      std::string name = tmpl.substr(i + 2, end - i - 2);
      i = end + 1;
      std::string want;
      if (auto it = vars.find(name); it != vars.end()) {
        want = it->second;
      } else {
        // The first letter decides the length, so the name of an entry ID must not begin with a
        // small t: joined("A") uses A for 16 digits and tA for 32.
        const std::size_t n = name[0] == 't' ? 32 : 16;
        want = got.substr(std::min(g, got.size()), n);
        if (!testutil::matchesShape(want, std::string(n, 'x'))) return false;
        bound[name] = want;
      }
      if (got.compare(g, want.size(), want) != 0) return false;
      g += want.size();
    } else {
      if (g >= got.size() || got[g] != tmpl[i]) return false;
      ++g;
      ++i;
    }
  }
  // Text left over after the template is a mismatch too, so an additional member at the end of a
  // message fails the test.
  if (g != got.size()) return false;
  for (auto& [name, value] : bound) vars[name] = value;
  return true;
}

// Snapshot templates. Members in the order the state message writes them.
std::string ent(const std::string& id, int n, const std::string& name = "",
                const std::string& status = "active", const std::string& pendingBy = "") {
  std::string s = "{\"id\":\"${" + id + "}\",\"number\":" + std::to_string(n);
  if (!name.empty()) s += ",\"name\":\"" + name + "\"";
  s += ",\"joinedAt\":" + std::to_string(kT) + ",\"status\":\"" + status + "\"";
  if (!pendingBy.empty()) s += ",\"pendingBy\":[" + pendingBy + "]";
  if (status == "pending_removal") s += ",\"pendingAt\":" + std::to_string(kT);
  return s + "}";
}
std::string st(int counter, const std::vector<std::string>& entries = {}) {
  std::string s =
      "{\"avgDuration\":null,\"avgInterval\":null,\"counter\":" + std::to_string(counter) +
      ",\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "],\"name\":\"Q\",\"type\":\"state\"}";
}
std::string joined(const std::string& who) {
  return "{\"type\":\"joined\",\"yourEntryId\":\"${" + who + "}\",\"yourToken\":\"${t" + who +
         "}\"}";
}
std::string hello(const std::string& who) {
  return who.empty() ? R"({"type":"hello","yourEntryId":null})"
                     : "{\"type\":\"hello\",\"yourEntryId\":\"${" + who + "}\"}";
}

// who is an index into the clients of run, and text is a template for matches.
struct Expect {
  int who;
  std::string text;
};
// One message and the messages it must cause. run reads expect in the listed order, so the order
// is checked among the messages of one client but not between clients. An empty expect says that
// nobody hears anything.
struct Step {
  int who;
  std::string send;  // may hold ${...}
  std::vector<Expect> expect;
  bool binary = false;
};
// The clients are all connected before the first step, and a name bound in one step holds for the
// later steps of the same scenario.
struct Scenario {
  const char* name;
  int clients;
  std::vector<Step> steps;
};

// Runs a scenario. After every step each client proves it received nothing else: it sends
// "init" with the token it holds (which changes nothing observable) and the hello must be the
// next text it reads.
void run(const Scenario& sc, HubOptions opts = {}) {
  SCOPED_TRACE(sc.name);
  // A grace of 60000 ms brings in the fixed clock even when the caller set one; a caller's own
  // clock is kept only together with another grace.
  if (!opts.clock || opts.grace == std::chrono::milliseconds(60000)) opts.clock = kFixedClock;
  TestServer server(opts);
  std::vector<WsClient> clients(sc.clients);
  // tokens[k] is the token client k last sent in an init or was given in a joined message. The
  // probe repeats it, because an init with another token, or with none, would change the entry the
  // connection acts for.
  std::vector<std::string> tokens(sc.clients);
  for (auto& c : clients) ASSERT_TRUE(c.connect(server.port()));
  // A viewer receives snapshots once the loop has taken its registration, which may come after
  // its handshake reply; wait for it so that no snapshot of the first step passes a viewer by.
  for (int i = 0; i < 1000 && server.hub().connectionCount() < sc.clients; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.hub().connectionCount(), sc.clients);
  Vars vars;
  for (std::size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& step = sc.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step.send);
    std::string text = expand(step.send, vars);
    // An init in the step replaces the held token even when it carries none: hexField then returns
    // "", and the probe goes out without a token as well. An unknown but well-formed token is kept
    // and repeated.
    if (auto p = text.find(R"("type":"init")"); p != std::string::npos) {
      tokens[step.who] = hexField(text, "token", 32);
    }
    ASSERT_TRUE(step.binary ? clients[step.who].sendBinary(text)
                            : clients[step.who].sendText(text));
    for (const auto& e : step.expect) {
      // The texts are matched in order, so a name that a joined message binds is already known
      // when the snapshot after it is compared.
      auto got = clients[e.who].readText();
      ASSERT_TRUE(got) << "client " << e.who << " expected " << e.text;
      ASSERT_TRUE(matches(e.text, *got, vars))
          << "client " << e.who << "\n got " << *got << "\nwant " << e.text;
      if (std::string t = hexField(*got, "yourToken", 32); !t.empty()) tokens[e.who] = t;
    }
    // A message nobody expected would lie ahead of the hello. Had an ignored done sent a snapshot,
    // for example, the client would read a text starting with {"avgDuration": here and the prefix
    // check would fail. Clients that have no part in the step are probed as well.
    for (int k = 0; k < sc.clients; ++k) {
      std::string probe = tokens[k].empty() ? std::string(R"({"type":"init"})")
                                            : R"({"type":"init","token":")" + tokens[k] + "\"}";
      ASSERT_TRUE(clients[k].sendText(probe));
      auto got = clients[k].readText();
      ASSERT_TRUE(got);
      // rfind with position 0 can match only at the start of the text, so this tests a prefix.
      ASSERT_EQ(got->rfind(R"({"type":"hello")", 0), 0u)
          << "client " << k << " unexpected " << *got;
      auto state = clients[k].readText();  // the state that follows the hello
      ASSERT_TRUE(state);
      ASSERT_EQ(state->rfind(R"({"avgDuration":)", 0), 0u)
          << "client " << k << " unexpected " << *got << " then " << *state;
    }
  }
}

TEST(LiveProtocol, ExactBytesOfTheFirstJoin) {
  HubOptions opts;
  opts.clock = kFixedClock;
  TestServer server(opts, "Касса <1>");
  WsClient a;
  ASSERT_TRUE(a.connect(server.port()));
  ASSERT_TRUE(a.sendText(R"({"type":"init"})"));
  EXPECT_EQ(a.readText(), R"({"type":"hello","yourEntryId":null})");
  EXPECT_EQ(
      a.readText(),
      R"({"avgDuration":null,"avgInterval":null,"counter":0,"entries":[],"name":"Касса \u003c1\u003e","type":"state"})");
  ASSERT_TRUE(a.sendText(R"({"type":"join","name":"Ann"})"));
  auto j = a.readText();
  ASSERT_TRUE(j);
  Vars joined;
  ASSERT_TRUE(matches(R"({"type":"joined","yourEntryId":"${e}","yourToken":"${t}"})", *j, joined))
      << *j;
  EXPECT_EQ(
      a.readText(),
      R"({"avgDuration":null,"avgInterval":null,"counter":1,"entries":[{"id":")" + joined["e"] +
          R"(","number":1,"name":"Ann","joinedAt":1700000000000,"status":"active"}],"name":"Касса \u003c1\u003e","type":"state"})");
  EXPECT_EQ(server.joins(), 1);
  EXPECT_EQ(server.hub().activeCount(), 1);
}

TEST(LiveProtocol, Sequences) {
  const std::string init = R"({"type":"init"})";
  // Each step reads as sender, message, then pairs of client and expected text. In the marking
  // scenario one mark is enough for the head A, and a restore from B changes nothing. In the
  // voting scenario four entries are present: the first vote leaves C active with pendingBy [1],
  // the second makes it pending_removal with [1,2]. Number 1, asking again for D or for C, is
  // answered already_voting with onNumber 3, the number of C.
  const Scenario scenarios[] = {
      {"init without token answers only this connection",
       2,
       {{0, init, {{0, hello("")}, {0, st(0)}}},
        {0, R"({"type":"init","token":""})", {{0, hello("")}, {0, st(0)}}}}},
      {"join answers joined, then everybody gets the state",
       2,
       {{0,
         R"({"type":"join","name":"Ann"})",
         {{0, joined("A")}, {0, st(1, {ent("A", 1, "Ann")})}, {1, st(1, {ent("A", 1, "Ann")})}}}}},
      {"second join on a connection answers hello and adds nobody",
       1,
       {{0, R"({"type":"join"})", {{0, joined("A")}, {0, st(1, {ent("A", 1)})}}},
        {0, R"({"type":"join","name":"Again"})", {{0, hello("A")}}}}},
      {"after done a join makes the next number",
       1,
       {{0, R"({"type":"join"})", {{0, joined("A")}, {0, st(1, {ent("A", 1)})}}},
        {0, R"({"type":"done"})", {{0, st(1)}}},
        {0, R"({"type":"done"})", {}},
        {0, R"({"type":"join"})", {{0, joined("B")}, {0, st(2, {ent("B", 2)})}}}}},
      {"init with a present token acts for that entry",
       2,
       {{0,
         R"({"type":"join","name":"Ann"})",
         {{0, joined("A")}, {0, st(1, {ent("A", 1, "Ann")})}, {1, st(1, {ent("A", 1, "Ann")})}}},
        {1,
         R"({"type":"init","token":"${tA}"})",
         {{1, hello("A")}, {1, st(1, {ent("A", 1, "Ann")})}}},
        {1, R"({"type":"done"})", {{0, st(1)}, {1, st(1)}}},
        {0, R"({"type":"done"})", {}}}},
      {"init with an unknown token answers null and done does nothing",
       1,
       {{0, R"({"type":"join"})", {{0, joined("A")}, {0, st(1, {ent("A", 1)})}}},
        {0,
         R"({"type":"init","token":"0123456789abcdef0123456789abcdef"})",
         {{0, hello("")}, {0, st(1, {ent("A", 1)})}}},
        {0, R"({"type":"done"})", {}}}},
      {"actions without a token do nothing",
       2,
       {{0,
         R"({"type":"join"})",
         {{0, joined("A")}, {0, st(1, {ent("A", 1)})}, {1, st(1, {ent("A", 1)})}}},
        {1, R"({"type":"done"})", {}},
        {1, R"({"type":"restore"})", {}},
        {1, R"({"type":"mark_done","entryId":"${A}"})", {}},
        {1, R"({"type":"vote_remove","entryId":"${A}"})", {}}}},
      {"keys in capitals are read; a type in capitals is not",
       1,
       {{0,
         R"({"TYPE":"join","NAME":"Bob"})",
         {{0, joined("A")}, {0, st(1, {ent("A", 1, "Bob")})}}},
        {0, R"({"type":"DONE"})", {}},
        {0, R"({"type":"Done"})", {}}}},
      {"ignored messages",
       1,
       {{0, "not json", {}},
        {0, R"(["type","join"])", {}},
        {0, R"({"type":"join","name":5})", {}},
        {0, R"({"type":"join","token":{}})", {}},
        {0, R"({"type":"leave"})", {}},
        {0, R"({"type":null})", {}},
        {0, R"({"type":"join","name":null})", {{0, joined("A")}, {0, st(1, {ent("A", 1)})}}}}},
      {"a binary message is handled like text",
       1,
       {{0,
         R"({"type":"join","name":"Bin"})",
         {{0, joined("A")}, {0, st(1, {ent("A", 1, "Bin")})}},
         true}}},
      {"mark the head; the head restores",
       2,
       {{0,
         R"({"type":"join","name":"A"})",
         {{0, joined("A")}, {0, st(1, {ent("A", 1, "A")})}, {1, st(1, {ent("A", 1, "A")})}}},
        {1,
         R"({"type":"join","name":"B"})",
         {{1, joined("B")},
          {0, st(2, {ent("A", 1, "A"), ent("B", 2, "B")})},
          {1, st(2, {ent("A", 1, "A"), ent("B", 2, "B")})}}},
        {1, R"({"type":"mark_done","entryId":"${B}"})", {}},
        {1,
         R"({"type":"mark_done","entryId":"${A}"})",
         {{0, st(2, {ent("A", 1, "A", "pending_removal", "2"), ent("B", 2, "B")})},
          {1, st(2, {ent("A", 1, "A", "pending_removal", "2"), ent("B", 2, "B")})}}},
        {1, R"({"type":"mark_done","entryId":"${A}"})", {}},
        {1, R"({"type":"restore"})", {}},
        {0,
         R"({"type":"restore"})",
         {{0, st(2, {ent("A", 1, "A"), ent("B", 2, "B")})},
          {1, st(2, {ent("A", 1, "A"), ent("B", 2, "B")})}}},
        {0, R"({"type":"restore"})", {}}}},
      {"votes up to the threshold, and a second vote is refused",
       4,
       {{0,
         R"({"type":"join"})",
         {{0, joined("A")},
          {0, st(1, {ent("A", 1)})},
          {1, st(1, {ent("A", 1)})},
          {2, st(1, {ent("A", 1)})},
          {3, st(1, {ent("A", 1)})}}},
        {1,
         R"({"type":"join"})",
         {{1, joined("B")},
          {0, st(2, {ent("A", 1), ent("B", 2)})},
          {1, st(2, {ent("A", 1), ent("B", 2)})},
          {2, st(2, {ent("A", 1), ent("B", 2)})},
          {3, st(2, {ent("A", 1), ent("B", 2)})}}},
        {2,
         R"({"type":"join"})",
         {{2, joined("C")},
          {0, st(3, {ent("A", 1), ent("B", 2), ent("C", 3)})},
          {1, st(3, {ent("A", 1), ent("B", 2), ent("C", 3)})},
          {2, st(3, {ent("A", 1), ent("B", 2), ent("C", 3)})},
          {3, st(3, {ent("A", 1), ent("B", 2), ent("C", 3)})}}},
        {3,
         R"({"type":"join"})",
         {{3, joined("D")},
          {0, st(4, {ent("A", 1), ent("B", 2), ent("C", 3), ent("D", 4)})},
          {1, st(4, {ent("A", 1), ent("B", 2), ent("C", 3), ent("D", 4)})},
          {2, st(4, {ent("A", 1), ent("B", 2), ent("C", 3), ent("D", 4)})},
          {3, st(4, {ent("A", 1), ent("B", 2), ent("C", 3), ent("D", 4)})}}},
        {0, R"({"type":"vote_remove","entryId":"${A}"})", {}},
        {0,
         R"({"type":"vote_remove","entryId":"${C}"})",
         {{0, st(4, {ent("A", 1), ent("B", 2), ent("C", 3, "", "active", "1"), ent("D", 4)})},
          {1, st(4, {ent("A", 1), ent("B", 2), ent("C", 3, "", "active", "1"), ent("D", 4)})},
          {2, st(4, {ent("A", 1), ent("B", 2), ent("C", 3, "", "active", "1"), ent("D", 4)})},
          {3, st(4, {ent("A", 1), ent("B", 2), ent("C", 3, "", "active", "1"), ent("D", 4)})}}},
        {0,
         R"({"type":"vote_remove","entryId":"${D}"})",
         {{0, R"({"onNumber":3,"reason":"already_voting","type":"error"})"}}},
        {0,
         R"({"type":"vote_remove","entryId":"${C}"})",
         {{0, R"({"onNumber":3,"reason":"already_voting","type":"error"})"}}},
        {0, R"({"type":"vote_remove","entryId":"${A}"})", {}},
        {1,
         R"({"type":"vote_remove","entryId":"${C}"})",
         {{0, st(4, {ent("A", 1), ent("B", 2), ent("C", 3, "", "pending_removal", "1,2"),
                     ent("D", 4)})},
          {1, st(4, {ent("A", 1), ent("B", 2), ent("C", 3, "", "pending_removal", "1,2"),
                     ent("D", 4)})},
          {2, st(4, {ent("A", 1), ent("B", 2), ent("C", 3, "", "pending_removal", "1,2"),
                     ent("D", 4)})},
          {3, st(4, {ent("A", 1), ent("B", 2), ent("C", 3, "", "pending_removal", "1,2"),
                     ent("D", 4)})}}},
        {2,
         R"({"type":"restore"})",
         {{0, st(4, {ent("A", 1), ent("B", 2), ent("C", 3), ent("D", 4)})},
          {1, st(4, {ent("A", 1), ent("B", 2), ent("C", 3), ent("D", 4)})},
          {2, st(4, {ent("A", 1), ent("B", 2), ent("C", 3), ent("D", 4)})},
          {3, st(4, {ent("A", 1), ent("B", 2), ent("C", 3), ent("D", 4)})}}}}},
  };
  // run gives each scenario a server of its own, so the numbers start at 1 again.
  for (const auto& sc : scenarios) run(sc);
}

TEST(LiveProtocol, TwoViewersGetTheSameBytes) {
  TestServer server;
  WsClient a, b;
  ASSERT_TRUE(a.connect(server.port()));
  ASSERT_TRUE(b.connect(server.port()));
  ASSERT_TRUE(b.sendText(R"({"type":"init"})"));  // b is registered once it is answered
  ASSERT_TRUE(b.readText());
  ASSERT_TRUE(b.readText());
  for (const char* name : {"x", "y", "z"}) {
    ASSERT_TRUE(a.sendText(std::string(R"({"type":"join","name":")") + name + "\"}"));
    // a already has the entry made with x, so y and z are answered by a lone hello and no snapshot
    // follows; a read for one would find nothing to return. The comparison below therefore runs
    // for x.
    if (name[0] != 'x') {
      EXPECT_EQ(a.readText()->rfind(R"({"type":"hello")", 0), 0u);
      continue;
    }
    ASSERT_TRUE(a.readText());  // joined
    auto sa = a.readText();
    auto sb = b.readText();
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(*sa, *sb);
  }
}

// ---- Limits on anonymous floods ----

// A wall clock the test moves by hand; the hub's threads read it.
struct MovableClock {
  std::atomic<int64_t> ms{kT};
  ClockFn fn() {
    // The function holds a pointer to this clock, so the clock must outlive the server: the tests
    // declare it before TestServer, and it is destroyed after it.
    return [this] { return TimePoint(std::chrono::milliseconds(ms.load())); };
  }
};

// The value of the first "key":"…" in text, or "".
std::string field(const std::string& text, const std::string& key) {
  // Unlike hexField, this takes whatever stands before the next quote, of any length, and pays no
  // heed to escapes. That fits ids, tokens and reasons, which hold no quotes.
  const std::string head = "\"" + key + "\":\"";
  const std::size_t at = text.find(head);
  if (at == std::string::npos) return "";
  const std::size_t from = at + head.size();
  const std::size_t end = text.find('"', from);
  return end == std::string::npos ? "" : text.substr(from, end - from);
}

// id and token are filled only when reason is empty. A read that yields no message gives the
// reason "(nothing)", which equals none of the reasons the tests expect.
struct JoinResult {
  std::string reason;  // empty when it joined
  std::string id, token;
};

// Sends a join and reads its answer: joined and the state after it, or the refusal.
JoinResult join(WsClient& c) {
  // EXPECT is used because a failing ASSERT returns without a value, which does not compile in a
  // function that has a result.
  EXPECT_TRUE(c.sendText(R"({"type":"join"})"));
  auto got = c.readText();
  if (!got) return {"(nothing)", {}, {}};
  if (got->rfind(R"({"type":"joined")", 0) == 0) {
    // The snapshot has to be read here, or the caller's next read would get it in place of its own
    // answer. Other connected viewers receive it too and must read it themselves, as the tests do
    // for a when b joins.
    EXPECT_TRUE(c.readText());  // the state
    return {"", field(*got, "yourEntryId"), field(*got, "yourToken")};
  }
  // Whatever is not joined is taken for a refusal. A connection that already has an entry is
  // answered with hello, which fails this comparison, so forget must come before a further join.
  std::string want = R"({"reason":")" + field(*got, "reason") + R"(","type":"error"})";
  EXPECT_EQ(*got, want) << "a refusal has exactly these keys";
  return {field(*got, "reason"), {}, {}};
}

// init without a token forgets the connection's entry, so the next join makes another one: the
// flood that one anonymous socket can send.
void forget(WsClient& c) {
  ASSERT_TRUE(c.sendText(R"({"type":"init"})"));
  // Both answers are read so that the join that follows finds its own answer first.
  ASSERT_TRUE(c.readText());  // hello
  ASSERT_TRUE(c.readText());  // state
}

TEST(LiveLimits, FloodIsRefusedWhileAnotherAddressStillJoins) {
  // Each limit left out is 0, which turns it off.
  struct Limits {
    unsigned perMinute = 0, perAddress = 0, perQueue = 0, actionsPerAddress = 0;
  };
  struct Want {
    int accepted;        // joins of the flood that make an entry
    const char* reason;  // what the rest get
    bool honestJoins;    // whether a connection from another address still joins
  };
  struct Case {
    const char* name;
    Limits limits;
    Want want;
  };
  const Case cases[] = {
      {.name = "per connection and minute",
       .limits = {.perMinute = 3},
       .want = {.accepted = 3, .reason = "too_many_joins", .honestJoins = true}},
      {.name = "the defaults stop a flood at the rate",
       .limits = {.perMinute = 10, .perAddress = 100, .perQueue = 2000, .actionsPerAddress = 30},
       .want = {.accepted = 10, .reason = "too_many_joins", .honestJoins = true}},
      {.name = "per client address",
       .limits = {.perAddress = 2},
       .want = {.accepted = 2, .reason = "too_many_entries", .honestJoins = true}},
      {.name = "0 turns the rate off: past ten joins a minute",
       .limits = {.perAddress = 12, .perQueue = 2000, .actionsPerAddress = 30},
       .want = {.accepted = 12, .reason = "too_many_entries", .honestJoins = true}},
      {.name = "per queue",
       .limits = {.perQueue = 4},
       .want = {.accepted = 4, .reason = "queue_full", .honestJoins = false}},
      {.name = "0 turns every limit off",
       .limits = {},
       .want = {.accepted = 40, .reason = "", .honestJoins = true}},
      {.name = "0 turns the address limit off",
       .limits = {.perQueue = 15},
       .want = {.accepted = 15, .reason = "queue_full", .honestJoins = false}},
      {.name = "actions per address and minute",
       .limits = {.actionsPerAddress = 5},
       .want = {.accepted = 5, .reason = "too_many_joins", .honestJoins = true}},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MovableClock clock;
    HubOptions opts;
    opts.clock = clock.fn();
    opts.maxJoinsPerMinute = tc.limits.perMinute;
    opts.maxEntriesPerAddress = tc.limits.perAddress;
    opts.maxEntriesPerQueue = tc.limits.perQueue;
    opts.maxActionsPerAddress = tc.limits.actionsPerAddress;
    TestServer server(opts, "Q", 2, true);
    server.setClientAddress("198.51.100.1");
    WsClient flood;
    ASSERT_TRUE(flood.connect(server.port()));
    const int attempts = tc.want.accepted + (*tc.want.reason ? 3 : 0);
    for (int i = 0; i < attempts; ++i) {
      SCOPED_TRACE("join " + std::to_string(i));
      forget(flood);
      EXPECT_EQ(join(flood).reason, i < tc.want.accepted ? "" : tc.want.reason);
    }
    EXPECT_EQ(server.hub().activeCount(), tc.want.accepted);

    server.setClientAddress("203.0.113.9");
    WsClient honest;
    ASSERT_TRUE(honest.connect(server.port()));
    forget(honest);
    EXPECT_EQ(join(honest).reason, tc.want.honestJoins ? "" : "queue_full");
  }
}

// A connection has two actions a minute and an address one entry. The refusal by the address limit
// and the done use up nothing: the join after them still succeeds as the second action, and the
// vote after that is refused.
TEST(LiveLimits, SpentBudgetAndHeldEntriesComeBack) {
  MovableClock clock;
  HubOptions opts;
  opts.clock = clock.fn();
  opts.maxJoinsPerMinute = 2;
  opts.maxEntriesPerAddress = 1;
  TestServer server(opts, "Q", 2, true);
  server.setClientAddress("198.51.100.1");
  WsClient a;
  ASSERT_TRUE(a.connect(server.port()));
  JoinResult ja = join(a);  // the first of a's two actions
  ASSERT_EQ(ja.reason, "");

  // The address holds its one entry: a second entry is refused until the first leaves.
  forget(a);
  EXPECT_EQ(join(a).reason, "too_many_entries");
  // The connection has forgotten its entry; init with the token takes it back, so that the done
  // below removes that entry.
  ASSERT_TRUE(a.sendText(R"({"type":"init","token":")" + ja.token + "\"}"));
  ASSERT_TRUE(a.readText());
  ASSERT_TRUE(a.readText());
  ASSERT_TRUE(a.sendText(R"({"type":"done"})"));
  ASSERT_TRUE(a.readText());  // the state without it
  ja = join(a);               // the second action
  ASSERT_EQ(ja.reason, "");

  // b needs an address of its own, since a's already holds its one entry. Connections accepted
  // earlier keep the address they were given.
  server.setClientAddress("203.0.113.9");
  WsClient b;
  ASSERT_TRUE(b.connect(server.port()));
  forget(b);
  JoinResult jb = join(b);
  ASSERT_EQ(jb.reason, "");
  ASSERT_TRUE(a.readText());  // the state with b

  // Votes and marks draw on the same budget as joins.
  const std::string mark = R"({"type":"mark_done","entryId":")" + ja.id + "\"}";
  ASSERT_TRUE(a.sendText(R"({"type":"vote_remove","entryId":")" + jb.id + "\"}"));
  EXPECT_EQ(a.readText(), R"({"reason":"too_many_joins","type":"error"})");
  ASSERT_TRUE(a.sendText(mark));
  EXPECT_EQ(a.readText(), R"({"reason":"too_many_joins","type":"error"})");

  // A minute after its first action the connection may act again.
  clock.ms += 60'000;
  // Both of a's actions were made at kT, so at kT + 60000 ms its budget is back. The mark is for
  // a's own entry, which heads the queue because it joined before b.
  ASSERT_TRUE(a.sendText(mark));
  auto st = a.readText();
  ASSERT_TRUE(st);
  EXPECT_NE(st->find(R"("status":"pending_removal")"), std::string::npos) << *st;
  ASSERT_TRUE(b.readText());
}

TEST(LiveLimits, OneClientIsOneAddressHoweverItIsSpelt) {
  HubOptions opts;
  opts.maxJoinsPerMinute = 0;
  opts.maxActionsPerAddress = 0;
  opts.maxEntriesPerAddress = 2;
  TestServer server(opts, "Q", 2, true);
  struct Case {
    const char* address;
    const char* reason;
  };
  const Case cases[] = {
      {"fd00:0:0:4::1", ""},
      {"fd00:0:0:4::2", ""},
      {"fd00:0:0:4::3", "too_many_entries"},  // one /64 is one household
      {"[FD00:0:0:4:ffff::9]", "too_many_entries"},
      {"fd00:0:0:5::1", ""},
      {"::ffff:198.51.100.7", ""},
      {"198.51.100.7", ""},
      {"::ffff:198.51.100.7", "too_many_entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    server.setClientAddress(c.address);
    WsClient w;
    ASSERT_TRUE(w.connect(server.port()));
    forget(w);
    EXPECT_EQ(join(w).reason, c.reason);
  }
}

TEST(LiveLimits, MoreConnectionsOrASharedTokenBuyNoMoreActions) {
  MovableClock clock;
  HubOptions opts;
  opts.clock = clock.fn();
  opts.maxJoinsPerMinute = 2;
  opts.maxActionsPerAddress = 3;
  TestServer server(opts, "Q", 2, true);

  // Three connections of one address: its budget holds three actions a minute between them.
  server.setClientAddress("198.51.100.1");
  std::vector<WsClient> a(4);
  std::vector<JoinResult> ja;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(a[i].connect(server.port()));
    forget(a[i]);
    ja.push_back(join(a[i]));
    EXPECT_EQ(ja.back().reason, i < 3 ? "" : "too_many_joins") << "connection " << i;
  }
  for (auto& c : a) c.close();

  // One token on connections of three other addresses: the entry's budget holds two actions.
  server.setClientAddress("203.0.113.9");
  WsClient b;
  ASSERT_TRUE(b.connect(server.port()));
  forget(b);
  JoinResult jb = join(b);
  ASSERT_EQ(jb.reason, "");
  b.close();
  const std::string vote = R"({"type":"vote_remove","entryId":")" + ja[1].id + "\"}";
  const char* want[] = {R"("type":"state")", R"("reason":"already_voting")",
                        R"("reason":"too_many_joins")"};
  for (int i = 0; i < 3; ++i) {
    server.setClientAddress("192.0.2." + std::to_string(i + 1));
    WsClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.sendText(R"({"type":"init","token":")" + jb.token + "\"}"));
    ASSERT_TRUE(c.readText());  // hello
    ASSERT_TRUE(c.readText());  // state
    ASSERT_TRUE(c.sendText(vote));
    auto got = c.readText();
    ASSERT_TRUE(got);
    EXPECT_NE(got->find(want[i]), std::string::npos) << "vote " << i << ": " << *got;
  }
}

// One address with sixty entries turns every removal rule it can against twenty honest people
// for two minutes: it marks the head and votes against everybody, as fast as its budget lets it.
// Honest people restore ten seconds after they were marked. They all stay in line, never more
// than three of them are in a grace period at once, and each is put there at most once: a
// restored person is safe from that address for five minutes.
TEST(LiveGriefing, OneAddressWithManyEntriesCannotClearTheLine) {
  MovableClock clock;
  HubOptions opts;  // the default limits
  opts.clock = clock.fn();
  TestServer server(opts, "Q", 2, true);

  struct Person {
    std::string id, token;
  };
  // A participant acts on a connection of its own: init with its token, then the message;
  // everything the hub answers up to the hello of a closing probe.
  auto act = [&](const Person& p, const std::string& msg) {
    WsClient c;
    EXPECT_TRUE(c.connect(server.port()));
    EXPECT_TRUE(c.sendText(R"({"type":"init","token":")" + p.token + "\"}"));
    EXPECT_TRUE(c.readText());
    EXPECT_TRUE(c.readText());
    EXPECT_TRUE(c.sendText(msg));
    EXPECT_TRUE(c.sendText(R"({"type":"init","token":")" + p.token + "\"}"));
    std::vector<std::string> got;
    while (auto t = c.readText()) {
      if (t->rfind(R"({"type":"hello")", 0) == 0) break;
      got.push_back(*t);
    }
    EXPECT_TRUE(c.readText());  // the probe's state
    return got;
  };
  auto enrol = [&](const std::string& address) {
    server.setClientAddress(address);
    WsClient c;
    EXPECT_TRUE(c.connect(server.port()));
    forget(c);
    JoinResult j = join(c);
    EXPECT_EQ(j.reason, "") << address;
    return Person{j.id, j.token};
  };
  std::vector<Person> honest, griefer;
  for (int i = 0; i < 20; ++i) honest.push_back(enrol("10.2.0." + std::to_string(i + 1)));
  for (int i = 0; i < 60; ++i) {
    if (i % 30 == 0) clock.ms += 60'000;  // the address's budget of a minute
    griefer.push_back(enrol("10.1.0.1"));
  }
  // The entries in a snapshot that are in a grace period.
  auto pendingIn = [](const std::string& state) {
    std::vector<std::string> ids;
    for (std::size_t at = state.find(R"({"id":")"); at != std::string::npos;) {
      const std::size_t next = state.find(R"({"id":")", at + 1);
      const std::string one =
          state.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (one.find(R"("status":"pending_removal")") != std::string::npos)
        ids.push_back(field(one, "id"));
      at = next;
    }
    return ids;
  };

  std::map<std::string, int> graced;       // honest id: grace periods it was put into
  std::map<std::string, int> markedSince;  // honest id in a grace period: the round it was seen
  std::map<std::string, int> refusals;
  std::size_t turn = 0;
  for (int round = 0; round < 240; ++round) {  // half a second each: two minutes
    clock.ms += 500;
    const Person& target = honest[1 + round % (honest.size() - 1)];
    std::string last;
    for (int k = 0; k < 4; ++k) {
      const Person& g = griefer[turn++ % griefer.size()];
      const std::string msg = k == 0 ? R"({"type":"mark_done","entryId":")" + honest[0].id + "\"}"
                                     : R"({"type":"vote_remove","entryId":")" + target.id + "\"}";
      for (const std::string& t : act(g, msg)) {
        if (t.find(R"("type":"state")") != std::string::npos) last = t;
        const std::string why = field(t, "reason");
        if (!why.empty()) ++refusals[why];
      }
    }
    const auto pending = pendingIn(last);
    ASSERT_LE(pending.size(), 3u) << "round " << round;
    for (const Person& h : honest) {
      const bool marked = std::find(pending.begin(), pending.end(), h.id) != pending.end();
      if (marked && !markedSince.count(h.id)) {
        markedSince[h.id] = round;
        ++graced[h.id];
      }
    }
    // Ten seconds later each of them restores.
    for (auto it = markedSince.begin(); it != markedSince.end();) {
      if (round - it->second < 20) {
        ++it;
        continue;
      }
      const Person& h = *std::find_if(honest.begin(), honest.end(),
                                      [&](const Person& p) { return p.id == it->first; });
      act(h, R"({"type":"restore"})");
      it = markedSince.erase(it);
    }
  }
  EXPECT_EQ(server.hub().activeCount(), 80) << "nobody was removed";
  for (const auto& [id, times] : graced) EXPECT_LE(times, 1) << id;
  EXPECT_GT(refusals["recently_restored"], 0);
  EXPECT_GT(refusals["too_many_pending"], 0);
  EXPECT_GT(refusals["too_many_joins"], 0);
}

// ---- A queue nobody watches keeps only its state ----

// Waits (generously) until the hub's loop is gone or present as wanted.
bool waitAwake(TestServer& server, bool want) {
  // Polls up to 1000 times at 10 ms, about ten seconds, and returns as soon as the wanted state
  // shows.
  for (int i = 0; i < 1000; ++i) {
    if (server.hub().awake() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Two participants, a and b; b marks the head a, whose grace period starts.
struct TwoInLine {
  // a joins before b connects, so a is the head. Every message sent so far has been read by the
  // end, which lets mark take the next one from either client as its own snapshot.
  explicit TwoInLine(TestServer& server) {
    EXPECT_TRUE(a.connect(server.port()));
    ja = join(a);
    EXPECT_TRUE(b.connect(server.port()));
    forget(b);
    jb = join(b);
    EXPECT_TRUE(a.readText());  // the state with b
  }
  void mark() {
    // b may mark a because a is the head. Reading the snapshot on both clients shows that the mark
    // has taken effect before the test goes on.
    ASSERT_TRUE(b.sendText(R"({"type":"mark_done","entryId":")" + ja.id + "\"}"));
    for (WsClient* c : {&a, &b}) {
      auto st = c->readText();
      ASSERT_TRUE(st);
      ASSERT_NE(st->find(R"("status":"pending_removal")"), std::string::npos) << *st;
    }
  }
  void leave() {
    // The hub learns of the closes on the server's threads, so the tests wait for awake or
    // connectionCount afterwards.
    a.close();
    b.close();
  }
  WsClient a, b;
  JoinResult ja, jb;
};

// The state a new connection sees: init with token (or none), then hello and state.
std::pair<std::string, std::string> look(TestServer& server, WsClient& c,
                                         const std::string& token = "") {
  // Returns the hello and the state in the order they arrive, with an empty string for a message
  // that does not come. With a token, c acts for that entry from then on.
  EXPECT_TRUE(c.connect(server.port()));
  EXPECT_TRUE(c.sendText(token.empty() ? std::string(R"({"type":"init"})")
                                       : R"({"type":"init","token":")" + token + "\"}"));
  auto h = c.readText();
  auto st = c.readText();
  return {h.value_or(""), st.value_or("")};
}

TEST(IdleHub, ReleasedWhenNobodyWatchesAndRevivedWithItsState) {
  TestServer server;
  EXPECT_FALSE(server.hub().awake()) << "a queue nobody has opened has no loop";
  {
    // The block also ends the life of c, the last viewer, so that the loop can go a second time
    // and be waited for below.
    TwoInLine line(server);
    EXPECT_TRUE(server.hub().awake());
    line.leave();
    ASSERT_TRUE(waitAwake(server, false));
    // Both counts are read while no loop runs: the entries stay although their connections are
    // gone.
    EXPECT_EQ(server.hub().connectionCount(), 0);
    EXPECT_EQ(server.hub().activeCount(), 2);

    // The next viewer finds both entries, and a's token still acts for a.
    WsClient c;
    auto [hello, st] = look(server, c, line.ja.token);
    EXPECT_EQ(hello, R"({"type":"hello","yourEntryId":")" + line.ja.id + "\"}");
    EXPECT_NE(st.find(line.ja.id), std::string::npos) << st;
    EXPECT_NE(st.find(line.jb.id), std::string::npos) << st;
    // look sent a's token, so this done removes a, and the one entry counted at the end is b's.
    ASSERT_TRUE(c.sendText(R"({"type":"done"})"));
    auto after = c.readText();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->find(line.ja.id), std::string::npos) << *after;
  }
  ASSERT_TRUE(waitAwake(server, false));
  EXPECT_EQ(server.hub().activeCount(), 1);
}

TEST(IdleHub, RunningGraceTimerKeepsTheLoopAndARevivalCanRestore) {
  TestServer server;  // a grace period of a minute: it does not run out during the test
  TwoInLine line(server);
  line.mark();
  line.leave();
  // The loop is expected to stay, so waitAwake cannot tell when the hub has noticed the closes;
  // the connection count can.
  for (int i = 0; i < 1000 && server.hub().connectionCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.hub().connectionCount(), 0);
  EXPECT_TRUE(server.hub().awake()) << "the grace timer still runs";

  WsClient c;
  auto [hello, st] = look(server, c, line.ja.token);
  EXPECT_NE(st.find(R"("status":"pending_removal")"), std::string::npos) << st;
  // The restore takes effect because c holds the token of the marked entry.
  ASSERT_TRUE(c.sendText(R"({"type":"restore"})"));
  auto restored = c.readText();
  ASSERT_TRUE(restored);
  // One search for "pending" covers the status pending_removal as well as pendingBy and pendingAt.
  EXPECT_EQ(restored->find("pending"), std::string::npos) << *restored;
  c.close();
  // Restoring cancelled the timer: with nobody left the loop goes.
  ASSERT_TRUE(waitAwake(server, false));
}

TEST(IdleHub, GraceTimerThatRunsOutWhileNobodyWatchesRemovesTheEntry) {
  HubOptions opts;
  // Short enough to run out well within the ten seconds that waitAwake allows.
  opts.grace = std::chrono::milliseconds(200);
  TestServer server(opts);
  TwoInLine line(server);
  line.mark();
  line.leave();
  // The expiry removes a; then nothing is left to keep the loop.
  ASSERT_TRUE(waitAwake(server, false));
  EXPECT_EQ(server.hub().activeCount(), 1);

  WsClient c;
  auto [hello, st] = look(server, c, line.ja.token);
  // The entry is gone, so its token is answered like an unknown one, while b's entry is still in
  // the state.
  EXPECT_EQ(hello, R"({"type":"hello","yourEntryId":null})");
  EXPECT_EQ(st.find(line.ja.id), std::string::npos) << st;
  EXPECT_NE(st.find(line.jb.id), std::string::npos) << st;
}

}  // namespace
}  // namespace qs::hub
