#include "qr/qr.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>

namespace qs::qr {
namespace {

// ---- Constant tables ------------------------------------------------------------------------

// Error correction at level M, indexed by version: EC codewords per block and number of blocks.
constexpr std::array<int, 41> kEccPerBlock = {
    -1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
    26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28};
constexpr std::array<int, 41> kNumBlocks = {-1, 1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,
                                            9,  10, 10, 11, 13, 14, 16, 17, 17, 18, 20, 21, 23, 25,
                                            26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49};

// Count field widths, [version range][mode]; the ranges are tried in this order.
struct VersionRange {
  int first, last;
  std::array<int, 3> countBits;  // numeric, alphanumeric, byte
};
constexpr std::array<VersionRange, 3> kRanges = {{
    {1, 9, {10, 9, 8}},
    {10, 26, {12, 11, 16}},
    {27, 40, {14, 13, 16}},
}};

// Mode indicators, by mode.
constexpr std::array<uint32_t, 3> kModeIndicator = {0x1, 0x2, 0x4};

constexpr std::array<Mode, 256> makeByteClasses() {
  std::array<Mode, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = Mode::kByte;
  for (int b = '0'; b <= '9'; ++b) t[b] = Mode::kNumeric;
  for (int b = 'A'; b <= 'Z'; ++b) t[b] = Mode::kAlphanumeric;
  for (char c : {' ', '$', '%', '*', '+', '-', '.', '/', ':'})
    t[static_cast<uint8_t>(c)] = Mode::kAlphanumeric;
  return t;
}
constexpr std::array<Mode, 256> kByteClass = makeByteClasses();

// Values of the alphanumeric character set, -1 outside it.
constexpr std::array<int8_t, 256> makeAlphanumericValues() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  for (int i = 0; chars[i] != '\0'; ++i) t[static_cast<uint8_t>(chars[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kAlphanumericValue = makeAlphanumericValues();

// GF(2^8) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D), as exp/log tables.
// exp is doubled so that exp[log a + log b] needs no reduction.
struct Galois {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
};
constexpr Galois makeGalois() {
  Galois g;
  int x = 1;
  for (int i = 0; i < 255; ++i) {
    g.exp[i] = static_cast<uint8_t>(x);
    g.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  for (int i = 255; i < 512; ++i) g.exp[i] = g.exp[i - 255];
  return g;
}
constexpr Galois kGf = makeGalois();

constexpr uint8_t gfMul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kGf.exp[kGf.log[a] + kGf.log[b]];
}

// Generator polynomials (x - a^0)(x - a^1)...(x - a^(d-1)) for every degree d up to 30,
// leading coefficient dropped, highest power first.
constexpr int kMaxEccDegree = 30;
using Generators = std::array<std::array<uint8_t, kMaxEccDegree>, kMaxEccDegree + 1>;
constexpr Generators makeGenerators() {
  Generators gens{};
  for (int d = 1; d <= kMaxEccDegree; ++d) {
    auto& g = gens[d];
    g[d - 1] = 1;  // start from the polynomial 1
    uint8_t root = 1;
    for (int i = 0; i < d; ++i) {
      // Multiply by (x - root): shift up one power and add root times the old coefficients.
      for (int j = 0; j < d; ++j) {
        g[j] = gfMul(g[j], root);
        if (j + 1 < d) g[j] ^= g[j + 1];
      }
      root = gfMul(root, 2);
    }
  }
  return gens;
}
constexpr Generators kGenerators = makeGenerators();

// The 15 format bits for level M (indicator 00) and each mask: BCH(15,5) code, then XOR 0x5412
// so that no format pattern is all light.
constexpr std::array<uint32_t, 8> makeFormatBits() {
  std::array<uint32_t, 8> t{};
  for (uint32_t mask = 0; mask < 8; ++mask) {
    const uint32_t data = (0u << 3) | mask;
    uint32_t rem = data;
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    t[mask] = ((data << 10) | rem) ^ 0x5412;
  }
  return t;
}
constexpr std::array<uint32_t, 8> kFormatBits = makeFormatBits();

// The 18 version bits of versions 7 and up: BCH(18,6) code of the version number.
constexpr uint32_t versionBits(int version) {
  uint32_t rem = static_cast<uint32_t>(version);
  for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
  return (static_cast<uint32_t>(version) << 12) | rem;
}

// Modules left for codewords (data, EC and remainder bits) once the function patterns
// and the format and version areas are taken.
constexpr int rawDataModules(int version) {
  int result = (16 * version + 128) * version + 64;
  if (version >= 2) {
    const int numAlign = version / 7 + 2;
    result -= (25 * numAlign - 10) * numAlign - 55;
    if (version >= 7) result -= 36;
  }
  return result;
}

constexpr int dataCodewordCount(int version) {
  return rawDataModules(version) / 8 - kEccPerBlock[version] * kNumBlocks[version];
}

// Centre coordinates of the alignment patterns, the same along both axes. The first is
// always 6 and the last size - 7; the ones between are evenly spaced by an even step.
int alignmentPositions(int version, std::array<int, 7>& out) {
  if (version == 1) return 0;
  const int num = version / 7 + 2;
  const int step = (version * 8 + num * 3 + 5) / (num * 4 - 4) * 2;
  out[0] = 6;
  for (int i = num - 1, pos = version * 4 + 10; i >= 1; --i, pos -= step) out[i] = pos;
  return num;
}

// ---- Segments -------------------------------------------------------------------------------

int modeIndex(Mode m) {
  return static_cast<int>(m);
}

// Bits of the data part of n characters in a mode.
int64_t dataBits(Mode mode, std::size_t n) {
  const auto count = static_cast<int64_t>(n);
  switch (mode) {
    case Mode::kNumeric:
      return 10 * (count / 3) + (count % 3 == 0 ? 0 : count % 3 == 1 ? 4 : 7);
    case Mode::kAlphanumeric:
      return 11 * (count / 2) + 6 * (count % 2);
    case Mode::kByte:
      return 8 * count;
  }
  return 0;
}

// Bit length of a segment in a version range, or -1 when the count field cannot hold n.
int64_t segmentBits(Mode mode, std::size_t n, const VersionRange& range) {
  const int width = range.countBits[modeIndex(mode)];
  if (n > (std::size_t{1} << width) - 1) return -1;
  return 4 + width + dataBits(mode, n);
}

// Splits the text into maximal runs of bytes of one class.
std::vector<Segment> classRuns(std::string_view text, Mode& highest) {
  std::vector<Segment> runs;
  highest = Mode::kNumeric;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const Mode c = kByteClass[static_cast<uint8_t>(text[i])];
    if (c > highest) highest = c;
    if (!runs.empty() && runs.back().mode == c) {
      ++runs.back().count;
    } else {
      runs.push_back({c, i, 1});
    }
  }
  return runs;
}

// Chooses the segments for one version range. Returns their total bit length, or -1 when
// some count needed on the way does not fit that range's count field (the range then fails).
int64_t segmentsForRange(std::string_view text, const std::vector<Segment>& runs, Mode highest,
                         const VersionRange& range, std::vector<Segment>& out) {
  out.clear();
  int64_t total = 0;
  std::size_t i = 0;
  while (i < runs.size()) {
    Segment seg = runs[i++];
    int64_t segBits = segmentBits(seg.mode, seg.count, range);
    if (segBits < 0) return -1;
    // Absorb following runs of a class no higher than the segment's while that is strictly
    // cheaper than giving the run a segment (and its header) of its own.
    while (i < runs.size() && runs[i].mode <= seg.mode) {
      const int64_t merged = segmentBits(seg.mode, seg.count + runs[i].count, range);
      const int64_t own = segmentBits(runs[i].mode, runs[i].count, range);
      if (merged < 0 || own < 0) return -1;
      if (!(merged < segBits + own)) break;
      seg.count += runs[i].count;
      segBits = merged;
      ++i;
    }
    out.push_back(seg);
    total += segBits;
  }
  if (text.empty()) return 0;
  // One segment of the highest class wins whenever it is not longer.
  const int64_t single = segmentBits(highest, text.size(), range);
  if (single < 0) return -1;
  if (single <= total) {
    out.assign(1, Segment{highest, 0, text.size()});
    total = single;
  }
  return total;
}

// Writes bits most significant first into a zeroed byte buffer.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : out_(out) {}
  void put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i, ++pos_) {
      if ((value >> i) & 1) out_[pos_ >> 3] |= static_cast<uint8_t>(0x80 >> (pos_ & 7));
    }
  }
  void skip(int count) { pos_ += count; }
  int position() const { return pos_; }

