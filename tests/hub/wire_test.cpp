// What a peer sees on the wire: server frames, control replies, limits, dropping and stopping.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "hub/test_server.hpp"
#include "hub/ws_client.hpp"

namespace qs::hub {
namespace {

using testing::FrameSpec;
using testing::TestServer;
using testing::WsClient;
using namespace std::chrono_literals;

// A message padded to the given size that the hub answers with hello and state.
std::string initOfSize(std::size_t size) {
  std::string m = R"({"type":"init","pad":")";
  m += std::string(size - m.size() - 2, 'p');
  return m + "\"}";
}

TEST(Wire, ServerFramesAreSingleUnmaskedTextFrames) {
  TestServer server;
  WsClient c;
  ASSERT_TRUE(c.connect(server.port()));
  EXPECT_EQ(c.handshakeReply(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  ASSERT_TRUE(c.sendText(R"({"type":"init"})"));
  auto f = c.readFrame();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->fin);
  EXPECT_EQ(f->opcode, 0x1);
  EXPECT_FALSE(f->masked);
  EXPECT_EQ(f->rsv, 0);
}

TEST(Wire, ControlAndLimitReplies) {
  struct Case {
    const char* name;
    std::string send;
    uint8_t replyOpcode;
    std::string replyPayload;
    bool thenClosed;
  };
  FrameSpec unmasked;
  unmasked.masked = false;
  FrameSpec rsv;
  rsv.rsv = 0x40;
  FrameSpec bad;
  bad.opcode = 5;
  FrameSpec close;
  close.opcode = 0x8;
  FrameSpec ping;
  ping.opcode = 0x9;
  const Case cases[] = {
      {"ping gets its payload back", testing::clientFrame(ping, "are you there"), 0xA,
       "are you there", false},
      {"close is echoed with its code", testing::clientFrame(close, testing::closeBody(1001, "x")),
       0x8, testing::closeBody(1001), true},
      {"empty close is echoed empty", testing::clientFrame(close, ""), 0x8, "", true},
      {"4097 bytes end with 1009", testing::clientText(initOfSize(4097)), 0x8,
       testing::closeBody(1009), true},
      {"unmasked frame", testing::clientFrame(unmasked, "{}"), 0x8,
       testing::closeBody(1002, "bad MASK"), true},
      {"RSV1", testing::clientFrame(rsv, "{}"), 0x8, testing::closeBody(1002, "RSV1 set"), true},
      {"bad opcode", testing::clientFrame(bad, ""), 0x8, testing::closeBody(1002, "bad opcode 5"),
       true},
      {"bad close code", testing::clientFrame(close, testing::closeBody(1006)), 0x8,
       testing::closeBody(1002, "bad close code 1006"), true},
      {"close of one byte", testing::clientFrame(close, "\x03"), 0x8,
       testing::closeBody(1002, "close payload of 1 byte"), true},
      {"close reason not utf8", testing::clientFrame(close, testing::closeBody(1000, "\xff")), 0x8,
       testing::closeBody(1007, "invalid utf8 payload in close frame"), true},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.sendRaw(c.send));
    auto f = client.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, c.replyOpcode);
    EXPECT_EQ(f->payload, c.replyPayload);
    EXPECT_FALSE(f->masked);
    if (c.thenClosed) {
      EXPECT_TRUE(client.waitClosed());
    } else {
      // Still served after the pong.
      ASSERT_TRUE(client.sendText(R"({"type":"init"})"));
      EXPECT_EQ(client.readText(), R"({"type":"hello","yourEntryId":null})");
    }
  }
}

TEST(Wire, MessageOf4096BytesIsHandled) {
  TestServer server;
  WsClient c;
  ASSERT_TRUE(c.connect(server.port()));
  std::string m = initOfSize(4096);
  ASSERT_EQ(m.size(), 4096u);
  ASSERT_TRUE(c.sendText(m));
  EXPECT_EQ(c.readText(), R"({"type":"hello","yourEntryId":null})");
  // Fragmented, the same limit holds for the whole message.
  FrameSpec first;
  first.fin = false;
  FrameSpec rest;
  rest.opcode = 0;
  ASSERT_TRUE(c.readText());
  ASSERT_TRUE(c.sendFrame(first, m.substr(0, 2000)));
  ASSERT_TRUE(c.sendFrame(rest, m.substr(2000) + "x"));
  auto f = c.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->closeCode(), 1009);
  EXPECT_EQ(f->closeReason(), "");
}

