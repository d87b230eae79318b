// JSON text costs on the hub's hot paths: the snapshot built after every change, and the decoding
// of each incoming message and of each stored record at start-up.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "json/json.hpp"
#include "protocol/protocol.hpp"
#include "queue/queue_state.hpp"

namespace {

// Entries up to e[10] are used below, so n must be at least 11. The numbered name goes to two
// entries in three: with n = 100, the 34 indexes 0, 3, 6 up to 99 take the other branch.
qs::queue::QueueState makeQueue(int n) {
  qs::queue::QueueState s("Очередь в кабинет 12 <бухгалтерия>");
  for (int i = 0; i < n; ++i) s.join(i % 3 == 0 ? "" : "Участник " + std::to_string(i));
  // A few entries with votes and one in its grace period, as a busy queue has.
  const auto& e = s.entries();
  s.markDone(e[1]->Number, e[0]->ID);
  s.voteRemove(e[2]->Number, e[10]->ID);
  s.voteRemove(e[3]->Number, e[10]->ID);
  return s;
}

void BM_StateJSON100(benchmark::State& st) {
  const auto q = makeQueue(100);
  std::size_t bytes = 0;
  for (auto _ : st) {
    // The string is made and freed inside the loop, so both are part of the time. The queue is
    // built once, before timing starts, and the size from the last pass stands for all passes in
    // the byte rate.
    std::string s = qs::protocol::stateJSON(q);
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  st.counters["bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_StateJSON100);

void BM_DecodeInMsg(benchmark::State& st) {
  const std::string msg = R"({"type":"vote_remove","token":"00112233445566778899aabbccddeeff",)"
                          R"("entryId":"0123456789abcdef","name":"Участник"})";
  std::string type, token, name, entryId;
  // The table holds the addresses of the strings above, so they must outlive it. Each pass decodes
  // into the same four strings.
  const qs::json::Field fields[] = {
      {"type", &type}, {"token", &token}, {"name", &name}, {"entryId", &entryId}};
  for (auto _ : st) {
    auto r = qs::json::decodeObject(msg, fields);
    benchmark::DoNotOptimize(r.ok());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * msg.size()));
}
BENCHMARK(BM_DecodeInMsg);

void BM_DecodeRecord(benchmark::State& st) {
  const std::string rec =
      R"({"id":"a1b2c3d4","name":"Очередь в кабинет 12","createdAt":1766300000000,)"
      R"("lastActiveAt":1766310000000})";
  std::string id, name;
  // Millisecond times such as 1766300000000 do not fit in 32 bits, so both targets are int64_t.
  int64_t createdAt = 0, lastActiveAt = 0;
  const qs::json::Field fields[] = {
      {"id", &id}, {"name", &name}, {"createdAt", &createdAt}, {"lastActiveAt", &lastActiveAt}};
  for (auto _ : st) {
    auto r = qs::json::decodeObject(rec, fields);
    benchmark::DoNotOptimize(r.ok());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * rec.size()));
}
BENCHMARK(BM_DecodeRecord);

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("nproc", std::to_string(std::thread::hardware_concurrency()));
  benchmark::Initialize(&argc, argv);
  // Initialize takes the flags it knows out of argv, so anything left is unknown and ends the run
  // before a benchmark starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