 private:
  uint8_t* out_;
  int pos_ = 0;
};

void writeSegment(std::string_view text, const Segment& seg, int countWidth, BitWriter& w) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + seg.begin;
  const std::size_t n = seg.count;
  w.put(kModeIndicator[modeIndex(seg.mode)], 4);
  w.put(static_cast<uint32_t>(n), countWidth);
  switch (seg.mode) {
    case Mode::kNumeric: {
      // Three digits to 10 bits; a final one or two to 4 or 7.
      std::size_t i = 0;
      for (; i + 3 <= n; i += 3)
        w.put((p[i] - '0') * 100 + (p[i + 1] - '0') * 10 + (p[i + 2] - '0'), 10);
      if (n - i == 2) w.put((p[i] - '0') * 10 + (p[i + 1] - '0'), 7);
      if (n - i == 1) w.put(p[i] - '0', 4);
      break;
    }
    case Mode::kAlphanumeric: {
      // Pairs to 11 bits as 45 * first + second; a final single character to 6.
      std::size_t i = 0;
      for (; i + 2 <= n; i += 2) {
        assert(kAlphanumericValue[p[i]] >= 0 && kAlphanumericValue[p[i + 1]] >= 0);
        w.put(kAlphanumericValue[p[i]] * 45 + kAlphanumericValue[p[i + 1]], 11);
      }
      if (i < n) w.put(kAlphanumericValue[p[i]], 6);
      break;
    }
    case Mode::kByte:
      for (std::size_t i = 0; i < n; ++i) w.put(p[i], 8);
      break;
  }
}

