// The picture cache: the bytes it keeps are the ones drawing gives, per queue and base address,
// within its budget (least recently used dropped first), and a queue's pictures go with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qr/picture_cache.hpp"
#include "qr/png.hpp"

namespace qs::qr {
namespace {

const std::string kBase = "http://localhost:8080";

std::string drawn(const std::string& id, const std::string& base = kBase) {
  return makeQrPng(base + "/q/" + id).value();
}

// What one picture of kBase costs in the cache (the same for every 8-character identifier:
// the symbols differ, the PNGs of one version barely).
std::size_t chargeOf(const std::string& id) {
  return drawn(id).size() + id.size() + 1 + kBase.size() + PictureCache::kEntryOverhead;
}

TEST(PictureCacheTest, KeepsWhatDrawingGivesPerQueueAndBase) {
  PictureCache cache;
  struct Row {
    const char* name;
    std::string id, base;
    std::size_t keptAfter;
  } rows[] = {
      {"first request draws", "0a1b2c3d", kBase, 1},
      {"the same again is kept", "0a1b2c3d", kBase, 1},
      {"another base address", "0a1b2c3d", "https://queue.example.org", 2},
      {"another scheme", "0a1b2c3d", "https://localhost:8080", 3},
      {"another queue", "0a1b2c3e", kBase, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto png = cache.picture(r.id, r.base);
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(*png.value(), drawn(r.id, r.base));
    EXPECT_EQ(cache.size(), r.keptAfter);
  }
  // A hit hands out the kept bytes themselves, not a copy.
  EXPECT_EQ(cache.picture("0a1b2c3d", kBase).value(), cache.picture("0a1b2c3d", kBase).value());
}

TEST(PictureCacheTest, AFailureIsNotKept) {
  PictureCache cache;
  auto png = cache.picture("0a1b2c3d", "https://" + std::string(3000, 'b'));
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.message(), "data too long");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(PictureCacheTest, StaysWithinItsBudgetDroppingTheLeastRecentlyUsed) {
  // Room for three pictures and a little more, not for four.
  const std::size_t one = chargeOf("00000001");
  const std::size_t budget = 3 * one + one / 2;
  PictureCache cache(budget);
  const std::string ids[] = {"00000001", "00000002", "00000003", "00000004", "00000005"};
  std::vector<std::shared_ptr<const std::string>> first;  // what each request got first
  auto get = [&](int i) {
    auto png = cache.picture(ids[i], kBase);
    EXPECT_TRUE(png.ok());
    EXPECT_LE(cache.bytes(), budget);
    return png.value();
  };
  for (int i = 0; i < 3; ++i) first.push_back(get(i));
  ASSERT_EQ(cache.size(), 3u);

  // 1 is used again, so 2 is the least recently used and goes for 4; then 3 goes for 5.
  EXPECT_EQ(get(0), first[0]);
  first.push_back(get(3));
  first.push_back(get(4));
  EXPECT_EQ(cache.size(), 3u);

  // A kept picture is handed out as the object made at first; a dropped one is drawn anew
  // (the first object still lives here, so the new one cannot share its address). Hits come
  // first: they only reorder, while a miss drops another picture.
  struct Row {
    int index;
    bool kept;
  } rows[] = {{0, true}, {3, true}, {4, true}, {1, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(ids[r.index]);
    auto now = get(r.index);
    EXPECT_EQ(now == first[r.index], r.kept);
    EXPECT_EQ(*now, drawn(ids[r.index]));
  }
  // 2 came back in place of the least recently used one then, 1.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_NE(get(0), first[0]);
}

TEST(PictureCacheTest, APictureLargerThanTheBudgetIsServedButNotKept) {
  PictureCache cache(chargeOf("00000001") - 1);
  auto png = cache.picture("00000001", kBase);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(*png.value(), drawn("00000001"));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(PictureCacheTest, DroppingAQueueDropsAllItsPicturesAndNoOther) {
  PictureCache cache;
  // "0a1b2c3" is a prefix of the others' identifiers, and sorts between their keys' bases.
  for (const char* id : {"0a1b2c3", "0a1b2c3d", "0a1b2c3e"})
    for (const char* base : {"http://a", "http://b", "https://a"})
      ASSERT_TRUE(cache.picture(id, base).ok());
  ASSERT_EQ(cache.size(), 9u);
  const std::size_t all = cache.bytes();

  cache.dropQueue("0a1b2c3d");
  EXPECT_EQ(cache.size(), 6u);
  cache.dropQueue("0a1b2c3d");  // twice: nothing more goes
  cache.dropQueue("0a1b2c");    // a prefix of live ones: nothing goes
  EXPECT_EQ(cache.size(), 6u);
  EXPECT_LT(cache.bytes(), all);
  // The others are still the kept objects.
  for (const char* id : {"0a1b2c3", "0a1b2c3e"}) {
    auto a = cache.picture(id, "http://b").value();
    EXPECT_EQ(cache.picture(id, "http://b").value(), a);
  }
  EXPECT_EQ(cache.size(), 6u);
  cache.dropQueue("0a1b2c3");
  cache.dropQueue("0a1b2c3e");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace qs::qr
