/*
 * Turns PNG bytes held in memory into a Picture through libpng, and draws a QR symbol as a
 * grey-scale image without going through PNG. libpng pulls its input through a read callback, and
 * errors leave by longjmp to a single cleanup point in decode(). The caller therefore owns every
 * container that decode() fills.
 */
#include "picture.hpp"

#include <png.h>

#include <cstring>

#include "qr/png.hpp"

namespace qs::qr::testing {
namespace {

struct Source {
  // A view, not a copy: the caller's bytes must outlive the decoding.
  std::string_view file;
  std::size_t pos = 0;
};

void readData(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  // pos never exceeds the file size, so the subtraction cannot wrap. png_error() does not return,
  // so the copy below runs only with enough bytes left.
  if (src->file.size() - src->pos < length) png_error(png, "truncated file");
  std::memcpy(out, src->file.data() + src->pos, length);
  src->pos += length;
}

[[noreturn]] void onError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void onWarning(png_structp, png_const_charp) {}

// Fills `pic` from the file; no destructible objects live in this frame (longjmp).
bool decode(Source* src, Picture* pic, std::vector<png_bytep>* rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  png_infop info = png_create_info_struct(png);
  // Set before the first read, because errors in the libpng calls below jump back here with a
  // nonzero value.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, src, readData);
  png_read_info(png, info);
  pic->width = static_cast<int>(png_get_image_width(png, info));
  pic->height = static_cast<int>(png_get_image_height(png, info));
  pic->colorType = png_get_color_type(png, info);
  pic->bitDepth = png_get_bit_depth(png, info);
  png_colorp colours = nullptr;
  int count = 0;
  if (png_get_PLTE(png, info, &colours, &count) != 0) {
    for (int i = 0; i < count; ++i)
      pic->palette.push_back({colours[i].red, colours[i].green, colours[i].blue});
  }
  png_set_packing(png);  // one byte per pixel, the palette index
  // Has to follow png_set_packing() so that the row layout reflects it; the buffer below counts on
  // one byte per pixel.
  png_read_update_info(png, info);
  pic->pixels.assign(static_cast<std::size_t>(pic->width) * pic->height, 0);
  rows->resize(static_cast<std::size_t>(pic->height));
  // The row pointers point into pixels, which must not be resized until the image has been read.
  for (int y = 0; y < pic->height; ++y)
    (*rows)[y] = pic->pixels.data() + static_cast<std::size_t>(y) * pic->width;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

Picture readPng(std::string_view file) {
  Picture pic;
  Source src{file};
  std::vector<png_bytep> rows;
  // On failure the other fields may be partly filled, so callers should check error first.
  if (!decode(&src, &pic, &rows)) pic.error = "unreadable PNG";
  return pic;
}

std::vector<uint8_t> symbolImage(const QrCode& code, int scale, int& width) {
  const int modules = code.size() + 2 * kQuietZone;
  width = modules * scale;
  std::vector<uint8_t> img(static_cast<std::size_t>(width) * width, 255);
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // Maps a pixel back to its module: at scale 3, pixels 0 to 2 belong to the first column of
      // the quiet zone. Coordinates outside the symbol keep the white fill of 255.
      const int mx = x / scale - kQuietZone, my = y / scale - kQuietZone;
      if (mx >= 0 && my >= 0 && mx < code.size() && my < code.size() && code.module(mx, my)) {
        img[static_cast<std::size_t>(y) * width + x] = 0;
      }
    }
  }
  return img;
}

}  // namespace qs::qr::testing