// ---- Error correction -----------------------------------------------------------------------

// The remainder of data(x) * x^degree modulo the generator, by polynomial long division.
void rsRemainder(const uint8_t* data, int len, int degree, uint8_t* out) {
  assert(degree >= 1 && degree <= kMaxEccDegree);
  const auto& gen = kGenerators[degree];
  std::array<uint8_t, kMaxEccDegree> genLog{};
  for (int j = 0; j < degree; ++j) genLog[j] = kGf.log[gen[j]];  // no coefficient is zero
  std::memset(out, 0, static_cast<std::size_t>(degree));
  for (int i = 0; i < len; ++i) {
    const uint8_t factor = data[i] ^ out[0];
    std::memmove(out, out + 1, static_cast<std::size_t>(degree - 1));
    out[degree - 1] = 0;
    if (factor == 0) continue;
    const int logFactor = kGf.log[factor];
    for (int j = 0; j < degree; ++j) out[j] ^= kGf.exp[genLog[j] + logFactor];
  }
}

// Splits the data codewords into the version's blocks, adds each block's EC codewords and
// interleaves them: data codeword i of every block in turn, then EC codeword i of every block.
// Short blocks come first and have one data codeword less than the long ones.
void addEccAndInterleave(int version, const uint8_t* data, std::vector<uint8_t>& out) {
  const int numBlocks = kNumBlocks[version];
  const int eccLen = kEccPerBlock[version];
  const int rawCodewords = rawDataModules(version) / 8;
  const int numShort = numBlocks - rawCodewords % numBlocks;
  const int shortData = rawCodewords / numBlocks - eccLen;

  std::array<uint8_t, 49 * 30> ecc;
  std::array<int, 50> offsets;
  int offset = 0;
  for (int b = 0; b < numBlocks; ++b) {
    const int len = shortData + (b < numShort ? 0 : 1);
    offsets[b] = offset;
    rsRemainder(data + offset, len, eccLen, &ecc[static_cast<std::size_t>(b) * eccLen]);
    offset += len;
  }
  assert(offset == dataCodewordCount(version));

  out.resize(static_cast<std::size_t>(rawCodewords));
  std::size_t k = 0;
  for (int i = 0; i <= shortData; ++i) {
    for (int b = 0; b < numBlocks; ++b) {
      if (i < shortData || b >= numShort) out[k++] = data[offsets[b] + i];
    }
  }
  for (int i = 0; i < eccLen; ++i) {
    for (int b = 0; b < numBlocks; ++b) out[k++] = ecc[static_cast<std::size_t>(b) * eccLen + i];
  }
  assert(k == out.size());
}

