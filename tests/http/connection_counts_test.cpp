#include "http/connection_counts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qs::http {
namespace {

using Refusal = ConnectionCounts::Refusal;

// A process with 40 descriptors, 10 of them held besides connections and 5 kept in reserve:
// 25 connections before the reserve, which only addresses below 2 connections may use.
TEST(ConnectionCounts, PerAddressCapAndTheReserve) {
  ConnectionLimits limits;
  limits.perAddress = 20;
  limits.descriptors = 40;
  limits.baseline = 10;
  limits.reserve = 5;
  limits.reserveBelow = 2;
  auto counts = std::make_shared<ConnectionCounts>(limits);
  std::map<std::string, std::vector<ConnectionCounts::Place>> held;
  auto open = [&](const std::string& key, bool exempt = false) {
    auto got = counts->admit(key, exempt);
    if (got.place) held[key].push_back(std::move(*got.place));
    return got.refusal;
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(open("a"), Refusal::none) << i;
  EXPECT_EQ(open("a"), Refusal::perAddress);
  EXPECT_EQ(counts->of("a"), 20u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(open("b"), Refusal::none) << i;
  // 25 open: the reserve begins. An address holding two may not take it, a newcomer may.
  EXPECT_EQ(open("b"), Refusal::reserve);
  EXPECT_EQ(open("c"), Refusal::none);
  EXPECT_EQ(open("c"), Refusal::none);
  EXPECT_EQ(open("c"), Refusal::reserve);
  // The local proxy's connections are not any one address's, not even at the reserve.
  EXPECT_EQ(open("", true), Refusal::none);
  EXPECT_EQ(counts->open(), 28u);

  // Once its header names the client, a proxied connection counts against that client.
  auto proxied = std::make_unique<ConnectionCounts::Place>(std::move(held[""].back()));
  held[""].pop_back();
  EXPECT_EQ(counts->open(), 28u);      // the moved-from place gave nothing back
  EXPECT_FALSE(proxied->moveTo("a"));  // at its cap: it stays where it was
  EXPECT_FALSE(proxied->moveTo("c"));  // the reserve is in use, and c holds two
  EXPECT_TRUE(proxied->moveTo("d"));
  EXPECT_EQ(counts->of("d"), 1u);
  EXPECT_TRUE(proxied->moveTo("e"));  // a kept-alive connection of the proxy, another client
  EXPECT_EQ(counts->of("d"), 0u);
  EXPECT_EQ(counts->of("e"), 1u);

  // Places are given back when they go.
  held["a"].pop_back();
  EXPECT_EQ(counts->of("a"), 19u);
  held.clear();
  proxied.reset();
  EXPECT_EQ(counts->open(), 0u);
  EXPECT_EQ(counts->of("e"), 0u);
}

TEST(ConnectionCounts, ZeroTurnsTheCapOffAndNoDescriptorsNoReserve) {
  auto counts = std::make_shared<ConnectionCounts>(ConnectionLimits{.perAddress = 0});
  std::vector<ConnectionCounts::Place> held;
  for (int i = 0; i < 1000; ++i) {
    auto got = counts->admit("a", false);
    ASSERT_TRUE(got.place) << i;
    EXPECT_FALSE(got.scarce);
    held.push_back(std::move(*got.place));
  }
}

// Places of one address share its entry in the counts: the entry stays while any of them
// counts against it, whichever goes first or moves away, and goes with the last, also when
// many others come and go meanwhile.
TEST(ConnectionCounts, AnAddressIsCountedUntilItsLastPlaceGoes) {
  auto counts = std::make_shared<ConnectionCounts>(ConnectionLimits{.perAddress = 0});
  std::vector<std::optional<ConnectionCounts::Place>> x;
  for (int i = 0; i < 3; ++i) x.push_back(std::move(counts->admit("x", false).place));
  auto proxied = std::move(counts->admit("", true).place);
  ASSERT_TRUE(proxied->moveTo("x"));
  EXPECT_EQ(counts->of("x"), 4u);
  // Many other addresses, so that the table grows under the places that point into it.
  std::vector<ConnectionCounts::Place> others;
  for (int i = 0; i < 500; ++i)
    others.push_back(std::move(*counts->admit("o" + std::to_string(i), false).place));
  EXPECT_TRUE(x[0]->moveTo("y"));
  x[1].reset();
  EXPECT_EQ(counts->of("x"), 2u);
  EXPECT_EQ(counts->of("y"), 1u);
  others.clear();
  proxied.reset();
  x[2].reset();
  EXPECT_EQ(counts->of("x"), 0u);
  // A newcomer from x starts afresh; the place that moved to y still counts there.
  auto again = std::move(counts->admit("x", false).place);
  EXPECT_EQ(counts->of("x"), 1u);
  EXPECT_EQ(counts->of("y"), 1u);
  x[0].reset();
  again.reset();
  EXPECT_EQ(counts->open(), 0u);
  EXPECT_EQ(counts->of("y"), 0u);
}

// A live connection keeps its place after the server that counted it has gone: the counts last
// until the last place is given back.
TEST(ConnectionCounts, LastUntilTheirLastPlaceGoes) {
  auto counts = std::make_shared<ConnectionCounts>(ConnectionLimits{});
  std::weak_ptr<ConnectionCounts> watch = counts;
  auto place = std::move(counts->admit("", true).place);
  counts.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_TRUE(place->moveTo("z"));
  EXPECT_EQ(watch.lock()->of("z"), 1u);
  place.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qs::http
