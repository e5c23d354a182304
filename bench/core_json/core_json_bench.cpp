// Writes one event-sized record (envelope, four headers, a metric payload)
// with the core JSON writer and with nlohmann-json's dump of the same data,
// and prints the ratio of their times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/common/ratio.h"
#include "common/core/json.h"

namespace {

// Times two ways of turning the same sample record into JSON text: Write streams the struct's
// fields straight into a core::JsonWriter, while AsJson copies them into an nlohmann document
// whose dump is timed. The default member values are the sample data, so a default-built Event is
// the whole input of both sides. Write and AsJson must name the same members in the same order,
// because main compares the two texts before the runs and stops with exit code 1 when they differ.
struct Metric {
  std::string collector = "zol-ops-agent";
  std::string host = "app-server-17.example.net";
  std::string name = "cpu.utilisation";
  std::string kind = "gauge";
  std::string time_stamp = "2018-03-02T15:10:57.123456-05:00";
  double value = 37.25;
  double min = 0.125;
  double max = 99.5;
  double mean = 41.08333333333333;
  std::int64_t count = 1440;
  std::map<std::string, std::string> properties = {{"site", "NUVA"}, {"unit", "percent"}};
};

struct Event {
  std::int64_t version = 2;
  std::string id = "6f1c2e9a-4b7d-4c1e-9a52-3d8e0f7b1a64";
  std::string type = "metric";
  std::string payload_type = "application/vnd.zol.event.metric;version=1";
  std::string time_stamp = "2018-03-02T15:10:57.123456-05:00";
  std::string user = "opsuser";
  // A std::map hands its entries out sorted by key, so both sides write the headers in one order
  // however they are listed here.
  std::map<std::string, std::string> headers = {
      {"__tenant", "provider"},
      {"zol-content-type", "application/vnd.zol.event"},
      {"zol-deployment-id", "dep-0042"},
      {"zol-event-source", "zol-ops-agent"},
  };
  Metric payload;
};

void Write(core::JsonWriter& w, const Event& e) {
  const Metric& m = e.payload;
  w.BeginObject()
      .Member("version", e.version)
      .Member("id", e.id)
      .Member("type", e.type)
      .Member("payloadType", e.payload_type)
      .Member("timeStamp", e.time_stamp)
      .Member("user", e.user)
      .Member("headers", e.headers)
      .Key("payload")
      .BeginObject()
      .Member("collectorName", m.collector)
      .Member("hostName", m.host)
      .Member("metricName", m.name)
      .Member("metricType", m.kind)
      .Member("timeStamp", m.time_stamp)
      .Member("value", m.value)
      .Member("min", m.min)
      .Member("max", m.max)
      .Member("mean", m.mean)
      .Member("count", m.count)
      .Member("properties", m.properties)
      .EndObject()
      .EndObject();
}

// ordered_json keeps members in the order they are assigned. Plain nlohmann::json would sort them,
// putting headers before id, and the check in main would fail.
nlohmann::ordered_json AsJson(const Event& e) {
  const Metric& m = e.payload;
  nlohmann::ordered_json p;
  p["collectorName"] = m.collector;
  p["hostName"] = m.host;
  p["metricName"] = m.name;
  p["metricType"] = m.kind;
  p["timeStamp"] = m.time_stamp;
  p["value"] = m.value;
  p["min"] = m.min;
  p["max"] = m.max;
  p["mean"] = m.mean;
  p["count"] = m.count;
  p["properties"] = m.properties;
  nlohmann::ordered_json j;
  j["version"] = e.version;
  j["id"] = e.id;
  j["type"] = e.type;
  j["payloadType"] = e.payload_type;
  j["timeStamp"] = e.time_stamp;
  j["user"] = e.user;
  j["headers"] = e.headers;
  j["payload"] = std::move(p);
  return j;
}

void BM_Writer(benchmark::State& state) {
  const Event e;
  std::size_t bytes = 0;
  for (auto _ : state) {
    core::JsonWriter w;
    Write(w, e);
    std::string out = w.TakeText();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Writer);

void BM_Dump(benchmark::State& state) {
  // The document is built once outside the timed loop, so only dump is measured; BM_Writer's time
  // covers making the writer, walking the struct and taking the text.
  const nlohmann::ordered_json j = AsJson(Event());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = j.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Dump);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Both sides must write the same text for the comparison to mean anything.
  core::JsonWriter w;
  Write(w, Event());
  auto ours = w.Finish();
  // A writer error ends the program here just as a difference in the text does.
  if (!ours || *ours != AsJson(Event()).dump()) {
    std::fprintf(stderr, "writer and dump disagree:\n%s\n%s\n", ours ? ours->c_str() : ours.error().text().c_str(),
                 AsJson(Event()).dump().c_str());
    return 1;
  }
  // The names must match the registered functions exactly. The ratio is time over time: 400 ns
  // against 1,000 ns prints 0.40, so below 1 the writer is faster.
  bench::RatioReporter reporter("BM_Writer", "BM_Dump");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("writer/dump");
  benchmark::Shutdown();
  return 0;
}