// True once the peer's side of the connection has been reset (a stream ended by the server's
// FIN stays half open until the peer closes it). Generous: a bound on a hang, not a measure.
bool resetWithin(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE)
      return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(Wire, PeerThatStopsReadingIsDroppedOthersKeepReceiving) {
  struct Case {
    const char* name;
    bool readsAfterDrop;
    std::chrono::milliseconds closeBound;
  };
  const Case cases[] = {
      {"the dropped peer gets what was queued for it, then the end of the stream", true, 5s},
      // A peer that takes nothing would hold its socket and the kernel's buffers for it until TCP
      // gives up, minutes later.
      {"a dropped peer that reads nothing is reset once the close bound has passed", false, 100ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HubOptions opts;
    opts.closeBound = tc.closeBound;
    TestServer server(opts);
    WsClient stalled, actor;
    stalled.setReceiveBuffer(4096);
    ASSERT_TRUE(stalled.connect(server.port()));
    ASSERT_TRUE(actor.connect(server.port()));
    // Both answered: both registered (the loop takes registrations before messages).
    for (WsClient* c : {&stalled, &actor}) {
      ASSERT_TRUE(c->sendText(R"({"type":"init"})"));
      ASSERT_TRUE(c->readText());
      ASSERT_TRUE(c->readText());
    }
    ASSERT_EQ(server.hub().connectionCount(), 2);
    // Each round adds an entry (init without a token lets the next join make a new one), so the
    // snapshots grow; the stalled peer's buffers fill and then its 64 slots.
    const std::string name(50, 'n');
    int sent = 0;
    for (; sent < 2000 && server.hub().connectionCount() != 1; ++sent) {
      ASSERT_TRUE(actor.sendText(R"({"type":"init"})"));
      ASSERT_TRUE(actor.sendText(R"({"type":"join","name":")" + name + "\"}"));
      for (int k = 0; k < 4; ++k) ASSERT_TRUE(actor.readText());  // hello, state, joined, state
    }
    ASSERT_EQ(server.hub().connectionCount(), 1) << "after " << sent << " rounds";
    if (tc.readsAfterDrop) {
      EXPECT_TRUE(stalled.waitClosed(30s));
      EXPECT_FALSE(resetWithin(stalled.fd(), 0ms));
    } else {
      EXPECT_TRUE(resetWithin(stalled.fd(), 10s));
    }
    // The other viewer is still served.
    ASSERT_TRUE(actor.sendText(R"({"type":"done"})"));
    auto s = actor.readText();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rfind(R"({"avgDuration")", 0), 0u);
  }
}

TEST(Wire, BurstsFromSeveralConnectionsAreAnsweredWholeAndInOrder) {
  // Every connection sends its messages in one burst while the others do the same, more than
  // the loop's inbox holds at once: each message is answered once and in order. The first one
  // joins halfway through; its joined reply and the snapshot come between the same two
  // answers for everybody's view of that connection, and every other one sees that one
  // snapshot among its own answers.
  constexpr int kClients = 4, kInits = 300, kJoinAfter = 150;
  TestServer server;
  std::vector<WsClient> clients(kClients);
  for (auto& c : clients) ASSERT_TRUE(c.connect(server.port()));
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      WsClient& c = clients[i];
      for (int k = 0; k < kInits; ++k) {
        bool sent = c.sendText(R"({"type":"init"})");
        if (i == 0 && k + 1 == kJoinAfter) sent = sent && c.sendText(R"({"type":"join"})");
        if (!sent) {
          failures[i] = "send failed";
          return;
        }
      }
      // What this connection must read: a hello and the state for each init, and the joiner's
      // snapshot between two of them; the joiner's reply right after its kJoinAfter-th pair.
      int hellos = 0, states = 0, joined = 0;
      while (hellos < kInits || states < kInits + 1) {
        auto t = c.readText(30s);
        if (!t) {
          failures[i] = "stream ended after " + std::to_string(hellos) + " hellos";
          return;
        }
        if (t->find(R"("type":"hello")") != std::string::npos) {
          if (states != hellos && states != hellos + 1) {
            failures[i] = "a hello after " + std::to_string(states) + " states";
            return;
          }
          ++hellos;
        } else if (t->find(R"("type":"joined")") != std::string::npos) {
          if (i != 0 || hellos != kJoinAfter || states != kJoinAfter) {
            failures[i] = "joined after " + std::to_string(hellos) + " hellos";
            return;
          }
          ++joined;
        } else {
          ++states;
        }
      }
      if (joined != (i == 0 ? 1 : 0)) failures[i] = std::to_string(joined) + " joined replies";
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "connection " << i;
  EXPECT_EQ(server.hub().connectionCount(), kClients);
}

