#include "qr/qr.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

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

// Writes bits most significant first into a byte buffer, a byte at a time.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : out_(out) {}
  void put(uint32_t value, int count) {
    assert(count >= 0 && count <= 16 && (count == 16 || value < (1u << count)));
    acc_ = (acc_ << count) | value;
    pending_ += count;
    while (pending_ >= 8) {
      pending_ -= 8;
      out_[bytes_++] = static_cast<uint8_t>(acc_ >> pending_);
    }
  }
  int position() const { return bytes_ * 8 + pending_; }
  int bytes() const { return bytes_; }

 private:
  uint8_t* out_;
  uint64_t acc_ = 0;
  int bytes_ = 0;
  int pending_ = 0;  // bits in acc_ not yet written, fewer than 8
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

// Both copies of the format bits, and the dark module beside the lower-left finder, drawn
// through set(x, y, dark).
template <class Set>
void drawFormatBits(int n, int mask, Set&& set) {
  const uint32_t bits = kFormatBits[mask];
  auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
  // Around the top-left finder: down column 8 (skipping the timing row), then left along row 8.
  for (int i = 0; i <= 5; ++i) set(8, i, bit(i));
  set(8, 7, bit(6));
  set(8, 8, bit(7));
  set(7, 8, bit(8));
  for (int i = 9; i < 15; ++i) set(14 - i, 8, bit(i));
  // Split between the top-right and bottom-left finders.
  for (int i = 0; i < 8; ++i) set(n - 1 - i, 8, bit(i));
  for (int i = 8; i < 15; ++i) set(8, n - 15 + i, bit(i));
  set(8, n - 8, true);
}

