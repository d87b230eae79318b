// serveFile per page: the gzip reply is compressed afresh on every call, as for every request.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

#include "pages/pages.hpp"

namespace {

// The registrations below supply name and acceptEncoding. The name must be a page that open finds,
// since its result is dereferenced after the loop.
void serve(benchmark::State& state, const char* name, const char* acceptEncoding) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    qs::pages::Reply r = qs::pages::serveFile(acceptEncoding, name);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  // The rate counts the size of what open returns, not of the reply, so gzip and plain runs of one
  // page share the same base.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(qs::pages::open(name)->size()));
}

BENCHMARK_CAPTURE(serve, index_gzip, "index.html", "gzip, deflate, br");
BENCHMARK_CAPTURE(serve, about_gzip, "about.html", "gzip, deflate, br");
BENCHMARK_CAPTURE(serve, help_gzip, "help.html", "gzip, deflate, br");
BENCHMARK_CAPTURE(serve, index_plain, "index.html", "");
// Runs with 1, 2, 4 and 8 threads, each calling serveFile in its own loop.
BENCHMARK_CAPTURE(serve, about_gzip_threads, "about.html", "gzip")->ThreadRange(1, 8);

}  // namespace

int main(int argc, char** argv) {
  std::printf("nproc: %u\n", std::thread::hardware_concurrency());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
