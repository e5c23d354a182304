// The AMQP publisher benchmark loop, shared with the benchmarks that measure
// whole publishing paths against it: the sample event and the loop that
// publishes it through the project's AMQP publisher.
#pragma once

#include <string>

#include <benchmark/benchmark.h>

#include "common/event/metric/metric.h"
#include "common/event/publisher/publisher.h"

namespace bench {

// A metric event of two metrics, the message every publishing benchmark
// sends.
inline event::ZOLEvent SampleEvent() {
  auto p = event::metric::NewPayload("disk usage", "1.2.3");
  auto& m = p->AddMeasurement("fs", "/var");
  m.AddMetric("used", "percent", "gauge", 1, 0.875);
  m.AddMetric("free", "B", "gauge", 1, 123456789.0);
  auto e = event::New(p);
  return *e;
}

// Publishes SampleEvent() to `exchange` on the default broker once per
// iteration, as the publishing commands do: sent with confirms, a window in
// flight, outcomes counted as the confirms come.
inline void AMQPPublisherLoop(benchmark::State& state, const std::string& exchange) {
  auto p = event::publisher::NewAMQP(exchange);
  if (!p) {
    state.SkipWithError(p.error().text().c_str());
    return;
  }
  event::ZOLEvent e = SampleEvent();
  std::int64_t confirmed = 0, failed = 0;
  const event::publisher::Completion count = [&](const core::Result<void>& r) { ++(r ? confirmed : failed); };
  for (auto _ : state) {
    (*p)->PublishAsync(&e, count);
    if (failed != 0) break;
  }
  (void)(*p)->Flush();
  if (failed != 0) state.SkipWithError("a publish failed");
  state.SetItemsProcessed(state.iterations());
  (void)(*p)->Shutdown();
}

}  // namespace bench
