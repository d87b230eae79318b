// QR Code symbols (Model 2) at error correction level M, built from text with a
// fixed choice of segments, version and mask, so that one text always gives one symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qs::qr {

// Segment modes in the order of their byte classes, lowest first: a run of a lower
// class can always be written in a segment of a higher one.
enum class Mode : uint8_t { kNumeric = 0, kAlphanumeric = 1, kByte = 2 };

// A segment of the text: `count` bytes from `begin`, written in `mode`.
struct Segment {
  Mode mode;
  std::size_t begin;
  std::size_t count;

  bool operator==(const Segment&) const = default;
};

// The class of one byte of the text.
Mode byteClass(uint8_t b);

// Reed-Solomon error correction codewords of `data` for a block with `degree`
// EC codewords (the remainder of data * x^degree divided by the generator).
std::vector<uint8_t> reedSolomonCodewords(const std::vector<uint8_t>& data, int degree);

// The mask-selection penalty of a square grid of `size` x `size` modules, row by row,
// 1 = dark (5 <= size <= 192; from 5 up the balance rule's twentieths are not zero).
int penaltyScore(std::span<const uint8_t> modules, int size);

// A finished symbol at level M, without quiet zone.
class QrCode {
 public:
  static constexpr int kMinVersion = 1;
  static constexpr int kMaxVersion = 40;
  static constexpr int kAutoMask = -1;
  // Rows are stored as bits, module x of a row in word x / 64 at bit x % 64.
  static constexpr int kWordsPerRow = 3;

  // Encodes the text's bytes as they stand. `mask` forces a mask reference (0..7)
  // instead of choosing the one with the lowest penalty; anything else is kAutoMask.
  // Fails with "data too long" when no version holds the text.
  static Result<QrCode> encodeText(std::string_view text, int mask = kAutoMask);

  int version() const { return version_; }
  int size() const { return size_; }
  int mask() const { return mask_; }

  // True when the module in column x, row y (from the top left) is dark.
  bool module(int x, int y) const {
    return (modules_[static_cast<std::size_t>(y) * kWordsPerRow + x / 64] >> (x % 64)) & 1;
  }

  // The segments written, in text order.
  const std::vector<Segment>& segments() const { return segments_; }
  // Bits taken by the segments (mode indicators, counts, data); no terminator.
  int dataBitLength() const { return dataBits_; }
  // All codewords in placement order: data and EC codewords of every block, interleaved.
  const std::vector<uint8_t>& codewords() const { return codewords_; }

  // The penalty of the symbol as drawn (the score that chose the mask).
  int penaltyScore() const;

 private:
  QrCode() = default;

  int version_ = 0;
  int size_ = 0;
  int mask_ = 0;
  int dataBits_ = 0;
  std::vector<uint64_t> modules_;  // size_ rows of kWordsPerRow words, 1 = dark
  std::vector<Segment> segments_;
  std::vector<uint8_t> codewords_;
};

// Bits of data codewords a version holds at level M.
int dataCapacityBits(int version);

}  // namespace qs::qr
