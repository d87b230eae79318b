// What one hook costs on a hot path, with 1 and 8 threads bumping the same figure: ours (relaxed
// atomics, one cache line per figure) beside prometheus-cpp's counters and histograms. Per
// snapshot the hub runs one FanoutTimer; per message one labelled counter.
// Run by hand: build/bench/bench/metrics/metrics_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "metrics/metrics.hpp"

#ifdef QS_BENCH_PROMETHEUS_CPP
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#endif

namespace {

using namespace std::chrono_literals;

void OursLabelledCounter(benchmark::State& state) {
  for (auto _ : state) qs::metrics::wsMessageIn("join");
}
BENCHMARK(OursLabelledCounter)->Threads(1)->Threads(8)->UseRealTime();

void OursHistogram(benchmark::State& state) {
  for (auto _ : state) qs::metrics::commitTook(3ms);
}
BENCHMARK(OursHistogram)->Threads(1)->Threads(8)->UseRealTime();

// The whole per-snapshot hook: two clock reads, the histogram, two counters.
void OursFanoutTimer(benchmark::State& state) {
  for (auto _ : state) {
    qs::metrics::FanoutTimer t(1000);
  }
}
BENCHMARK(OursFanoutTimer)->Threads(1)->Threads(8)->UseRealTime();

#ifdef QS_BENCH_PROMETHEUS_CPP
prometheus::Registry& registry() {
  static prometheus::Registry r;
  return r;
}
prometheus::Family<prometheus::Counter>& messages() {
  static auto& f = prometheus::BuildCounter().Name("messages_in_total").Register(registry());
  return f;
}

// A reference kept from start-up: the cheapest way to use it.
void PromCounterKept(benchmark::State& state) {
  static prometheus::Counter& c = messages().Add({{"type", "join"}});
  for (auto _ : state) c.Increment();
}
BENCHMARK(PromCounterKept)->Threads(1)->Threads(8)->UseRealTime();

// Looked up by label at the hook, as a one-line hook with a type would do it.
void PromCounterByLabel(benchmark::State& state) {
  for (auto _ : state) messages().Add({{"type", "join"}}).Increment();
}
BENCHMARK(PromCounterByLabel)->Threads(1)->Threads(8)->UseRealTime();

void PromHistogram(benchmark::State& state) {
  static prometheus::Histogram& h =
      prometheus::BuildHistogram()
          .Name("commit_seconds")
          .Register(registry())
          .Add({}, prometheus::Histogram::BucketBoundaries{1e-5, 2.5e-5, 5e-5, 1e-4, 2.5e-4, 5e-4,
                                                           1e-3, 2.5e-3, 5e-3, 1e-2, 2.5e-2, 5e-2,
                                                           0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  for (auto _ : state) h.Observe(0.003);
}
BENCHMARK(PromHistogram)->Threads(1)->Threads(8)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("nproc=%u\n", std::thread::hardware_concurrency());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
