// The picture of a symbol: a 256 x 256 two-colour palette PNG with a four-module quiet zone.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "qr/qr.hpp"

namespace qs::qr {

constexpr int kPictureSize = 256;
constexpr int kQuietZone = 4;

// The PNG file's bytes: pixel (x, y) is black exactly when module (x*M/256, y*M/256) of the
// symbol with its quiet zone (M modules wide) is dark; palette index 0 white, 1 black;
// deflate level 9. Empty only if the PNG library fails (out of memory).
std::string renderPng(const QrCode& code);

// encodeText + renderPng. Fails with "data too long" when no version holds the text.
Result<std::string> makeQrPng(std::string_view text);

}  // namespace qs::qr
