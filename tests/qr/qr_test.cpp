#include "qr/qr.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qs::qr {
namespace {

constexpr Mode N = Mode::kNumeric;
constexpr Mode A = Mode::kAlphanumeric;
constexpr Mode B = Mode::kByte;

std::string digits(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

using Parts = std::vector<std::pair<Mode, std::string>>;

Parts partsOf(const QrCode& code, const std::string& text) {
  Parts parts;
  for (const Segment& s : code.segments())
    parts.emplace_back(s.mode, text.substr(s.begin, s.count));
  return parts;
}

TEST(QrSegments, ChoiceBitsAndVersion) {
  struct Case {
    const char* name;
    std::string text;
    Parts parts;
    int bits;
    int version;
  };
  const std::string letters180(180, 'a'), letters181(181, 'a');
  const std::string letters1059(1059, 'a'), letters1060(1060, 'a');
  const std::string letters2331(2331, 'a');
  const Case cases[] = {
      {"worked example",
       "http://10.0.0.7:8080/q/12345678",
       {{B, "http://10.0.0.7:"}, {N, "8080"}, {A, "/"}, {B, "q/"}, {N, "12345678"}},
       256,
       3},
      {"digits only", "01234567", {{N, "01234567"}}, 41, 1},
      {"alphanumeric only", "HELLO WORLD", {{A, "HELLO WORLD"}}, 74, 1},
      {"short digit run absorbed into bytes", "a1", {{B, "a1"}}, 28, 1},
      // Absorbing "123" costs exactly what its own segment costs, so it is not absorbed, but
      // one byte segment of equal length then replaces the two.
      {"equal length single segment wins", "a123", {{B, "a123"}}, 44, 1},
      // Absorbing seven digits into "A" costs exactly their own segment: strict, so kept apart;
      // the single byte segment (84 bits) is longer than the three (77).
      {"absorption needs strictly fewer bits",
       "A1234567a",
       {{A, "A"}, {N, "1234567"}, {B, "a"}},
       77,
       1},
      {"digits inside alphanumeric absorbed", "AB12CD", {{A, "AB12CD"}}, 46, 1},
      {"six capitals stay out of a byte segment", "aABCDEF", {{B, "a"}, {A, "ABCDEF"}}, 66, 1},
      {"long digit run after a byte", "a" + digits(20), {{B, "a"}, {N, digits(20)}}, 101, 1},
      // 1034 bits would fit version 8, but the single byte segment of 301 characters cannot be
      // counted in 8 bits, so versions 1-9 fail as a whole.
      {"count overflow fails the range", digits(300) + "a", {{N, digits(300)}, {B, "a"}}, 1044, 10},
      {"digits fill version 1 exactly", digits(34), {{N, digits(34)}}, 128, 1},
      {"one digit more", digits(35), {{N, digits(35)}}, 131, 2},
      {"bytes fill version 9", letters180, {{B, letters180}}, 1452, 9},
      {"wider count moves to version 10", letters181, {{B, letters181}}, 1468, 10},
      {"bytes fill version 26", letters1059, {{B, letters1059}}, 8492, 26},
      {"next range", letters1060, {{B, letters1060}}, 8500, 27},
      {"largest byte text", letters2331, {{B, letters2331}}, 18668, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<QrCode> code = QrCode::encodeText(c.text);
    ASSERT_TRUE(code.ok()) << code.message();
    EXPECT_EQ(partsOf(*code, c.text), c.parts);
    EXPECT_EQ(code->dataBitLength(), c.bits);
    EXPECT_EQ(code->version(), c.version);
    EXPECT_EQ(code->size(), 4 * c.version + 17);
  }
}

TEST(QrSegments, TooLong) {
  const std::string cases[] = {
      std::string(2332, 'a'),
      digits(5597),  // one digit past version 40 at level M
      std::string(100000, '0'),
  };
  for (const std::string& text : cases) {
    Result<QrCode> code = QrCode::encodeText(text);
    ASSERT_FALSE(code.ok()) << text.size();
    EXPECT_EQ(code.message(), "data too long");
  }
  EXPECT_TRUE(QrCode::encodeText(digits(5596)).ok());
}

TEST(QrSegments, ByteClasses) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    Mode want = B;
    if (c >= '0' && c <= '9') want = N;
    if ((c >= 'A' && c <= 'Z') || std::string(" $%*+-./:").find(c) != std::string::npos) want = A;
    EXPECT_EQ(byteClass(static_cast<uint8_t>(b)), want) << b;
  }
}

// Data codewords per version at level M, as the standard's capacity table lists them.
TEST(QrVersions, DataCapacityAtLevelM) {
  const std::array<int, 40> codewords = {
      16,   28,   44,   64,   86,   108,  124,  154,  182,  216,  254,  290,  334,  365,
      415,  453,  507,  563,  627,  669,  714,  782,  860,  914,  1000, 1062, 1128, 1193,
      1267, 1373, 1455, 1541, 1631, 1725, 1812, 1914, 1992, 2102, 2216, 2334};
  for (int v = 1; v <= 40; ++v) EXPECT_EQ(dataCapacityBits(v), 8 * codewords[v - 1]) << v;
}

// Codewords of version 1-M symbols whose data and EC codewords are published.
TEST(QrCodewords, PublishedVectors) {
  struct Case {
    const char* text;
    std::vector<uint8_t> codewords;
  };
  const Case cases[] = {
      {"01234567", {0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC,
                    0x11, 0xEC, 0x11, 0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55}},
      {"HELLO WORLD", {32, 91,  11, 120, 209, 114, 220, 77,  67,  64,  236, 17, 236,
                       17, 236, 17, 196, 35,  39,  119, 235, 215, 231, 226, 93, 23}},
  };
  for (const Case& c : cases) {
    Result<QrCode> code = QrCode::encodeText(c.text);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(code->version(), 1);
    EXPECT_EQ(code->codewords(), c.codewords) << c.text;
  }
}

uint8_t gfMultiply(uint8_t a, uint8_t b) {
  unsigned product = 0, x = a;
  for (int i = 0; i < 8; ++i, x <<= 1) {
    if (x & 0x100) x ^= 0x11D;
    if (b & (1u << i)) product ^= x;
  }
  if (product & 0x100) product ^= 0x11D;
  return static_cast<uint8_t>(product);
}

// A Reed-Solomon codeword (data then EC, highest power first) vanishes at a^0 .. a^(d-1).
TEST(QrCodewords, ReedSolomonSyndromesVanish) {
  for (int degree : {10, 16, 18, 22, 24, 26, 28, 30}) {
    for (int len : {1, 15, 46, 122}) {
      std::vector<uint8_t> data;
      for (int i = 0; i < len; ++i) data.push_back(static_cast<uint8_t>(i * 37 + degree));
      std::vector<uint8_t> word = data;
      const std::vector<uint8_t> ecc = reedSolomonCodewords(data, degree);
      ASSERT_EQ(static_cast<int>(ecc.size()), degree);
      word.insert(word.end(), ecc.begin(), ecc.end());
      uint8_t root = 1;
      for (int i = 0; i < degree; ++i, root = gfMultiply(root, 2)) {
        uint8_t acc = 0;
        for (uint8_t c : word) acc = gfMultiply(acc, root) ^ c;
        EXPECT_EQ(acc, 0) << "degree " << degree << " length " << len << " root " << i;
      }
    }
  }
}

// ---- Mask penalty ---------------------------------------------------------------------------

using Grid = std::vector<uint8_t>;

// A grid of light modules with the given rows ('1' dark) drawn from the top.
Grid gridOf(int size, const std::vector<std::string>& rows) {
  Grid g(static_cast<std::size_t>(size) * size, 0);
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < rows[y].size(); ++x) g[y * size + x] = rows[y][x] == '1';
  }
  return g;
}

