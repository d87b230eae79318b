// Reading the PNGs under test back, and grids of modules as pictures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qr/qr.hpp"

namespace qs::qr::testing {

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// A decoded PNG, one byte per pixel holding its palette index.
struct Picture {
  int width = 0;
  int height = 0;
  int colorType = -1;
  int bitDepth = 0;
  std::vector<Rgb> palette;
  std::vector<uint8_t> pixels;  // width * height, row by row
  std::string error;            // set when the file could not be read
};

Picture readPng(std::string_view file);

// The symbol with its quiet zone as a grey-scale image, `scale` pixels per module.
std::vector<uint8_t> symbolImage(const QrCode& code, int scale, int& width);

}  // namespace qs::qr::testing