// ---- Drawing --------------------------------------------------------------------------------

// A square grid of bytes, 1 = dark, with a second grid marking the function modules.
struct Canvas {
  int size;
  uint8_t* modules;
  uint8_t* isFunction;

  void setFunction(int x, int y, bool dark) {
    const std::size_t i = static_cast<std::size_t>(y) * size + x;
    modules[i] = dark ? 1 : 0;
    isFunction[i] = 1;
  }
};

void drawFinder(Canvas& c, int cx, int cy) {
  // The 7x7 finder plus its one-module light separator, clipped at the symbol's edge.
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      const int x = cx + dx, y = cy + dy;
      if (x < 0 || x >= c.size || y < 0 || y >= c.size) continue;
      const int dist = std::max(std::abs(dx), std::abs(dy));
      c.setFunction(x, y, dist != 2 && dist != 4);
    }
  }
}

void drawAlignment(Canvas& c, int cx, int cy) {
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx)
      c.setFunction(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
  }
}

// Both copies of the format bits, and the dark module beside the lower-left finder.
void drawFormat(Canvas& c, int mask) {
  const uint32_t bits = kFormatBits[mask];
  auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
  const int n = c.size;
  // Around the top-left finder: down column 8 (skipping the timing row), then left along row 8.
  for (int i = 0; i <= 5; ++i) c.setFunction(8, i, bit(i));
  c.setFunction(8, 7, bit(6));
  c.setFunction(8, 8, bit(7));
  c.setFunction(7, 8, bit(8));
  for (int i = 9; i < 15; ++i) c.setFunction(14 - i, 8, bit(i));
  // Split between the top-right and bottom-left finders.
  for (int i = 0; i < 8; ++i) c.setFunction(n - 1 - i, 8, bit(i));
  for (int i = 8; i < 15; ++i) c.setFunction(8, n - 15 + i, bit(i));
  c.setFunction(8, n - 8, true);
}

// Two 6x3 copies of the version bits, beside the top-right and bottom-left finders.
void drawVersion(Canvas& c, int version) {
  if (version < 7) return;
  const uint32_t bits = versionBits(version);
  for (int i = 0; i < 18; ++i) {
    const bool dark = ((bits >> i) & 1) != 0;
    const int a = c.size - 11 + i % 3, b = i / 3;
    c.setFunction(a, b, dark);
    c.setFunction(b, a, dark);
  }
}

void drawFunctionPatterns(Canvas& c, int version) {
  const int n = c.size;
  for (int i = 0; i < n; ++i) {
    c.setFunction(6, i, i % 2 == 0);
    c.setFunction(i, 6, i % 2 == 0);
  }
  drawFinder(c, 3, 3);
  drawFinder(c, n - 4, 3);
  drawFinder(c, 3, n - 4);
  std::array<int, 7> pos;
  const int num = alignmentPositions(version, pos);
  for (int i = 0; i < num; ++i) {
    for (int j = 0; j < num; ++j) {
      // The three corners that hold finders get none.
      if ((i == 0 && j == 0) || (i == 0 && j == num - 1) || (i == num - 1 && j == 0)) continue;
      drawAlignment(c, pos[i], pos[j]);
    }
  }
  drawFormat(c, 0);  // reserves the area; the real bits follow the mask choice
  drawVersion(c, version);
}

// Places the codewords' bits in two-module-wide columns zigzagging up and down from the right,
// skipping the vertical timing column; modules left over (remainder bits) stay light.
void drawCodewords(Canvas& c, const std::vector<uint8_t>& codewords) {
  const int n = c.size;
  const std::size_t totalBits = codewords.size() * 8;
  std::size_t i = 0;
  for (int right = n - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    const bool upward = ((right + 1) & 2) == 0;
    for (int vert = 0; vert < n; ++vert) {
      const int y = upward ? n - 1 - vert : vert;
      for (int j = 0; j < 2; ++j) {
        const int x = right - j;
        const std::size_t idx = static_cast<std::size_t>(y) * n + x;
        if (c.isFunction[idx]) continue;
        if (i < totalBits) {
          c.modules[idx] = (codewords[i >> 3] >> (7 - (i & 7))) & 1;
          ++i;
        }
      }
    }
  }
  assert(i == totalBits);
}

