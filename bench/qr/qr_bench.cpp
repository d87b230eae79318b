// Making the QR image of a queue address, as the image route does the first time it serves a
// picture, and looking a kept one up, as it does afterwards.
#include <benchmark/benchmark.h>
#include <png.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "qr/picture_cache.hpp"
#include "qr/png.hpp"
#include "qr/qr.hpp"

#if QS_BENCH_QRENCODE
#include <qrencode.h>
#endif

namespace {

// A benchmark's argument is an index into this array, so the DenseRange(0, 2) calls below have to
// change with the number of texts. The last text is 8 + 2300 + 11 = 2319 bytes.
const std::string kTexts[] = {
    "http://localhost:8080/q/0a1b2c3d", "https://queues.example.org/q/0a1b2c3d",
    "https://" + std::string(2300, 'b') + "/q/0a1b2c3d",  // version 40
};

void setLabel(benchmark::State& state) {
  const std::string& text = kTexts[state.range(0)];
  // The 2319-byte text is labelled by its size; the two short ones appear in full.
  state.SetLabel(text.size() > 60 ? std::to_string(text.size()) + " bytes" : text);
}

void BM_OursPng(benchmark::State& state) {
  const std::string& text = kTexts[state.range(0)];
  for (auto _ : state) {
    qs::Result<std::string> png = qs::qr::makeQrPng(text);
    benchmark::DoNotOptimize(png);
  }
  state.SetItemsProcessed(state.iterations());
  setLabel(state);
}
BENCHMARK(BM_OursPng)->DenseRange(0, 2);

void BM_OursSymbol(benchmark::State& state) {
  const std::string& text = kTexts[state.range(0)];
  for (auto _ : state) {
    qs::Result<qs::qr::QrCode> code = qs::qr::QrCode::encodeText(text);
    benchmark::DoNotOptimize(code);
  }
  state.SetItemsProcessed(state.iterations());
  setLabel(state);
}
BENCHMARK(BM_OursSymbol)->DenseRange(0, 2);

// What the image route does for a picture it has kept: a lookup in the picture cache.
void BM_OursKept(benchmark::State& state) {
  // One static cache is shared by every thread of a run and kept between runs, so the threaded
  // figures include any contention on it.
  static qs::qr::PictureCache cache;
  for (auto _ : state) {
    auto png = cache.picture("0a1b2c3d", "http://localhost:8080");
    benchmark::DoNotOptimize(png);
  }
  state.SetItemsProcessed(state.iterations());
}
// Runs with 1, 2, 4 and 8 threads; rates are taken from wall time, not CPU time.
BENCHMARK(BM_OursKept)->ThreadRange(1, 8)->UseRealTime();

#if QS_BENCH_QRENCODE

// The same picture from libqrencode's symbol: same pixel mapping, same libpng settings.
void appendData(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}
// The string needs no flush, but a null callback would make libpng use its stdio flush, which
// takes the I/O pointer for a FILE*.
void flushNothing(png_structp) {}

std::string qrencodePng(const QRcode* code) {
  constexpr int kSize = 256, kRow = kSize / 8, kQuiet = 4;
  const int m = code->width + 2 * kQuiet;
  std::array<uint8_t, kRow * kSize> pixels{};
  for (int y = 0; y < kSize; ++y) {
    // Maps a pixel to a module by integer division, so module sizes may differ by a pixel. With
    // width 29, m is 37: y = 27 gives 3 - 4 = -1, still quiet zone, and y = 28 gives 4 - 4 = 0,
    // the first row.
    const int my = y * m / kSize - kQuiet;
    if (my < 0 || my >= code->width) continue;
    for (int x = 0; x < kSize; ++x) {
      const int mx = x * m / kSize - kQuiet;
      // Only the low bit of a libqrencode module byte is its colour; the others flag the module's
      // role.
      if (mx >= 0 && mx < code->width && (code->data[my * code->width + mx] & 1)) {
        // PNG puts the leftmost pixel in the highest bit: x = 10 sets 0x20 in byte 1 of the row.
        pixels[y * kRow + (x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
    }
  }
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // A libpng error in the calls below jumps back here, and the caller gets an empty string.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, appendData, flushNothing);
  png_set_IHDR(png, info, kSize, kSize, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Index 0 is white, so the zeroed pixels, quiet zone included, need no drawing.
  png_color palette[2] = {{255, 255, 255}, {0, 0, 0}};
  png_set_PLTE(png, info, palette, 2);
  png_set_compression_level(png, 9);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  for (int y = 0; y < kSize; ++y) png_write_row(png, pixels.data() + y * kRow);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

void BM_QrencodePng(benchmark::State& state) {
  const std::string& text = kTexts[state.range(0)];
  for (auto _ : state) {
    // Version 0 lets the library pick the smallest symbol that fits.
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    std::string png = code != nullptr ? qrencodePng(code) : std::string();
    benchmark::DoNotOptimize(png);
    QRcode_free(code);
  }
  state.SetItemsProcessed(state.iterations());
  setLabel(state);
}
BENCHMARK(BM_QrencodePng)->DenseRange(0, 2);

void BM_QrencodeSymbol(benchmark::State& state) {
  const std::string& text = kTexts[state.range(0)];
  for (auto _ : state) {
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    benchmark::DoNotOptimize(code);
    QRcode_free(code);
  }
  state.SetItemsProcessed(state.iterations());
  setLabel(state);
}
BENCHMARK(BM_QrencodeSymbol)->DenseRange(0, 2);

#endif

// Counts the cores in this process's affinity mask, which may be fewer than the machine has; 0
// means the mask could not be read.
int usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("nproc", std::to_string(usableCores()));
#if QS_BENCH_QRENCODE
  // The peer of the image route: libqrencode + libpng drawing on every core this process may use
  // (bench/http/run.sh pins it to the server's cores).
  benchmark::RegisterBenchmark("BM_QrencodePng_onEveryCore", BM_QrencodePng)
      ->Arg(0)
      ->Threads(std::max(1, usableCores()))
      ->UseRealTime();
#endif
  // Runs only what is registered by now, so the threaded benchmark has to be added above.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
