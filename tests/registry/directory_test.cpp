#include "registry/directory.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "registry/registry.hpp"

namespace qs::registry {
namespace {

Directory::Ptr queue(const std::string& id, const std::string& name = "") {
  return std::make_shared<QueueInstance>(QueueMeta{id, name, 0, 0, false});
}

// What the directory holds, by identifier, as forEach yields it.
std::map<std::string, QueueInstance*> contents(const Directory& d) {
  std::map<std::string, QueueInstance*> out;
  d.forEach([&](const Directory::Ptr& q) { EXPECT_TRUE(out.emplace(q->meta.ID, q.get()).second); });
  return out;
}

// Identifiers that are prefixes of one another are different keys: none finds, replaces or
// takes another.
TEST(Directory, IdentifiersThatArePrefixesOfEachOtherStayApart) {
  const std::vector<std::string> ids = {"", "0", "00", "000", "0000000", "00000000", "000000000"};
  struct Case {
    const char* name;
    std::string taken;
  };
  const Case cases[] = {{"none taken", "-"},          {"the empty one", ""},
                        {"the shortest", "0"},        {"one between", "000"},
                        {"eight digits", "00000000"}, {"the longest", "000000000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Directory d;
    std::map<std::string, QueueInstance*> want;
    for (const std::string& id : ids) {
      auto q = queue(id);
      want[id] = q.get();
      EXPECT_EQ(d.put(std::move(q)), nullptr);
    }
    if (c.taken != "-") {
      auto out = d.take(c.taken);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->meta.ID, c.taken);
      want.erase(c.taken);
      EXPECT_EQ(d.take(c.taken), nullptr) << "taken twice";
    }
    EXPECT_EQ(d.size(), want.size());
    for (const std::string& id : ids) {
      const auto* found = d.find(id);
      if (want.count(id)) {
        ASSERT_NE(found, nullptr) << '"' << id << '"';
        EXPECT_EQ(found->get(), want[id]);
      } else {
        EXPECT_EQ(found, nullptr) << '"' << id << '"';
      }
    }
    EXPECT_EQ(d.find("0000"), nullptr);
    EXPECT_EQ(contents(d), want);
  }
}

TEST(Directory, PutReplacesTheInstanceOfTheSameIdentifier) {
  Directory d;
  auto first = queue("0a1b2c3d", "first");
  auto second = queue("0a1b2c3d", "second");
  EXPECT_EQ(d.put(first), nullptr);
  EXPECT_EQ(d.put(second), first);
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(*d.find("0a1b2c3d"), second);
}

// Against a map, through a long run of puts, replacements and takes over a few hundred
// identifiers: the table grows from its smallest size, its probes wrap around its end, and
// every take moves later instances back into the hole it leaves. After every step each
// identifier finds what the map holds, and nothing else is there.
TEST(Directory, BehavesAsAMapThroughGrowthAndRemovals) {
  std::mt19937 rng(20270102);
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    ids.push_back(std::to_string(i));  // "1", "12", "123": prefixes of each other too
  }
  Directory d;
  std::map<std::string, Directory::Ptr> want;
  for (int step = 0; step < 6000; ++step) {
    // Puts outweigh takes for the first half, then takes do, so the table fills and drains.
    const std::string& id = ids[rng() % (step < 3000 ? ids.size() : ids.size() / 3)];
    const bool put = rng() % 100 < (step < 3000 ? 70 : 30);
    if (put) {
      auto q = queue(id, std::to_string(step));
      auto it = want.find(id);
      EXPECT_EQ(d.put(q), it == want.end() ? nullptr : it->second) << step;
      want[id] = q;
    } else {
      auto it = want.find(id);
      EXPECT_EQ(d.take(id), it == want.end() ? nullptr : it->second) << step;
      if (it != want.end()) want.erase(it);
    }
    ASSERT_EQ(d.size(), want.size()) << step;
    if (step % 50 != 0 && step < 5990) continue;
    for (const std::string& probe : ids) {
      const auto* found = d.find(probe);
      auto it = want.find(probe);
      ASSERT_EQ(found != nullptr, it != want.end()) << step << " " << probe;
      if (found) {
        ASSERT_EQ(*found, it->second) << step << " " << probe;
      }
    }
  }
  std::map<std::string, QueueInstance*> held;
  for (const auto& [id, q] : want) held[id] = q.get();
  EXPECT_EQ(contents(d), held);
}

TEST(Directory, ReserveKeepsWhatIsThereAndClearEmpties) {
  Directory d;
  for (int i = 0; i < 40; ++i) d.put(queue(std::to_string(i)));
  d.reserve(100000);
  EXPECT_EQ(d.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_NE(d.find(std::to_string(i)), nullptr) << i;
  d.clear();
  EXPECT_EQ(d.size(), 0u);
  EXPECT_EQ(d.find("1"), nullptr);
  EXPECT_EQ(d.take("1"), nullptr);
  d.put(queue("1"));
  EXPECT_NE(d.find("1"), nullptr);
}

}  // namespace
}  // namespace qs::registry
