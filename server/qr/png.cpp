#include "qr/png.hpp"

#include <png.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace qs::qr {
namespace {

constexpr int kRowBytes = kPictureSize / 8;  // one bit per pixel
using Pixels = std::array<uint8_t, kRowBytes * kPictureSize>;

// libpng hands the file out in pieces; collect them. An exception must not unwind through
// libpng's C frames, so a failed append only marks the sink.
struct Sink {
  std::string* out;
  bool failed;
};

void writeData(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (sink->failed) return;
  try {
    sink->out->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    sink->failed = true;
  }
}

void flushData(png_structp) {}

[[noreturn]] void onError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Kept free of objects with destructors: libpng reports errors by longjmp into this frame.
bool writePng(const Pixels& pixels, Sink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, writeData, flushData);
  png_set_IHDR(png, info, kPictureSize, kPictureSize, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{255, 255, 255}, {0, 0, 0}};
  png_set_PLTE(png, info, palette, 2);
  png_set_compression_level(png, 9);
  // Row filters only cost time on a 1-bit picture whose rows repeat; deflate finds the
  // repeats by itself.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  for (int y = 0; y < kPictureSize; ++y) {
    png_write_row(png, pixels.data() + static_cast<std::size_t>(y) * kRowBytes);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string renderPng(const QrCode& code) {
  const int symbolSize = code.size();
  const int width = symbolSize + 2 * kQuietZone;  // M, at most 185, so never wider than 256

  // The module column of each pixel column, in symbol coordinates; outside [0, size) is quiet zone.
  std::array<int, kPictureSize> column;
  for (int x = 0; x < kPictureSize; ++x) column[x] = x * width / kPictureSize - kQuietZone;

  Pixels pixels;
  int previousRow = -1000;
  for (int y = 0; y < kPictureSize; ++y) {
    uint8_t* out = pixels.data() + static_cast<std::size_t>(y) * kRowBytes;
    const int my = y * width / kPictureSize - kQuietZone;
    if (my == previousRow) {
      // Every module spans several pixel rows; reuse the row above.
      std::memcpy(out, out - kRowBytes, kRowBytes);
      continue;
    }
    previousRow = my;
    std::memset(out, 0, kRowBytes);
    if (my < 0 || my >= symbolSize) continue;
    for (int x = 0; x < kPictureSize; ++x) {
      const int mx = column[x];
      if (mx >= 0 && mx < symbolSize && code.module(mx, my)) {
        out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));  // leftmost pixel in the high bit
      }
    }
  }

  std::string file;
  file.reserve(4096);
  Sink sink{&file, false};
  if (!writePng(pixels, &sink) || sink.failed) return {};
  return file;
}

Result<std::string> makeQrPng(std::string_view text) {
  Result<QrCode> code = QrCode::encodeText(text);
  if (!code) return code.error();
  std::string file = renderPng(*code);
  if (file.empty()) return fail("png encoding failed");
  return file;
}

}  // namespace qs::qr
