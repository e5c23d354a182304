// Reads a typical metric event with the event parser, validates it and
// writes it back, against nlohmann-json's parse and dump of the same text,
// and prints the ratio of their times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/common/ratio.h"
#include "common/core/json.h"
#include "common/event/parse/parse.h"

namespace {

// Measures a full round trip of one metric event, from JSON text through parsing and validation
// back to text, beside nlohmann-json doing parse and dump on the same text. Three further
// benchmarks time reading alone, so the cost of a step can be told from the difference between two
// figures. All of them share this text, whose member order and number forms must be what
// MarshalJSON writes: main compares the two before the runs and exits with 1 if a byte differs.
const std::string kEvent =
    R"({"version":2,"id":"6f1c2e9a-4b7d-4c1e-9a52-3d8e0f7b1a64","type":"metric",)"
    R"("payloadType":"application/vnd.zol.event.metric;version=1","timeStamp":"2018-03-02T15:10:57.123456-05:00",)"
    R"("user":"opsuser","headers":{"__tenant":"provider","zol-content-type":"application/vnd.zol.event",)"
    R"("zol-deployment-id":"dep-0042","zol-event-source":"zol-ops-agent"},)"
    R"("payload":{"version":1,"collectorName":"zol-ops-agent","collectorVersion":"1.4.2",)"
    R"("timeStamp":"2018-03-02T15:10:57.123456-05:00","properties":{"consulNodeName":"node-17",)"
    R"("hostname":"app-server-17.example.net"},"measurements":[{"resourceType":"cpu","resourceId":"all",)"
    R"("metrics":[{"name":"user","unit":"percent","type":"gauge","detailLevel":1,"value":37.25},)"
    R"({"name":"system","unit":"percent","type":"gauge","detailLevel":1,"value":4.125},)"
    R"({"name":"idle","unit":"percent","type":"gauge","detailLevel":1,"value":58.625}]},)"
    R"({"resourceType":"memory","resourceId":"host","properties":{"kind":"physical"},)"
    R"("metrics":[{"name":"used","unit":"bytes","type":"gauge","detailLevel":2,"value":8123456789},)"
    R"({"name":"free","unit":"bytes","type":"gauge","detailLevel":2,"value":15000000000}]}]}})";

void BM_Event(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto e = event::parse::Event(kEvent);
    if (!e || !e->Validate()) state.SkipWithError("event did not read");
    auto out = e->MarshalJSON();
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Event);

void BM_Baseline(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Plain nlohmann::json sorts object members by key, so this text has them in another order
    // than kEvent; only its length is used here.
    std::string out = nlohmann::json::parse(kEvent).dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Baseline);

// The share of the reading step alone, for orientation.
void BM_ReadOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto v = core::ParseJson(kEvent);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadOnly);

// Parsing into an event without the rest of the round trip: BM_Event's time less this one is about
// what validating and writing back cost.
void BM_ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto e = event::parse::Event(kEvent);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ParseOnly);

void BM_BaselineReadOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(kEvent);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BaselineReadOnly);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The event must read and write back to the same text, or the figures
  // compare different work.
  auto e = event::parse::Event(kEvent);
  // A parse error is passed on as back's error, so one test and one message cover both steps.
  auto back = e ? e->MarshalJSON() : core::Result<std::string>(e.error());
  if (!back || *back != kEvent) {
    std::fprintf(stderr, "event does not write back unchanged:\n%s\n%s\n",
                 back ? back->c_str() : back.error().text().c_str(), kEvent.c_str());
    return 1;
  }
  // Only these two benchmarks enter the ratio; the other three appear in the console table alone.
  // 6 us against 4 us prints 1.50, meaning the event path takes half as long again.
  bench::RatioReporter reporter("BM_Event", "BM_Baseline");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("event/baseline");
  benchmark::Shutdown();
  return 0;
}
