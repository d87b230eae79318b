// A fan-out cut into chunks that several threads write, and sends that go straight to the
// socket: every viewer still gets every snapshot once, whole and in order, beside control
// frames, and a viewer that stops reading is still dropped.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hub/test_server.hpp"
#include "hub/ws_client.hpp"

namespace qs::hub {
namespace {

using testing::TestServer;
using testing::WsClient;
using namespace std::chrono_literals;

// Polls a condition the loop settles on its own time; generous, never a measure of speed.
template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

bool initAndRead(WsClient& c) {
  return c.sendText(R"({"type":"init"})") && c.readText() && c.readText();
}

TEST(Fanout, ChunkedFanOutReachesEveryViewerOnceInOrder) {
  struct Case {
    const char* name;
    std::size_t chunk;
    unsigned threads;
  };
  const Case cases[] = {
      {"one thread, one chunk", 256, 1},
      {"a chunk per viewer", 1, 2},
      {"chunks that do not divide the viewers", 3, 2},
      {"more threads than the pool has", 4, 6},
  };
  constexpr int kViewers = 11;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HubOptions opts;
    opts.fanoutChunk = tc.chunk;
    opts.fanoutThreads = tc.threads;
    TestServer server(opts, "Q", 3);
    std::vector<WsClient> viewers(kViewers);
    WsClient stalled, actor;
    stalled.setReceiveBuffer(4096);
    for (auto& v : viewers) ASSERT_TRUE(v.connect(server.port()));
    ASSERT_TRUE(stalled.connect(server.port()));
    ASSERT_TRUE(actor.connect(server.port()));
    for (auto& v : viewers) ASSERT_TRUE(initAndRead(v));
    ASSERT_TRUE(initAndRead(stalled));
    ASSERT_TRUE(initAndRead(actor));
    ASSERT_EQ(server.hub().connectionCount(), kViewers + 2);

    // Viewers that leave, from the front, the middle and the end of the list, leave the
    // others in place.
    for (int i : {0, 5, kViewers - 1}) viewers[i].close();
    ASSERT_TRUE(eventually([&] { return server.hub().connectionCount() == kViewers - 1; }));
    std::vector<WsClient*> live;
    for (int i = 0; i < kViewers; ++i) {
      if (i != 0 && i != 5 && i != kViewers - 1) live.push_back(&viewers[i]);
    }

    // Each round adds an entry, so the snapshots grow until the stalled viewer is 64 behind.
    const std::string name(50, 'n');
    std::vector<std::string> states;
    int extra = 3;  // rounds after the drop: the others are still served
    for (int round = 0; round < 2000 && extra > 0; ++round) {
      if (server.hub().connectionCount() == kViewers - 2) --extra;
      ASSERT_TRUE(actor.sendText(R"({"type":"init"})"));
      ASSERT_TRUE(actor.sendText(R"({"type":"join","name":")" + name + "\"}"));
      ASSERT_TRUE(actor.readText());  // hello
      ASSERT_TRUE(actor.readText());  // the state it asked for
      ASSERT_TRUE(actor.readText());  // joined
      auto state = actor.readText();
      ASSERT_TRUE(state);
      states.push_back(*state);
      for (std::size_t k = 0; k < live.size(); ++k) {
        auto got = live[k]->readText();
        ASSERT_TRUE(got) << "viewer " << k << " round " << round;
        ASSERT_EQ(*got, *state) << "viewer " << k << " round " << round;
      }
    }
    ASSERT_EQ(extra, 0) << "the stalled viewer was never dropped";

    // The dropped viewer gets whole frames, in order and without a gap, up to where it was
    // cut off, then the end of the stream.
    std::size_t n = 0;
    while (auto f = stalled.readFrame(10s)) {
      ASSERT_TRUE(f->isText());
      ASSERT_LT(n, states.size());
      ASSERT_EQ(f->payload, states[n]) << "frame " << n;
      ++n;
    }
    EXPECT_TRUE(stalled.peerClosed());
    EXPECT_GT(n, 0u);
  }
}

TEST(Fanout, PongsGoOutWholeBetweenSnapshots) {
  // A direct send and a pong from the connection's own strand never mix their bytes.
  HubOptions opts;
  opts.fanoutChunk = 1;
  opts.fanoutThreads = 2;
  TestServer server(opts, "Q", 3);
  WsClient viewer, other, actor;
  for (WsClient* c : {&viewer, &other, &actor}) {
    ASSERT_TRUE(c->connect(server.port()));
    ASSERT_TRUE(initAndRead(*c));
  }
  constexpr int kRounds = 200;
  std::thread pinger([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!viewer.sendPing("p" + std::to_string(i))) return;
    }
  });
  std::vector<std::string> states;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(actor.sendText(i % 2 ? R"({"type":"done"})" : R"({"type":"join"})"));
    if (i % 2 == 0) {
      ASSERT_TRUE(actor.readText());  // joined
    }
    auto s = actor.readText();
    ASSERT_TRUE(s);
    states.push_back(*s);
    ASSERT_EQ(other.readText(), *s);
  }
  pinger.join();
  int pongs = 0;
  std::size_t texts = 0;
  while (pongs < kRounds || texts < states.size()) {
    auto f = viewer.readFrame();
    ASSERT_TRUE(f) << pongs << " pongs, " << texts << " texts";
    if (f->opcode == 0xA) {
      ASSERT_EQ(f->payload, "p" + std::to_string(pongs));
      ++pongs;
    } else {
      ASSERT_TRUE(f->isText());
      ASSERT_LT(texts, states.size());
      ASSERT_EQ(f->payload, states[texts]) << "text " << texts;
      ++texts;
    }
  }
}

TEST(Fanout, SnapshotWaitsForAPongStuckOnAFullSocket) {
  // The viewer reads nothing while its pongs fill both sides' small buffers, so the last pong
  // is left half written; the snapshot fanned out meanwhile must follow it, not cut into it.
  TestServer server;
  server.setSendBuffer(4096);
  WsClient viewer, actor;
  viewer.setReceiveBuffer(4096);
  ASSERT_TRUE(viewer.connect(server.port()));
  ASSERT_TRUE(actor.connect(server.port()));
  ASSERT_TRUE(initAndRead(viewer));
  ASSERT_TRUE(initAndRead(actor));
  constexpr int kPings = 600;
  const std::string pad(120, 'p');
  for (int i = 0; i < kPings; ++i) ASSERT_TRUE(viewer.sendPing(std::to_string(i) + pad));
  // Time for the pongs to fill the buffers; were it too short, the test only proves less.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(actor.sendText(R"({"type":"join"})"));
  ASSERT_TRUE(actor.readText());  // joined
  auto state = actor.readText();
  ASSERT_TRUE(state);

  int pongs = 0;
  bool sawState = false;
  while (pongs < kPings || !sawState) {
    auto f = viewer.readFrame();
    ASSERT_TRUE(f) << pongs << " pongs";
    if (f->opcode == 0xA) {
      ASSERT_EQ(f->payload, std::to_string(pongs) + pad);
      ++pongs;
    } else {
      ASSERT_TRUE(f->isText()) << "opcode " << int(f->opcode) << " after " << pongs << " pongs";
      ASSERT_FALSE(sawState);
      ASSERT_EQ(f->payload, *state);
      sawState = true;
    }
  }
}

}  // namespace
}  // namespace qs::hub
