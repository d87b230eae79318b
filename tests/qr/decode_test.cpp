// Decodes what we draw with a real reader.
#include <gtest/gtest.h>
#include <zbar.h>

#include <string>
#include <vector>

#include "picture.hpp"
#include "qr/png.hpp"
#include "qr/qr.hpp"

namespace qs::qr {
namespace {

using namespace zbar;  // the C interface, which the header wraps in a namespace under C++

std::vector<std::string> scan(const std::vector<uint8_t>& grey, int width, int height) {
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  // Hand back the bytes as encoded, without guessing a character set.
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, static_cast<unsigned>(width), static_cast<unsigned>(height));
  zbar_image_set_data(image, grey.data(), grey.size(), nullptr);
  zbar_scan_image(scanner, image);
  std::vector<std::string> found;
  for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s != nullptr;
       s = zbar_symbol_next(s)) {
    found.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return found;
}

// The PNG's pixels, each grown to a square of `zoom` x `zoom`.
std::vector<std::string> scanPng(const std::string& file, int zoom) {
  const testing::Picture pic = testing::readPng(file);
  if (!pic.error.empty() || pic.palette.size() < 2) return {};
  const int w = pic.width * zoom, h = pic.height * zoom;
  std::vector<uint8_t> grey(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t index = pic.pixels[static_cast<std::size_t>(y / zoom) * pic.width + x / zoom];
      grey[static_cast<std::size_t>(y) * w + x] = pic.palette[index].r;
    }
  }
  return scan(grey, w, h);
}

struct Case {
  const char* name;
  std::string text;
};

std::vector<Case> addresses() {
  return {
      {"short", "http://localhost/q/0a1b2c3d"},
      {"with port", "http://localhost:8080/q/0a1b2c3d"},
      {"https", "https://queues.example.org/q/deadbeef"},
      {"base with trailing slash", "https://queues.example.org//q/deadbeef"},
      {"mixed classes", "http://10.0.0.7:8080/q/12345678"},
      {"capitals and digits", "HTTP://QUEUE.EXAMPLE:8443/Q/0A1B2C3D/2024/2025"},
      {"non-ascii host",
       "http://\xD0\xBE\xD1\x87\xD0\xB5\xD1\x80\xD0\xB5\xD0\xB4\xD1\x8C.\xD1\x80\xD1\x84/q/"
       "00000001"},
      {"digits fill version 1", "0123456789012345678901234567890123"},
      {"long digit runs", "http://h/q/" + std::string(400, '7') + "/x/" + std::string(40, '1')},
      {"1000-byte host", "http://" + std::string(1000, 'a') + ".example:8080/q/0a1b2c3d"},
      {"near version 40 limit", "https://" + std::string(2300, 'b') + "/q/0a1b2c3d"},
  };
}

// Our own picture of 256 x 256 pixels, read back from the PNG file. At version 40 a module is
// only 1 or 2 pixels wide, too little for the reader's finder search, so every pixel is grown
// to 2 x 2 first; that leaves the drawing exactly as it is.
TEST(QrDecode, ReaderReadsThePicture) {
  for (const Case& c : addresses()) {
    SCOPED_TRACE(c.name);
    Result<QrCode> code = QrCode::encodeText(c.text);
    ASSERT_TRUE(code.ok());
    SCOPED_TRACE("version " + std::to_string(code->version()));
    const std::vector<std::string> found = scanPng(renderPng(*code), 3);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], c.text);
  }
}

// The symbol drawn large, so that a misread cannot hide behind small pixels; every mask.
TEST(QrDecode, ReaderReadsEveryMask) {
  const std::string texts[] = {"http://10.0.0.7:8080/q/12345678",
                               "https://" + std::string(700, 'z') + "/q/0a1b2c3d"};
  for (const std::string& text : texts) {
    for (int m = 0; m < 8; ++m) {
      SCOPED_TRACE("mask " + std::to_string(m) + " length " + std::to_string(text.size()));
      Result<QrCode> code = QrCode::encodeText(text, m);
      ASSERT_TRUE(code.ok());
      int width = 0;
      const std::vector<uint8_t> image = testing::symbolImage(*code, 4, width);
      const std::vector<std::string> found = scan(image, width, width);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0], text);
    }
  }
}

// The longest byte text of every version: each version's alignment grid, version information
// and block structure, filled to the last data codeword.
TEST(QrDecode, ReaderReadsEveryVersionFull) {
  for (int v = 1; v <= 40; ++v) {
    SCOPED_TRACE("version " + std::to_string(v));
    const int countBits = v <= 9 ? 8 : 16;
    const std::string text((dataCapacityBits(v) - 4 - countBits) / 8,
                           static_cast<char>('a' + v % 26));
    Result<QrCode> code = QrCode::encodeText(text);
    ASSERT_TRUE(code.ok());
    ASSERT_EQ(code->version(), v);
    int width = 0;
    const std::vector<uint8_t> image = testing::symbolImage(*code, 3, width);
    const std::vector<std::string> found = scan(image, width, width);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], text);
  }
}

}  // namespace
}  // namespace qs::qr