bool maskBit(int mask, int x, int y) {
  switch (mask) {
    case 0:
      return (x + y) % 2 == 0;
    case 1:
      return y % 2 == 0;
    case 2:
      return x % 3 == 0;
    case 3:
      return (x + y) % 3 == 0;
    case 4:
      return (x / 3 + y / 2) % 2 == 0;
    case 5:
      return x * y % 2 + x * y % 3 == 0;
    case 6:
      return (x * y % 2 + x * y % 3) % 2 == 0;
    case 7:
      return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
  assert(false);
  return false;
}

// XORs a mask onto the data modules; applying it twice undoes it.
void applyMask(Canvas& c, int mask) {
  const int n = c.size;
  for (int y = 0; y < n; ++y) {
    uint8_t* row = c.modules + static_cast<std::size_t>(y) * n;
    const uint8_t* fn = c.isFunction + static_cast<std::size_t>(y) * n;
    for (int x = 0; x < n; ++x) {
      if (!fn[x] && maskBit(mask, x, y)) row[x] ^= 1;
    }
  }
}

// ---- Penalty --------------------------------------------------------------------------------

constexpr int kRunPenaltyMin = 6;
constexpr int kBlockPenalty = 3;
constexpr int kFinderPenalty = 40;
constexpr unsigned kFinderDarkFirst = 0x05D;   // 00001011101
constexpr unsigned kFinderLightFirst = 0x5D0;  // 10111010000
constexpr unsigned kFinderReset = 0x0FF;       // 00011111111
constexpr unsigned kFinderTail = 0x5D;         // 1011101

// Runs and finder-like patterns along one row or column.
int scoreLine(const uint8_t* line, int n) {
  int score = 0;
  int run = 0;
  uint8_t runColour = 2;
  unsigned window = 0;  // the last eleven modules, newest in bit 0; light before the line starts
  for (int x = 0; x < n; ++x) {
    const uint8_t m = line[x];
    if (m == runColour) {
      ++run;
    } else {
      if (run >= kRunPenaltyMin) score += run - 2;
      runColour = m;
      run = 1;
    }
    window = ((window << 1) | m) & 0x7FF;
    if (window == kFinderDarkFirst || window == kFinderLightFirst) {
      score += kFinderPenalty;
      window = kFinderReset;
    } else if (x == n - 1 && (window & 0x7F) == kFinderTail) {
      // The quiet zone beyond the edge completes a light area after the pattern.
      score += kFinderPenalty;
    }
  }
  if (run >= kRunPenaltyMin) score += run - 2;
  return score;
}

// The total penalty of a grid; `scratch` holds size * size bytes for its transpose.
int scoreSymbol(const uint8_t* modules, int n, uint8_t* scratch) {
  int score = 0;
  int dark = 0;
  for (int y = 0; y < n; ++y) {
    const uint8_t* row = modules + static_cast<std::size_t>(y) * n;
    score += scoreLine(row, n);
    for (int x = 0; x < n; ++x) {
      dark += row[x];
      scratch[static_cast<std::size_t>(x) * n + y] = row[x];
    }
    if (y + 1 < n) {
      const uint8_t* next = row + n;
      for (int x = 0; x + 1 < n; ++x) {
        const uint8_t m = row[x];
        if (m == row[x + 1] && m == next[x] && m == next[x + 1]) score += kBlockPenalty;
      }
    }
  }
  // Columns, read top to bottom as rows of the transpose.
  for (int x = 0; x < n; ++x) score += scoreLine(scratch + static_cast<std::size_t>(x) * n, n);
  // Balance of dark and light, in steps of one twentieth of the symbol; divisions truncate.
  const int total = n * n;
  score += 10 * (std::abs(total / 2 - dark) / (total / 20));
  return score;
}

}  // namespace

Mode byteClass(uint8_t b) {
  return kByteClass[b];
}

