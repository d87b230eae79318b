#include "http/connection_counts.hpp"

#include <gtest/gtest.h>

#include <map>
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
  std::map<std::string, std::vector<std::shared_ptr<ConnectionCounts::Place>>> held;
  auto open = [&](const std::string& key, bool exempt = false) {
    auto got = counts->admit(key, exempt);
    if (got.place) held[key].push_back(got.place);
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
  auto proxied = held[""].back();
  EXPECT_FALSE(proxied->moveTo("a"));  // at its cap: it stays where it was
  EXPECT_FALSE(proxied->moveTo("c"));  // the reserve is in use, and c holds two
  EXPECT_TRUE(proxied->moveTo("d"));
  EXPECT_EQ(counts->of("d"), 1u);
  EXPECT_TRUE(proxied->moveTo("e"));  // a kept-alive connection of the proxy, another client
  EXPECT_EQ(counts->of("d"), 0u);
  EXPECT_EQ(counts->of("e"), 1u);

  // Places are given back with the last copy.
  held["a"].pop_back();
  EXPECT_EQ(counts->of("a"), 19u);
  held.clear();
  proxied.reset();
  EXPECT_EQ(counts->open(), 0u);
  EXPECT_EQ(counts->of("e"), 0u);
}

TEST(ConnectionCounts, ZeroTurnsTheCapOffAndNoDescriptorsNoReserve) {
  auto counts = std::make_shared<ConnectionCounts>(ConnectionLimits{.perAddress = 0});
  std::vector<std::shared_ptr<ConnectionCounts::Place>> held;
  for (int i = 0; i < 1000; ++i) {
    auto got = counts->admit("a", false);
    ASSERT_TRUE(got.place) << i;
    EXPECT_FALSE(got.scarce);
    held.push_back(got.place);
  }
}

}  // namespace
}  // namespace qs::http