// The four rules written out plainly, as a second opinion on the encoder's scorer.
int referencePenalty(const Grid& g, int n) {
  auto at = [&](int x, int y) { return g[static_cast<std::size_t>(y) * n + x]; };
  int score = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) {
      std::string line;
      for (int j = 0; j < n; ++j) line.push_back(pass == 0 ? '0' + at(j, i) : '0' + at(i, j));
      // Runs.
      for (std::size_t start = 0; start < line.size();) {
        std::size_t end = start;
        while (end < line.size() && line[end] == line[start]) ++end;
        if (end - start >= 6) score += static_cast<int>(end - start) - 2;
        start = end;
      }
      // Finder-like patterns.
      std::string window(11, '0');
      for (std::size_t j = 0; j < line.size(); ++j) {
        window = window.substr(1) + line[j];
        if (window == "00001011101" || window == "10111010000") {
          score += 40;
          window = "00011111111";
        } else if (j + 1 == line.size() && window.substr(4) == "1011101") {
          score += 40;
        }
      }
    }
  }
  int dark = 0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      dark += at(x, y);
      if (x + 1 < n && y + 1 < n) {
        const int sum = at(x, y) + at(x + 1, y) + at(x, y + 1) + at(x + 1, y + 1);
        if (sum == 0 || sum == 4) score += 3;
      }
    }
  }
  const int total = n * n;
  const int diff = total / 2 > dark ? total / 2 - dark : dark - total / 2;
  return score + 10 * (diff / (total / 20));
}