int dataCapacityBits(int version) {
  assert(version >= QrCode::kMinVersion && version <= QrCode::kMaxVersion);
  return dataCodewordCount(version) * 8;
}

std::vector<uint8_t> reedSolomonCodewords(const std::vector<uint8_t>& data, int degree) {
  std::vector<uint8_t> out(static_cast<std::size_t>(degree));
  rsRemainder(data.data(), static_cast<int>(data.size()), degree, out.data());
  return out;
}

Result<QrCode> QrCode::encodeText(std::string_view text, int mask) {
  // Even digits take more than 10 bits per three, so nothing longer than this can fit in
  // version 40; stop before building runs for an arbitrarily long text.
  constexpr std::size_t kNoVersionHolds = 5600;
  if (text.size() > kNoVersionHolds) return fail("data too long");

  Mode highest;
  const std::vector<Segment> runs = classRuns(text, highest);

  // Each range segments the text with its own count widths; the first version (lowest range
  // first) whose data capacity holds the segments wins. The terminator is not counted.
  QrCode qr;
  const VersionRange* chosenRange = nullptr;
  for (const VersionRange& range : kRanges) {
    const int64_t bits = segmentsForRange(text, runs, highest, range, qr.segments_);
    if (bits < 0) continue;
    for (int v = range.first; v <= range.last; ++v) {
      if (bits <= dataCapacityBits(v)) {
        qr.version_ = v;
        qr.dataBits_ = static_cast<int>(bits);
        chosenRange = &range;
        break;
      }
    }
    if (chosenRange != nullptr) break;
  }
  if (chosenRange == nullptr) return fail("data too long");

  const int version = qr.version_;
  const int n = version * 4 + 17;
  qr.size_ = n;

  // Data codewords: segments, terminator (shortened at the very end), zero bits to the next
  // byte boundary, then alternating pad codewords.
  const int capacityBytes = dataCodewordCount(version);
  std::vector<uint8_t> data(static_cast<std::size_t>(capacityBytes), 0);
  BitWriter w(data.data());
  for (const Segment& seg : qr.segments_) {
    writeSegment(text, seg, chosenRange->countBits[modeIndex(seg.mode)], w);
  }
  assert(w.position() == qr.dataBits_);
  w.skip(std::min(4, capacityBytes * 8 - w.position()));
  w.skip((8 - w.position() % 8) % 8);
  for (int i = w.position() / 8, pad = 0; i < capacityBytes; ++i, pad ^= 1) {
    data[static_cast<std::size_t>(i)] = pad == 0 ? 0xEC : 0x11;
  }

  addEccAndInterleave(version, data.data(), qr.codewords_);

  // One buffer for the isFunction map, a masked candidate and the scorer's transpose.
  const std::size_t cells = static_cast<std::size_t>(n) * n;
  qr.modules_.assign(cells, 0);
  std::vector<uint8_t> work(cells * 3, 0);
  Canvas canvas{n, qr.modules_.data(), work.data()};
  drawFunctionPatterns(canvas, version);
  drawCodewords(canvas, qr.codewords_);

  if (mask < 0 || mask > 7) {
    // Try every mask on a copy; the lowest penalty wins, the lowest reference among equals.
    Canvas candidate{n, work.data() + cells, work.data()};
    uint8_t* scratch = work.data() + 2 * cells;
    int bestScore = 0;
    mask = -1;
    for (int m = 0; m < 8; ++m) {
      std::memcpy(candidate.modules, qr.modules_.data(), cells);
      applyMask(candidate, m);
      drawFormat(candidate, m);
      const int score = scoreSymbol(candidate.modules, n, scratch);
      if (mask < 0 || score < bestScore) {
        bestScore = score;
        mask = m;
      }
    }
  }
  qr.mask_ = mask;
  applyMask(canvas, mask);
  drawFormat(canvas, mask);
  return qr;
}

int penaltyScore(std::span<const uint8_t> modules, int size) {
  assert(size >= 5 && modules.size() == static_cast<std::size_t>(size) * size);
  std::vector<uint8_t> scratch(modules.size());
  return scoreSymbol(modules.data(), size, scratch.data());
}

int QrCode::penaltyScore() const {
  return qr::penaltyScore(modules_, size_);
}

}  // namespace qs::qr