TEST(Wire, StoppingTheHubClosesItsConnections) {
  TestServer server;
  WsClient a, b;
  ASSERT_TRUE(a.connect(server.port()));
  ASSERT_TRUE(b.connect(server.port()));
  ASSERT_TRUE(a.sendText(R"({"type":"join"})"));
  ASSERT_TRUE(a.readText());
  server.hub().shutdown();
  server.hub().shutdown();  // a second call does nothing
  EXPECT_TRUE(a.waitClosed());
  EXPECT_TRUE(b.waitClosed());
  // A connection handed over after the stop is closed at once.
  WsClient late;
  ASSERT_TRUE(late.connect(server.port()));
  EXPECT_TRUE(late.waitClosed());
}

TEST(Grace, ExpiryRemovesTheEntryAndRestoreStopsIt) {
  HubOptions opts;
  opts.grace = 200ms;
  TestServer server(opts);
  WsClient a, b;
  ASSERT_TRUE(a.connect(server.port()));
  ASSERT_TRUE(b.connect(server.port()));
  // b reads snapshots of a's changes: wait until the loop has taken its registration.
  for (int i = 0; i < 1000 && server.hub().connectionCount() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.hub().connectionCount(), 2);
  auto idOf = [](const std::string& joined) { return joined.substr(32, 16); };
  ASSERT_TRUE(a.sendText(R"({"type":"join"})"));
  auto ja = a.readText();
  ASSERT_TRUE(ja);
  std::string idA = idOf(*ja);
  ASSERT_TRUE(a.readText());
  ASSERT_TRUE(b.readText());

  // Marked, then restored: no removal follows, even well after the grace period.
  ASSERT_TRUE(b.sendText(R"({"type":"join"})"));
  ASSERT_TRUE(b.readText());
  ASSERT_TRUE(a.readText());
  ASSERT_TRUE(b.readText());
  ASSERT_TRUE(b.sendText(R"({"type":"mark_done","entryId":")" + idA + "\"}"));
  ASSERT_TRUE(a.readText());
  ASSERT_TRUE(b.readText());
  ASSERT_TRUE(a.sendText(R"({"type":"restore"})"));
  ASSERT_TRUE(a.readText());
  ASSERT_TRUE(b.readText());
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(server.hub().activeCount(), 2);

  // Marked again and left alone: removed after the grace period, without a reply of its own.
  ASSERT_TRUE(b.sendText(R"({"type":"mark_done","entryId":")" + idA + "\"}"));
  auto pending = a.readText();
  ASSERT_TRUE(pending);
  EXPECT_NE(pending->find("pending_removal"), std::string::npos);
  ASSERT_TRUE(b.readText());
  auto removed = a.readText();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->find(idA), std::string::npos) << *removed;
  EXPECT_EQ(b.readText(), *removed);
  EXPECT_EQ(server.hub().activeCount(), 1);
  // The owner's connection still holds the token, but no entry has it.
  ASSERT_TRUE(a.sendText(R"({"type":"restore"})"));
  ASSERT_TRUE(a.sendText(R"({"type":"init"})"));
  EXPECT_EQ(a.readText(), R"({"type":"hello","yourEntryId":null})");
}

TEST(Grace, RunningTimerDoesNotKeepAStoppedHubAlive) {
  std::weak_ptr<Hub> weak;
  {
    TestServer server;  // grace of a minute: the timer is still running at the end
    weak = server.hubPtr();
    WsClient a;
    ASSERT_TRUE(a.connect(server.port()));
    ASSERT_TRUE(a.sendText(R"({"type":"join"})"));
    auto j = a.readText();
    ASSERT_TRUE(j);
    ASSERT_TRUE(a.readText());
    ASSERT_TRUE(a.sendText(R"({"type":"mark_done","entryId":")" + j->substr(32, 16) + "\"}"));
    ASSERT_TRUE(a.readText());
    server.hub().shutdown();
    EXPECT_TRUE(a.waitClosed());
    server.releaseHub();
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace qs::hub