void drawFormat(Canvas& c, int mask) {
  drawFormatBits(c.size, mask, [&c](int x, int y, bool dark) { c.setFunction(x, y, dark); });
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

// The order in which codeword bits fill the data modules: two-module-wide columns zigzagging
// up and down from the right, skipping the vertical timing column. Each entry is y << 8 | x.
// Modules beyond the last codeword (remainder bits) stay light.
std::vector<uint16_t> placementOrder(const Canvas& c) {
  const int n = c.size;
  std::vector<uint16_t> order;
  order.reserve(static_cast<std::size_t>(n) * n);
  for (int right = n - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    const bool upward = ((right + 1) & 2) == 0;
    for (int vert = 0; vert < n; ++vert) {
      const int y = upward ? n - 1 - vert : vert;
      for (int j = 0; j < 2; ++j) {
        const int x = right - j;
        if (!c.isFunction[static_cast<std::size_t>(y) * n + x])
          order.push_back(static_cast<uint16_t>(y << 8 | x));
      }
    }
  }
  return order;
}

// Data mask patterns 000 to 111: true where the mask inverts module (x, y), x the column.
constexpr bool maskBit(int mask, int x, int y) {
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

// ---- Penalty --------------------------------------------------------------------------------
//
// Candidates are scored as bit matrices: a line of up to 192 modules in three words, bit x of
// the line in word x / 64 at position x % 64, 1 = dark. The rules that walk along a line are
// evaluated for all columns at once while stepping down the rows; rows are scored the same
// way on the transpose.

constexpr int kMaxSize = 4 * QrCode::kMaxVersion + 17;
constexpr int kLineWords = QrCode::kWordsPerRow;
static_assert(kLineWords * 64 >= kMaxSize);

using Line = std::array<uint64_t, kLineWords>;
using Matrix = std::array<Line, kLineWords * 64>;

constexpr int kBlockPenalty = 3;
constexpr int kFinderPenalty = 40;
// Finder-like windows of eleven modules as bits, the newest module in bit 0:
// 00001011101 and 10111010000 read oldest first; a match leaves the window at 00011111111.
constexpr unsigned kFinderDarkFirst = 0x05D;
constexpr unsigned kFinderLightFirst = 0x5D0;
constexpr unsigned kFinderReset = 0x0FF;
// 1011101: the line's last seven modules that count when the line ends right after them.
constexpr unsigned kFinderTail = 0x5D;

// std::popcount is a library call without -mpopcnt; this stays inline.
inline int popcount64(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

int popcount(const Line& l, int words) {
  int c = 0;
  for (int w = 0; w < words; ++w) c += popcount64(l[w]);
  return c;
}

// Bits x < n set.
Line lineMask(int n) {
  Line m{};
  for (int w = 0; w < kLineWords; ++w) {
    const int bits = std::clamp(n - 64 * w, 0, 64);
    m[w] = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  }
  return m;
}

// The columns (bits) whose window `age` (age[k]: the module read k steps ago) reads `pattern`.
template <unsigned Pattern, int Length>
inline uint64_t windowMatches(const uint64_t* age) {
  uint64_t m = ~uint64_t{0};
  for (int k = 0; k < Length; ++k) m &= ((Pattern >> k) & 1) ? age[k] : ~age[k];
  return m;
}

// Every column of `rows` read from top to bottom, 64 columns at a time: runs (rule 1) and
// finder-like patterns (rule 3).
int scoreColumns(const Line* rows, int n) {
  const int words = (n + 63) / 64;
  const Line valid = lineMask(n);
  int score = 0;
  for (int w = 0; w < words; ++w) {
    // Runs: a run of L >= 6 scores L - 2, which is its number of six-module windows (L - 5)
    // plus 3 for the window that starts it. same[y]: row y equals row y + 1.
    std::array<uint64_t, kMaxSize> same;
    for (int y = 0; y + 1 < n; ++y) same[y] = ~(rows[y][w] ^ rows[y + 1][w]) & valid[w];
    for (int y = 0; y + 6 <= n; ++y) {
      const uint64_t six = same[y] & same[y + 1] & same[y + 2] & same[y + 3] & same[y + 4];
      const uint64_t start = y == 0 ? six : six & ~same[y - 1];
      score += popcount64(six) + 3 * popcount64(start);
    }

    // Finder-like patterns: the window of the last eleven modules of each column as eleven
    // bit planes, light before the first row.
    uint64_t age[11] = {};
    for (int y = 0; y < n; ++y) {
      for (int k = 10; k > 0; --k) age[k] = age[k - 1];
      age[0] = rows[y][w];
      const uint64_t hit =
          (windowMatches<kFinderDarkFirst, 11>(age) | windowMatches<kFinderLightFirst, 11>(age)) &
          valid[w];
      if (hit != 0) {
        score += kFinderPenalty * popcount64(hit);
        for (int k = 0; k < 11; ++k) {
          age[k] = ((kFinderReset >> k) & 1) ? age[k] | hit : age[k] & ~hit;
        }
      }
      // At the end of the line, the quiet zone beyond the edge makes the light area.
      if (y == n - 1) {
        score += kFinderPenalty * popcount64(windowMatches<kFinderTail, 7>(age) & ~hit & valid[w]);
      }
    }
  }
  return score;
}

// out[x] bit y = in[y] bit x, in 64 x 64 blocks.
void transpose(const Line* in, int n, Line* out) {
  const int words = (n + 63) / 64;
  std::array<uint64_t, 64> block;
  for (int bi = 0; bi < words; ++bi) {    // block row: in rows 64 bi ..
    for (int bj = 0; bj < words; ++bj) {  // block column: in word bj
      for (int i = 0; i < 64; ++i) {
        const int y = 64 * bi + i;
        block[i] = y < n ? in[y][bj] : 0;
      }
      // Swap ever smaller off-diagonal sub-blocks.
      uint64_t m = 0x00000000FFFFFFFFull;
      for (int j = 32; j != 0; j >>= 1, m ^= (m << j)) {
        for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
          const uint64_t t = ((block[k] >> j) ^ block[k | j]) & m;
          block[k] ^= t << j;
          block[k | j] ^= t;
        }
      }
      for (int i = 0; i < 64; ++i) {
        const int x = 64 * bj + i;
        if (x < n) out[x][bi] = block[i];
      }
    }
  }
}

// The total penalty of a candidate; `cols` is scratch for the transpose.
int scoreMatrix(const Line* rows, int n, Line* cols) {
  const int words = (n + 63) / 64;
  const Line valid = lineMask(n);
  int score = scoreColumns(rows, n);
  transpose(rows, n, cols);
  score += scoreColumns(cols, n);

  // Blocks: module (x, y) equals its right, lower and lower-right neighbours.
  int dark = 0;
  for (int y = 0; y < n; ++y) {
    dark += popcount(rows[y], words);
    if (y + 1 == n) break;
    for (int w = 0; w < words; ++w) {
      const uint64_t down = ~(rows[y][w] ^ rows[y + 1][w]);
      const uint64_t next = w + 1 < words ? rows[y][w + 1] : 0;
      const uint64_t right = ~(rows[y][w] ^ ((rows[y][w] >> 1) | (next << 63)));
      const uint64_t downNext = w + 1 < words ? ~(rows[y][w + 1] ^ rows[y + 1][w + 1]) : 0;
      const uint64_t downRight = (down >> 1) | (downNext << 63);
      // x + 1 must lie inside the line.
      const uint64_t inside =
          valid[w] & ((valid[w] >> 1) | ((w + 1 < words ? valid[w + 1] : 0) << 63));
      score += kBlockPenalty * popcount64(down & right & downRight & inside);
    }
  }
  // Balance of dark and light, in steps of one twentieth of the symbol; divisions truncate.
  const int total = n * n;
  score += 10 * (std::abs(total / 2 - dark) / (total / 20));
  return score;
}

// Mask patterns repeat every 12 rows (lcm of the periods 2, 3 and 4 in y); one line each for
// x up to the widest symbol.
using MaskLines = std::array<std::array<Line, 12>, 8>;
constexpr MaskLines makeMaskLines() {
  MaskLines t{};
  for (int m = 0; m < 8; ++m) {
    for (int y = 0; y < 12; ++y) {
      for (int x = 0; x < kLineWords * 64; ++x) {
        if (maskBit(m, x, y)) t[m][y][x / 64] |= uint64_t{1} << (x % 64);
      }
    }
  }
  return t;
}
constexpr MaskLines kMaskLines = makeMaskLines();

void setBit(Line& line, int x, bool dark) {
  const uint64_t bit = uint64_t{1} << (x % 64);
  if (dark) {
    line[x / 64] |= bit;
  } else {
    line[x / 64] &= ~bit;
  }
}

// The byte grid as bit lines.
void packRows(const uint8_t* modules, int n, Line* rows) {
  for (int y = 0; y < n; ++y) {
    rows[y] = Line{};
    const uint8_t* row = modules + static_cast<std::size_t>(y) * n;
    for (int x = 0; x < n; ++x) {
      if (row[x]) rows[y][x / 64] |= uint64_t{1} << (x % 64);
    }
  }
}

// What every symbol of a version shares, built once per version on first use: the function
// patterns (format area light), the data modules and the placement order.
struct VersionTemplate {
  Matrix functionRows;
  Matrix dataRows;
  std::vector<uint16_t> order;
};

const VersionTemplate& versionTemplate(int version) {
  static std::array<std::once_flag, QrCode::kMaxVersion + 1> once;
  static std::array<std::unique_ptr<VersionTemplate>, QrCode::kMaxVersion + 1> templates;
  std::call_once(once[version], [version] {
    const int n = 4 * version + 17;
    const std::size_t cells = static_cast<std::size_t>(n) * n;
    std::vector<uint8_t> modules(cells, 0), isFunction(cells, 0);
    Canvas canvas{n, modules.data(), isFunction.data()};
    drawFunctionPatterns(canvas, version);
    auto t = std::make_unique<VersionTemplate>();
    packRows(modules.data(), n, t->functionRows.data());
    t->order = placementOrder(canvas);
    assert(static_cast<int>(t->order.size()) == rawDataModules(version));
    for (std::size_t i = 0; i < cells; ++i) isFunction[i] ^= 1;
    packRows(isFunction.data(), n, t->dataRows.data());
    templates[version] = std::move(t);
  });
  return *templates[version];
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
  w.put(0, std::min(4, capacityBytes * 8 - w.position()));
  w.put(0, (8 - w.position() % 8) % 8);
  assert(w.position() == 8 * w.bytes());
  for (int i = w.bytes(), pad = 0; i < capacityBytes; ++i, pad ^= 1) {
    data[static_cast<std::size_t>(i)] = pad == 0 ? 0xEC : 0x11;
  }

  addEccAndInterleave(version, data.data(), qr.codewords_);

  // The unmasked symbol as bit lines; each mask then costs a few word operations per row.
  const VersionTemplate& tpl = versionTemplate(version);
  struct Work {
    Matrix base, candidate, best, cols;
  };
  auto work = std::make_unique<Work>();
  work->base = tpl.functionRows;
  for (std::size_t i = 0; i < qr.codewords_.size() * 8; ++i) {
    if ((qr.codewords_[i >> 3] >> (7 - (i & 7))) & 1) {
      const int y = tpl.order[i] >> 8, x = tpl.order[i] & 0xFF;
      work->base[y][x / 64] |= uint64_t{1} << (x % 64);
    }
  }

  const bool chooseMask = mask < 0 || mask > 7;
  int bestScore = 0;
  for (int m = chooseMask ? 0 : mask; m < (chooseMask ? 8 : mask + 1); ++m) {
    Line* cand = work->candidate.data();
    for (int y = 0; y < n; ++y) {
      for (int w = 0; w < kLineWords; ++w) {
        cand[y][w] = work->base[y][w] ^ (kMaskLines[m][y % 12][w] & tpl.dataRows[y][w]);
      }
    }
    drawFormatBits(n, m, [cand](int x, int y, bool dark) { setBit(cand[y], x, dark); });
    // The lowest penalty wins; among equal scores the lowest mask, the one tried first.
    const int score = chooseMask ? scoreMatrix(cand, n, work->cols.data()) : 0;
    if (m == (chooseMask ? 0 : mask) || score < bestScore) {
      bestScore = score;
      qr.mask_ = m;
      std::swap(work->candidate, work->best);
    }
  }
  qr.modules_.resize(static_cast<std::size_t>(n) * kLineWords);
  std::memcpy(qr.modules_.data(), work->best.data(), qr.modules_.size() * sizeof(uint64_t));
  return qr;
}

int penaltyScore(std::span<const uint8_t> modules, int size) {
  assert(size >= 5 && size <= kMaxSize && modules.size() == static_cast<std::size_t>(size) * size);
  auto rows = std::make_unique<Matrix>();
  auto cols = std::make_unique<Matrix>();
  packRows(modules.data(), size, rows->data());
  return scoreMatrix(rows->data(), size, cols->data());
}

int QrCode::penaltyScore() const {
  auto rows = std::make_unique<Matrix>();
  auto cols = std::make_unique<Matrix>();
  std::memcpy(rows->data(), modules_.data(), modules_.size() * sizeof(uint64_t));
  return scoreMatrix(rows->data(), size_, cols->data());
}

}  // namespace qs::qr