TEST(QrPenalty, HandScoredGrids) {
  struct Case {
    const char* name;
    int size;
    Grid grid;
    int score;
  };
  std::vector<std::string> allDark(21, std::string(21, '1'));
  std::vector<std::string> checkers;
  for (int y = 0; y < 21; ++y) {
    std::string row;
    for (int x = 0; x < 21; ++x) row.push_back((x + y) % 2 == 0 ? '1' : '0');
    checkers.push_back(row);
  }
  const Case cases[] = {
      // 42 runs of 21 (19 each), 400 blocks, balance 220/22 = 10 steps.
      {"all light", 21, gridOf(21, {}), 798 + 1200 + 100},
      {"all dark", 21, gridOf(21, allDark), 798 + 1200 + 100},
      {"checkerboard", 21, gridOf(21, checkers), 0},
      // The pattern matches against the light window at the line's start; the reset then hides
      // the light-first pattern that ends four modules later.
      {"reset hides an overlapping pattern", 21, gridOf(21, {"101110100000000000000"}), 2095},
      // No light area of four before it, but the line ends right after the pattern.
      {"pattern at the end of the line", 21, gridOf(21, {"000000000010001011101"}), 2084},
      // After the first match the reset window's leading dark module completes a second one.
      {"reset window completes a pattern", 23, gridOf(23, {"10101110100000111010000"}), 2512},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(penaltyScore(c.grid, c.size), c.score) << c.name;
    EXPECT_EQ(referencePenalty(c.grid, c.size), c.score) << c.name << " (reference)";
  }
}

Grid modulesOf(const QrCode& code) {
  Grid g;
  for (int y = 0; y < code.size(); ++y) {
    for (int x = 0; x < code.size(); ++x) g.push_back(code.module(x, y));
  }
  return g;
}

TEST(QrPenalty, LowestScoringMaskIsChosen) {
  const std::string texts[] = {
      "http://localhost:8080/q/0a1b2c3d",
      "https://queues.example.org/q/deadbeef",
      "http://10.0.0.7:8080/q/12345678",
      "01234567",
      std::string(300, 'x'),
      "https://" + std::string(900, 'h') + "/q/00ff00ff",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    Result<QrCode> chosen = QrCode::encodeText(text);
    ASSERT_TRUE(chosen.ok());
    int bestMask = -1, bestScore = 0;
    for (int m = 0; m < 8; ++m) {
      Result<QrCode> forced = QrCode::encodeText(text, m);
      ASSERT_TRUE(forced.ok());
      EXPECT_EQ(forced->mask(), m);
      const int score = referencePenalty(modulesOf(*forced), forced->size());
      EXPECT_EQ(forced->penaltyScore(), score) << "mask " << m;
      if (bestMask < 0 || score < bestScore) {
        bestMask = m;
        bestScore = score;
      }
      if (m == chosen->mask()) {
        EXPECT_EQ(modulesOf(*forced), modulesOf(*chosen));
      }
    }
    EXPECT_EQ(chosen->mask(), bestMask);
  }
}

// Requests make images in parallel, and the first symbol of each version builds shared tables.
TEST(QrConcurrency, ParallelEncodingsAgree) {
  std::vector<std::string> texts;
  for (int n : {10, 60, 150, 400, 900, 1500, 2200}) texts.push_back(std::string(n, 'p'));
  std::vector<std::vector<Grid>> results(6);
  std::vector<std::thread> threads;
  for (auto& out : results) {
    threads.emplace_back([&texts, &out] {
      for (const std::string& t : texts) out.push_back(modulesOf(QrCode::encodeText(t).value()));
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Grid alone = modulesOf(QrCode::encodeText(texts[i]).value());
    for (const auto& out : results) EXPECT_EQ(out[i], alone) << texts[i].size();
  }
}

}  // namespace
}  // namespace qs::qr
