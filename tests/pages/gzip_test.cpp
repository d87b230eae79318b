#include "pages/gzip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "pages/gunzip.hpp"

namespace qs::pages {
namespace {

using testing::gunzip;

std::string gz(std::string_view in) {
  std::string out;
  EXPECT_TRUE(gzipInto(in, out));
  return out;
}

// Repetitive text of a given size, like a page: compresses well but not to nothing.
std::string pageLike(std::size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i)
    s += "<div class=\"card\" id=\"c" + std::to_string(i) + "\">";
  s.resize(size);
  return s;
}

TEST(Gzip, HeaderIsFixed) {
  const std::string out = gz("hello\n");
  ASSERT_GE(out.size(), 18u);
  // ID1 ID2, CM deflate, FLG none, MTIME 0, XFL 4 (fastest), OS 255 (unknown).
  const std::string want("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10);
  EXPECT_EQ(out.substr(0, 10), want);
}

TEST(Gzip, RoundTripsContent) {
  const struct {
    const char* label;
    std::string in;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"utf-8 text", "Очередь\u00a0·\u00a0пусто\n"},
      {"all byte values",
       [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
         return s;
       }()},
      {"page sized", pageLike(17304)},
      {"larger than zlib's window", pageLike(200000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto back = gunzip(gz(c.in));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Gzip, AppendsAfterExistingBytes) {
  std::string out = "prefix";
  ASSERT_TRUE(gzipInto("body", out));
  EXPECT_EQ(out.substr(0, 6), "prefix");
  EXPECT_EQ(gunzip(std::string_view(out).substr(6)), "body");
}

// The per-thread stream is reset between calls: nothing of an earlier body may leak into the next
// one (a missed reset would carry the old dictionary or half-finished state along).
TEST(Gzip, ReusedStreamGivesSameBytesAsFreshOne) {
  const std::string a = pageLike(9000), b = "something else entirely\n";
  const std::string first = gz(a);
  EXPECT_EQ(gunzip(gz(b)), b);
  EXPECT_EQ(gz(a), first);

  std::string fromOtherThread;
  std::thread([&] { ASSERT_TRUE(gzipInto(a, fromOtherThread)); }).join();
  EXPECT_EQ(fromOtherThread, first);
}

}  // namespace
}  // namespace qs::pages
