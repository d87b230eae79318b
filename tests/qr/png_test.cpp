/*
 * Renders QR codes to PNG and reads the files back with the picture helper, so the pixels are
 * judged by a decoder and not by the writer's own data. One test recomputes each pixel from the
 * code's modules across small and large versions. The others go through makeQrPng to check
 * repeatable bytes and the error for oversized text.
 */
#include "qr/png.hpp"

#include <gtest/gtest.h>

#include <png.h>

#include <string>

#include "picture.hpp"

namespace qs::qr {
namespace {

using testing::Picture;
using testing::readPng;

// The zlib header's level field inside the first IDAT chunk: 3 means the maximum levels.
int zlibLevelField(const std::string& file) {
  const std::size_t at = file.find("IDAT");
  if (at == std::string::npos || at + 6 > file.size()) return -1;
  // The cast matters where char is signed: a byte such as 0xDA would be negative and shift to -1
  // instead of 3.
  return static_cast<uint8_t>(file[at + 5]) >> 6;
}

TEST(QrPng, PictureFollowsTheModules) {
  struct Case {
    const char* name;
    std::string text;
    int version;
  };
  const Case cases[] = {
      {"version 1", "HELLO", 1},
      {"version 3", "http://10.0.0.7:8080/q/12345678", 3},
      {"version 19", std::string(600, 'q'), 19},
      {"version 40", std::string(2331, 'q'), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<QrCode> code = QrCode::encodeText(c.text);
    ASSERT_TRUE(code.ok());
    ASSERT_EQ(code->version(), c.version);
    const std::string file = renderPng(*code);
    const Picture pic = readPng(file);
    ASSERT_EQ(pic.error, "");
    EXPECT_EQ(pic.width, 256);
    EXPECT_EQ(pic.height, 256);
    EXPECT_EQ(pic.colorType, PNG_COLOR_TYPE_PALETTE);
    ASSERT_EQ(pic.palette.size(), 2u);
    EXPECT_EQ(pic.palette[0], (testing::Rgb{255, 255, 255}));
    EXPECT_EQ(pic.palette[1], (testing::Rgb{0, 0, 0}));
    EXPECT_EQ(zlibLevelField(file), 3);

    const int m = code->size() + 2 * kQuietZone;
    int wrong = 0;
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        // Multiplying before dividing keeps the fraction of a module until the end. Column 0 gives
        // -kQuietZone and, while m is at most 256, column 255 gives the last quiet module.
        const int mx = x * m / 256 - kQuietZone, my = y * m / 256 - kQuietZone;
        const bool dark =
            mx >= 0 && my >= 0 && mx < code->size() && my < code->size() && code->module(mx, my);
        if (pic.pixels[static_cast<std::size_t>(y) * 256 + x] != (dark ? 1 : 0)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
    // The quiet zone's outer border is white all round.
    for (int i = 0; i < 256; ++i) {
      EXPECT_EQ(pic.pixels[i], 0);
      EXPECT_EQ(pic.pixels[255 * 256 + i], 0);
      EXPECT_EQ(pic.pixels[i * 256], 0);
      EXPECT_EQ(pic.pixels[i * 256 + 255], 0);
    }
  }
}

TEST(QrPng, SameTextSameBytes) {
  const std::string text = "https://queue.example.org//q/0a1b2c3d";
  Result<std::string> first = makeQrPng(text);
  Result<std::string> second = makeQrPng(text);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, makeQrPng("https://queue.example.org//q/0a1b2c3e").value());
}

TEST(QrPng, TooLongText) {
  // One byte over the limit: version 40 holds 2334 * 8 = 18672 bits at level M, while 4 + 16 +
  // 2332 * 8 = 18676.
  Result<std::string> png = makeQrPng(std::string(2332, 'a'));
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.message(), "data too long");
}

}  // namespace
}  // namespace qs::qr
